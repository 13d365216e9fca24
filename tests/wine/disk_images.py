"""Raw ARBURG images for the tests: a formatted disk with programs, and the effect of WriteProgram."""
BLOCK = 2560
BLOCKS = 160
IMAGE_SIZE = BLOCK * BLOCKS  # 409600
ENTRY = 50


def seal(img, block):
    """The 16-bit sum of bytes 0..2557 goes to bytes 2558 (low) and 2559 (high)."""
    base = block * BLOCK
    s = sum(img[base:base + BLOCK - 2]) & 0xFFFF
    img[base + BLOCK - 2] = s & 0xFF
    img[base + BLOCK - 1] = s >> 8


def name15(text):
    raw = text.encode("latin-1")[:15]
    return raw + b" " * (15 - len(raw))


def program_data(seed):
    return bytes((seed * 31 + i * 7 + (i >> 8)) & 0xFF for i in range(BLOCK))


def formatted():
    img = bytearray(IMAGE_SIZE)
    img[0:7] = b"\xB0" * 7
    seal(img, 0)
    assert img[2558:2560] == b"\xD0\x04"
    return img


def write_program(img, name, info, data):
    """What WriteProgram of a new name does: first free entry of block 4, its data block sealed."""
    for index in range(ENTRY):
        at = 4 * BLOCK + ENTRY * index
        if img[at] == 0:
            break
    else:
        raise ValueError("block 4 is full")
    img[at] = 15
    img[at + 2:at + 17] = name
    img[at + 22:at + 37] = info
    data_block = 10 + index
    img[data_block * BLOCK:(data_block + 1) * BLOCK] = data
    seal(img, data_block)
    seal(img, 4)
    return img


def with_programs(names, seed=1):
    img = formatted()
    for k, name in enumerate(names):
        write_program(img, name15(name), name15("INFO%d" % k), program_data(seed + k))
    return img


def listed_entries(img):
    """The ReadEntries payload for an image: every used entry of blocks 4, 5, 6, then 00 00."""
    out = bytearray()
    for block in (4, 5, 6):
        for index in range(ENTRY):
            at = block * BLOCK + ENTRY * index
            if img[at] != 0:
                out += img[at:at + ENTRY]
    return bytes(out) + b"\0\0"


def block_request(n):
    """The 15 bytes that open ReadBlock and WriteBlock: the block number in bytes 12 to 14."""
    return b"BLOCKREQUEST" + b"%03d" % n


def block_data(seed, length=BLOCK):
    """A sealed block of that length: its last two bytes hold the sum of the others."""
    data = bytearray((seed * 13 + i * 5 + (i >> 7)) & 0xFF for i in range(length))
    s = sum(data[:-2]) & 0xFFFF
    data[-2:] = bytes([s & 0xFF, s >> 8])
    return bytes(data)
