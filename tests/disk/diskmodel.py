"""The raw image layout written out independently of the program: blocks, checksums, directory entries."""
import os
import random
import sys

# The wire helpers live with the end-to-end tests; every user of this model needs them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import wire  # noqa: E402

SHORT = 2560
LONG = 3840


def block_length(n, long_layout):
    return LONG if long_layout and n >= 10 else SHORT


def block_offset(n, long_layout):
    if long_layout and n >= 10:
        return 10 * SHORT + (n - 10) * LONG
    return n * SHORT


def seal(image, n, long_layout, length=None):
    """Stores the 16-bit sum of a block's bytes before its last two in those two."""
    length = length or block_length(n, long_layout)
    start = block_offset(n, long_layout)
    image[start:start + length] = wire.sealed_block(image[start:start + length], length)


def formatted(long_layout=False):
    """An image of either layout's size as Format leaves it: block 0 marked, the rest zero."""
    return bytearray(wire.formatted_image()).ljust(601600 if long_layout else 409600, b"\0")


def entry_offset(directory_block, index, long_layout=False):
    return block_offset(directory_block, long_layout) + 50 * index


def set_entry(image, directory_block, index, name, info=b"", marker=15, long_layout=False):
    at = entry_offset(directory_block, index, long_layout)
    image[at] = marker
    image[at + 2:at + 17] = name.ljust(15, b"\0")
    image[at + 22:at + 37] = info.ljust(15, b"\0")
    seal(image, directory_block, long_layout, SHORT)


def program_file(name, info, seed):
    data = bytes(random.Random(seed).randrange(256) for _ in range(2560))
    return name.ljust(15, b"\0") + info.ljust(15, b"\0") + data


def store_program(image, directory_block, index, program, long_layout=False):
    """What WriteProgram leaves: the entry, and the data block sealed as 2560 bytes."""
    set_entry(image, directory_block, index, program[:15].rstrip(b"\0"), program[15:30].rstrip(b"\0"),
              long_layout=long_layout)
    data_block = 10 + 50 * (directory_block - 4) + index
    start = block_offset(data_block, long_layout)
    image[start:start + SHORT] = program[30:]
    seal(image, data_block, long_layout, SHORT)


def read(path):
    with open(path, "rb") as file:
        return bytearray(file.read())


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)
