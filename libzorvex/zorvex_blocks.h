/* libzorvex: the byte layout of the lossless "ZVBLOCKS" format, its header check and header writer. */
#ifndef ZORVEX_BLOCKS_H
#define ZORVEX_BLOCKS_H

#include <stdint.h>
#include <string.h>

#include "zorvex_endian.h"

/* A disk of 160 blocks, each kept at its own length. All numbers little endian.

     offset  size         field
     ------  -----------  ------------------------------------------------
        0    8            magic "ZVBLOCKS" (ASCII, no terminator)
        8    2            format version, 1
       10    2            block count, 160
       12    4 x 160      length of block 0, 1, ..., 159 in bytes
      652    sum of them  blocks 0 to 159 back to back, each at its length

   The file is exactly 652 bytes plus the sum of the lengths; anything else is
   not a file of this format. See blocks-format.md beside this header. */

#define ZV_BLOCKS_FORMAT_NAME "ZVBLOCKS"
#define ZV_BLOCKS_EXTENSION ".zvb"
#define ZV_BLOCKS_MAGIC "ZVBLOCKS"
#define ZV_BLOCKS_MAGIC_SIZE 8
#define ZV_BLOCKS_VERSION 1
#define ZV_BLOCKS_BLOCK_COUNT 160
#define ZV_BLOCKS_VERSION_OFFSET 8
#define ZV_BLOCKS_COUNT_OFFSET 10
#define ZV_BLOCKS_LENGTHS_OFFSET 12
#define ZV_BLOCKS_DATA_OFFSET (ZV_BLOCKS_LENGTHS_OFFSET + 4 * ZV_BLOCKS_BLOCK_COUNT) /* 652 */

/* True when the first ZV_BLOCKS_DATA_OFFSET bytes at header carry the magic,
   version 1 and 160 blocks. What the lengths must add up to is the caller's
   rule: the library takes any length, the program only a unit's two. */
static inline int zvBlocksHeaderValid(const uint8_t* header) {
    return memcmp(header, ZV_BLOCKS_MAGIC, ZV_BLOCKS_MAGIC_SIZE) == 0 &&
           zvGet16(header + ZV_BLOCKS_VERSION_OFFSET) == ZV_BLOCKS_VERSION &&
           zvGet16(header + ZV_BLOCKS_COUNT_OFFSET) == ZV_BLOCKS_BLOCK_COUNT;
}

/* The length of block n as the header at header records it. */
static inline uint32_t zvBlocksLength(const uint8_t* header, int n) {
    return zvGet32(header + ZV_BLOCKS_LENGTHS_OFFSET + 4 * n);
}

/* Writes the ZV_BLOCKS_DATA_OFFSET header bytes for blocks of these lengths. */
static inline void zvBlocksWriteHeader(uint8_t* header, const uint32_t* lengths) {
    int n;
    memcpy(header, ZV_BLOCKS_MAGIC, ZV_BLOCKS_MAGIC_SIZE);
    zvPut16(header + ZV_BLOCKS_VERSION_OFFSET, ZV_BLOCKS_VERSION);
    zvPut16(header + ZV_BLOCKS_COUNT_OFFSET, ZV_BLOCKS_BLOCK_COUNT);
    for (n = 0; n < ZV_BLOCKS_BLOCK_COUNT; ++n)
        zvPut32(header + ZV_BLOCKS_LENGTHS_OFFSET + 4 * n, lengths[n]);
}

#endif
