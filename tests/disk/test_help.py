"""Help a technician can trust: each verb's usage line is one the tool takes, its options are its own
and listed, global options go before the verb too, -- ends the options, the man page holds it all."""
import os
import re
import shutil
import subprocess

import pytest

import diskmodel as m
from fake_unit import FakeUnit

VERBS = ["ls", "get", "put", "rm", "mv", "block", "write-block", "format", "create", "check", "map",
         "info", "diff", "backup", "restore"]
MAN_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                        "vestran-disk.1")
QUICK = ["--answer-time", "400"]


def verb_help(run, verb):
    code, out, err = run(verb, "--help")
    assert code == 0, err
    usage = re.match(r"Usage: vestran-disk (.*)\n", out)
    assert usage, out
    options = re.findall(r"^  (?:-\w, )?(--[a-z-]+)", out.split("\nOptions:\n", 1)[-1], re.M) \
        if "\nOptions:\n" in out else []
    return out, usage.group(1), options


@pytest.fixture
def unit():
    fake = FakeUnit()
    yield fake
    fake.close()


@pytest.fixture
def files(tmp_path):
    """What the placeholders of the usage lines stand for, made in the test's folder."""
    image = m.formatted()
    m.store_program(image, 4, 0, m.program_file(b"PROG", b"", 1))
    for name in ("disk.img", "a.img", "b.img"):
        m.write(tmp_path / name, image)
    m.write(tmp_path / "p.vprg", m.program_file(b"NEWPROG", b"", 2))
    m.write(tmp_path / "block.bin", bytes(2560))


def instances(usage, unit_path, verb):
    """Every command a usage line stands for: each alternative (|), all optional parts given."""
    values = {"TARGET": "disk.img", "IMAGE": "restored.img" if verb != "restore" else "disk.img",
              "NAME": "PROG", "OLD": "PROG", "NEW": "PROG2", "N": "4", "A": "a.img", "B": "b.img",
              "PATH": unit_path, "INFO": "i", "FILE...": "p.vprg",
              "FILE": {"write-block": "block.bin", "get": "out.vprg"}.get(verb, "out.bin")}
    if verb == "create":
        values["IMAGE"] = "new.img"
    for alternative in usage.split("|"):
        words = alternative.replace("[", " ").replace("]", " ").split()
        assert words[0] == verb, usage
        yield [values.get(w, w) for w in words[1:]]


@pytest.mark.parametrize("verb", VERBS)
def test_each_verbs_help_is_its_own_and_its_usage_line_is_taken(run, unit, files, verb):
    text, usage, options = verb_help(run, verb)
    # Its own options first; the global ones are one pointer away, not repeated.
    assert "vestran-disk --help" in text
    assert "--answer-time" not in text and "--trace-full" not in text
    for option in re.findall(r"--[a-z-]+", usage):
        assert option in options or option == "--device", (option, text)
    for args in instances(usage, unit.path, verb):
        # No terminal answers here: what asks is told yes.
        yes = ["--yes"] if "--yes" in options and "--yes" not in args else []
        code, out, err = run(verb, *args, *yes, *QUICK, timeout=120)
        assert code != 2 and "usage" not in err and "does not take" not in err, (args, code, err)
    for option in options:
        # Each option listed is one the verb takes (a value it needs may still be missing).
        code, out, err = run(verb, option)
        assert "does not take" not in err and "unknown option" not in err, (option, err)


def test_global_options_may_come_before_the_verb_and_dash_dash_ends_options(run, unit, tmp_path):
    image = m.formatted()
    m.store_program(image, 4, 0, m.program_file(b"-x", b"", 1))
    m.write(tmp_path / "disk.img", image)
    code, out, err = run("--retries", "1", "ls", "disk.img")
    assert code == 0 and "-x" in out, err
    unit.entries[0] = (b"LIVE".ljust(15, b"\0"), bytes(15), bytes(2560))
    code, out, err = run("--device", unit.path, "--answer-time", "400", "ls")
    assert code == 0 and "LIVE" in out, err
    assert run("rm", "disk.img", "-x")[0] == 2  # an option, unknown
    code, out, err = run("get", "disk.img", "-o", "x.vprg", "--", "-x")
    assert code == 0 and m.read(tmp_path / "x.vprg")[:2] == b"-x", err
    code, out, err = run("rm", "disk.img", "--", "-x")
    assert code == 0 and out == "-x deleted\n", err
    code, out, err = run("--json", "ls", "disk.img")
    assert code == 2 and "--json goes after the command" in err, err


def test_the_man_page_carries_every_verbs_options_and_the_exit_codes(run):
    page = open(MAN_PAGE, encoding="utf-8").read()
    code, out, err = run("--help")
    exit_codes = re.findall(r"^ *(\d+)  \S", out.split("Exit codes:", 1)[1], re.M)
    assert len(exit_codes) >= 15, out
    for number in exit_codes:
        assert re.search(r"^\.IP %s\b|^\.TP\n\\fB%s\\fR" % (number, number), page, re.M), number
    global_options = re.findall(r"^  (--[a-z-]+)", out, re.M)
    for option in global_options:
        assert "\\-\\-" + option[2:].replace("-", "\\-") in page, option
    for verb in VERBS:
        text, usage, options = verb_help(run, verb)
        section = re.search(r"^\.SS %s\n(.*?)(?=^\.SS |^\.SH )" % re.escape(verb.replace("-", "\\-")),
                            page, re.M | re.S)
        assert section, verb
        for option in options:
            assert "\\fB\\-\\-%s\\fR" % option[2:].replace("-", "\\-") in section.group(1), (verb,
                                                                                          option)
    if shutil.which("groff"):
        # Renders without a warning (help2man's tables broke the exit codes).
        done = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MAN_PAGE],
                              capture_output=True, text=True)
        assert done.returncode == 0 and done.stderr == "", done.stderr
