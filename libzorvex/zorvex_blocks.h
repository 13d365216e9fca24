/* libzorvex: the byte layout of the lossless "ZVBLOCKS" format, for those who write it. */
#ifndef ZORVEX_BLOCKS_H
#define ZORVEX_BLOCKS_H

/* A disk of 160 blocks, each kept at its own length. All numbers little endian.

     offset  size         field
     ------  -----------  ------------------------------------------------
        0    8            magic "ZVBLOCKS" (ASCII, no terminator)
        8    2            format version, 1
       10    2            block count, 160
       12    4 x 160      length of block 0, 1, ..., 159 in bytes
      652    sum of them  blocks 0 to 159 back to back, each at its length

   The file is exactly 652 bytes plus the sum of the lengths; anything else is
   not a file of this format. See libzorvex/blocks-format.md. */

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

#endif
