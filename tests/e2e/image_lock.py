"""The image lock seen from outside, as another program holds it: the one byte far past the image's
end, locked as an open-file-description lock, and the lock file beside the image naming the holder."""
import contextlib
import fcntl
import os
import struct

OFFSET = 0x40000000
INFO_SUFFIX = ".lock"
_FLOCK = "hhqqi4x"  # struct flock on Linux x86-64: type, whence, start, length, pid


def _byte(kind):
    return struct.pack(_FLOCK, kind, os.SEEK_SET, OFFSET, 1, 0)


def info_path(image):
    """The lock file of image's file, beside the file itself (symbolic links followed)."""
    return os.path.realpath(image) + INFO_SUFFIX


def holder(image):
    """None when nobody holds the lock of image's file; else (shared, pid) as the system tells it
    (pid -1 for an open-file-description lock, the holding process for a POSIX one)."""
    fd = os.open(image, os.O_RDONLY)
    try:
        kind, _, _, _, pid = struct.unpack(_FLOCK, fcntl.fcntl(fd, fcntl.F_OFD_GETLK,
                                                                _byte(fcntl.F_WRLCK)))
    finally:
        os.close(fd)
    return None if kind == fcntl.F_UNLCK else (kind == fcntl.F_RDLCK, pid)


@contextlib.contextmanager
def held(image, info=None):
    """Holds the lock of image's file as another program would, with info (a line) in its lock
    file when given; lets go at the end, leaving the lock file as it is."""
    fd = os.open(image, os.O_RDWR)
    try:
        fcntl.fcntl(fd, fcntl.F_OFD_SETLK, _byte(fcntl.F_WRLCK))
        if info is not None:
            with open(info_path(image), "w") as out:
                out.write(info + "\n")
        yield
    finally:
        os.close(fd)
