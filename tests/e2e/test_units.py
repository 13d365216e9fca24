"""Many units on one box: eight services on eight pseudo-terminals at once, driven side by side by one
controller; each answers from its own disk and saves to its own image."""
import os
import random
import re
import signal
import threading

import wire
from wire import block_designation, sealed_block

UNITS = 8
ROUNDS = 3


def unit_program(unit, round_):
    rng = random.Random(unit * 100 + round_)
    return bytes(rng.randrange(256) for _ in range(2560))


def unit_name(unit, round_):
    return (b"PRESS%d-R%d" % (unit, round_)).ljust(15, b"\0")


def drive(controller, unit, failures):
    """Writes, lists, reads back and block-writes on one unit; failures collect what went wrong."""
    try:
        info = (b"UNIT %d" % unit).ljust(15, b" ")
        for round_ in range(ROUNDS):
            name, program = unit_name(unit, round_), unit_program(unit, round_)
            assert controller.answer(ord("w"), name + info + program)[:2] == (0x77, name)
            code, data, _ = controller.answer(ord("r"), name)
            assert code == 0x72 and data == name + info + sealed_block(program), \
                "unit %d read back another program" % unit
        code, data, _ = controller.answer(ord("d"))
        count = (len(data) - 2) // 50  # 50-byte entries, two closing bytes
        names = [data[2 + 50 * i:17 + 50 * i] for i in range(count)] if code == 0x64 else None
        assert names == [unit_name(unit, r) for r in range(ROUNDS)], "unit %d lists %r" % (unit, names)
        block = sealed_block(b"block of unit %d" % unit)
        assert controller.answer(ord("s"), block_designation(100 + unit) + block)[0] == 0x73
    except Exception as error:  # reported by the main thread, with the unit's number
        failures.append("unit %d: %r" % (unit, error))


def test_eight_units_at_once(start_service, workdir):
    images = [os.path.join(workdir, "press%d.img" % u) for u in range(UNITS)]
    services = [start_service("--pty", "--create", "--no-autosave", image) for image in images]
    controllers = []
    try:
        for service in services:
            match, _ = service.wait_line(r"Serial interface set to (/dev/pts/\d+) ")
            controllers.append(wire.Controller(match.group(1)))
        assert len({c.port.name for c in controllers}) == UNITS
        failures = []
        threads = [threading.Thread(target=drive, args=(c, u, failures))
                   for u, c in enumerate(controllers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        assert not failures, failures
    finally:
        for controller in controllers:
            controller.close()
    for service in services:
        service.send_signal(signal.SIGTERM)
    assert [service.finish() for service in services] == [0] * UNITS

    # Each image holds its own unit's programs and block, nobody else's.
    for unit, image in enumerate(images):
        with open(image, "rb") as file:
            disk = file.read()
        assert len(disk) == 409600
        assert disk[(100 + unit) * 2560:(101 + unit) * 2560] == sealed_block(b"block of unit %d" % unit)
        for other in range(UNITS):
            for round_ in range(ROUNDS):
                found = unit_name(other, round_).rstrip(b"\0") in disk
                assert found == (other == unit), "press%d.img: program of unit %d %s" % (
                    unit, other, "present" if found else "missing")
            if other != unit:
                assert disk[(100 + other) * 2560:(101 + other) * 2560] != \
                    sealed_block(b"block of unit %d" % other)
        assert [t for t in services[unit].texts() if re.fullmatch(r"Write Program <.*>", t)] == \
            ["Write Program <PRESS%d-R%d>" % (unit, r) for r in range(ROUNDS)]
