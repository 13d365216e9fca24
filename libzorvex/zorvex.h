/* libzorvex: floppy image formats, identified, loaded into a disk model and exported. */
#ifndef ZORVEX_H
#define ZORVEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Handles are numbers the library checks on every call: a null, released or
   made-up handle gives an error result, never a crash. A disk handle belongs
   to the context it was loaded in and dies with it. Calls may come from
   several threads. */
typedef intptr_t ZvContext;
typedef intptr_t ZvDisk;

/* Errors; every failing call returns one of these (negative). */
#define ZV_ERROR_HANDLE (-1)   /* null, released or unknown handle */
#define ZV_ERROR_ARGUMENT (-2) /* null path or name, unknown loader id or name, non-zero flags */
#define ZV_ERROR_FORMAT (-3)   /* file not recognised or not what the loader expects */
#define ZV_ERROR_IO (-4)       /* the file could not be read or written whole */
#define ZV_ERROR_MEMORY (-5)
#define ZV_ERROR_LAYOUT (-6)      /* the disk does not fit the target format */
#define ZV_ERROR_FAILED_LOAD (-7) /* the disk of a failed load: nothing is exported */

/* Success results are 0 (loader ids are 1 and up). */
#define ZV_OK 0

/* ordinal 1: 0 when the library cannot start */
ZvContext createContext(void);
/* ordinal 4: releases the context and every disk loaded in it */
int releaseContext(ZvContext context);
/* ordinal 21: loader id 1 or more, negative when no loader recognises the
   file (missing files and directories included). flags must be 0. */
int identifyLoader(ZvContext context, const char* path, int flags);
/* ordinal 22: a disk handle whenever the context is valid (0 otherwise, or
   when memory ran out); *status, when status is not null, is ZV_OK or
   negative when loading failed. The disk of a failed load is empty and
   exports nothing. */
ZvDisk loadDisk(ZvContext context, const char* path, int loaderId, int* status);
/* ordinal 23 */
int releaseDisk(ZvContext context, ZvDisk disk);
/* ordinal 24: ZV_OK written, negative not. The target is replaced
   atomically: on any failure the old file is left whole and no partial file
   stays behind, but for one that describeLastError tells of: the new file
   took the name and its folder could not be synced, so the name may not
   survive a power cut. */
int exportDisk(ZvContext context, ZvDisk disk, const char* path, int loaderId);
/* ordinal 34: the loader id of a format name ("ARBURG"), negative when none */
int loaderIdByName(ZvContext context, const char* name);
/* ordinal 35: the reason of the calling thread's last failed call, whatever
   its context: what was being done, the path and the system's words
   ("writing /srv/.disk.img.tmp-12-0: No space left on device"). Written to
   buffer, cut to size - 1 bytes and ended by a NUL; empty when no call has
   failed yet. ZV_OK, or negative for a bad context, a null buffer or a size
   below 1. */
int describeLastError(ZvContext context, char* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
