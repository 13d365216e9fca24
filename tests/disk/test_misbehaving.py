"""vestran-disk against a unit that loses and garbles answers: retries succeed and nothing is done twice wrongly."""
import pytest

import diskmodel as m
from fake_unit import FakeUnit

QUICK = ["--answer-time", "400"]


@pytest.fixture
def unit():
    fake = FakeUnit()
    yield fake
    fake.close()


def test_a_dropped_acknowledge_is_retried(run, unit, tmp_path):
    unit.fault("l", "no_ack")
    code, out, err = run("block", "--device", unit.path, "7", "-o", "b.bin", "--trace", "t", *QUICK)
    assert code == 0, err
    assert open(tmp_path / "b.bin", "rb").read() == unit.blocks[7]
    assert unit.requests("l") == 2
    trace = open(tmp_path / "t").read()
    assert "! timeout: no acknowledge of ReadBlock" in trace and "! retry 1 of 3: ReadBlock" in trace


def test_a_corrupted_reply_is_retried_and_the_program_stored_once(run, unit, tmp_path):
    unit.fault("w", "bad_crc")
    with open(tmp_path / "p.vprg", "wb") as file:
        file.write(m.program_file(b"ONCE", b"i", 1))
    code, out, err = run("put", "--device", unit.path, "p.vprg", *QUICK)
    assert code == 0, err
    assert unit.requests("w") == 2
    assert [e[0].rstrip(b"\0") for e in unit.entries if e is not None] == [b"ONCE"]


def test_a_late_answer_is_not_taken_for_the_next_request(run, unit):
    unit.entries[0] = (b"LATE".ljust(15, b"\0"), bytes(15), bytes(2560))
    unit.fault("d", "late")
    code, out, err = run("ls", "--device", unit.path, "--json", *QUICK)
    assert code == 0, err
    assert '"name": "LATE"' in out
    assert unit.requests("d") == 2 and unit.requests("l") == 3


def test_a_rename_whose_reply_was_lost_is_reported_done(run, unit):
    unit.entries[0] = (b"OLD".ljust(15, b"\0"), bytes(15), bytes(2560))
    unit.fault("x", "lose_reply")
    code, out, err = run("mv", "--device", unit.path, "OLD", "NEW", *QUICK)
    assert code == 0, err
    assert "reply was lost" in err and out.strip() == "OLD -> NEW"
    assert [e[0].rstrip(b"\0") for e in unit.entries if e is not None] == [b"NEW"]


def test_format_is_never_repeated(run, unit):
    unit.fault("f", "silent")
    code, out, err = run("format", "--device", unit.path, "--yes", *QUICK)
    assert code == 6 and "partly formatted" in err
    assert unit.requests("f") == 1


def test_a_unit_that_never_answers_is_given_up_after_the_retries(run, unit):
    unit.fault("d", *["silent"] * 5)
    code, out, err = run("ls", "--device", unit.path, "--retries", "2", *QUICK)
    assert code == 6 and "did not answer" in err
    assert unit.requests("d") == 3


def test_noise_that_looks_like_a_frame_start_does_not_hide_the_reply(run, unit, tmp_path):
    # AA 55 just before AA 55 AA 55 '<': a search that starts again from scratch
    # at the mismatch misses the real header and loses every such reply.
    unit.fault("l", "noise_before_reply")
    code, out, err = run("block", "--device", unit.path, "7", "-o", "b.bin", *QUICK)
    assert code == 0, err
    assert open(tmp_path / "b.bin", "rb").read() == unit.blocks[7]
    assert unit.requests("l") == 1
    # Format is never repeated: a lost block reply would leave it half done.
    unit.fault("f", "noise_before_reply")
    code, out, err = run("format", "--device", unit.path, "--yes", *QUICK)
    assert code == 0, err
    assert unit.requests("f") == 1
