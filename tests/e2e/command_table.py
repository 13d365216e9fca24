"""The protocol's commands for the tests' models, encoders and tools: one row each, as the unit's
own table in link/protocol.h has them (tests/unit/command_table_test.cpp compares the two)."""
from collections import namedtuple

# A failure reply's code: the command byte with bit 7 set.
FAILURE = 0x80

# Pauses in milliseconds: before the acknowledge (where the row says), after every acknowledge,
# before each of Format's acknowledges.
PAUSE_BEFORE_ACK = 100
PAUSE_AFTER_ACK = 30
PAUSE_FORMAT_BLOCK = 20

# request_length: the request's data in bytes; then_block: a block of 2560 or 3840 bytes follows.
# reply: what a success reply holds:
#   listing             a 50-byte entry per program listed, then 00 00
#   exactly             reply_length bytes
#   echo                the request's first reply_length bytes
#   designation-block   the designation echoed (reply_length bytes), then the block
#   block-numbers       one reply per block after its own acknowledge: the number, 1 byte
# repeat: "safe", "check-listing" (a repeat refused as not found may follow a first that was done),
# or "never".
Command = namedtuple("Command", "code name request_length then_block reply reply_length "
                                "pause_before_ack repeat")

COMMANDS = (
    Command(0x64, "ReadEntries",   0,    False, "listing",           0,    100, "safe"),
    Command(0x65, "DeleteProgram", 15,   False, "echo",              15,   100, "safe"),
    Command(0x66, "Format",        0,    False, "block-numbers",     1,    100, "never"),
    Command(0x6B, "Repair",        0,    False, "exactly",           1,    100, "safe"),
    Command(0x6C, "ReadBlock",     15,   False, "designation-block", 15,   0,   "safe"),
    Command(0x72, "ReadProgram",   15,   False, "exactly",           2590, 100, "safe"),
    Command(0x73, "WriteBlock",    15,   True,  "echo",              15,   0,   "safe"),
    Command(0x77, "WriteProgram",  2590, False, "echo",              15,   100, "safe"),
    Command(0x78, "RenameProgram", 30,   False, "echo",              30,   100, "check-listing"),
)

BY_CODE = {command.code: command for command in COMMANDS}
BY_NAME = {command.name: command for command in COMMANDS}


def constant_name(name):
    """ReadEntries -> READ_ENTRIES"""
    return "".join("_" + c if c.isupper() and i > 0 else c for i, c in enumerate(name)).upper()


# READ_ENTRIES = 0x64, DELETE_PROGRAM = 0x65, ...: the command bytes by name.
globals().update({constant_name(command.name): command.code for command in COMMANDS})


def name(code):
    """A request's command byte by name; "unknown" for any other byte, failure codes included."""
    command = BY_CODE.get(code)
    return command.name if command is not None else "unknown"


def failed(code):
    """The code of a failure reply to the command."""
    return code | FAILURE


def rows():
    """The table as lines of text, as the C++ test prints its own."""
    return ["0x%02X %s request %d%s reply %s %d pause %d repeat %s"
            % (c.code, c.name, c.request_length, "+block" if c.then_block else "", c.reply,
               c.reply_length, c.pause_before_ack, c.repeat) for c in COMMANDS]


if __name__ == "__main__":
    print("\n".join(rows()))
