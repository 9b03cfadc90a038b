"""Writing a file that another program reads while it is rewritten (node_exporter's textfile
collector, node-feature-discovery): the reader sees the old file or the new one, never a part.

Only a regular file is ever replaced: a device, a FIFO, a socket or a directory at the path,
or a symbolic link to one, is refused, so that a root timer given ``/dev/null`` by mistake
does not turn the device into a file.
"""

from __future__ import annotations

import contextlib
import errno
import os
import stat
import tempfile
from typing import Literal

__all__ = ["write_atomic"]

# renameat2(2)'s flag: fail with EEXIST instead of replacing what is at the new name.
_RENAME_NOREPLACE = 1
_AT_FDCWD = -100
# A path that keeps appearing and vanishing between the look and the rename is given up on.
_ATTEMPTS = 8


def write_atomic(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes ``data`` to a temporary file beside ``path`` (a dot file: neither node_exporter's
    ``*.prom`` nor node-feature-discovery reads it), flushes and fsyncs it, gives it mode 0644
    and renames it over ``path``. What stands at ``path`` must be a regular file, a symbolic
    link to one or to nothing (the link is replaced, its target left alone), or nothing; a
    directory raises IsADirectoryError and anything else FileExistsError ("not a regular
    file"), before anything is written. On an error ``path`` is as it was, the temporary file
    is gone, and the OSError is raised."""
    target = os.fspath(path)
    _replaceable(target)
    directory, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory or ".")
    try:
        with open(fd, "wb", closefd=True) as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
            os.fchmod(file.fileno(), 0o644)
        _put_in_place(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise
    # The rename itself reaches the disk with the directory; the file is in place already,
    # so a directory that cannot be synced is no failure of the write.
    with contextlib.suppress(OSError):
        directory_fd = os.open(directory or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(directory_fd)
        finally:
            os.close(directory_fd)


def _replaceable(target: str) -> bool:
    """Whether anything stands at target (a dangling link counts); raises the OSError that
    refuses it when that is not a regular file or a link to one or to nothing."""
    try:
        status = os.stat(target)  # through a link, to what a reader of target would open
    except FileNotFoundError:
        return os.path.lexists(target)
    if stat.S_ISDIR(status.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    if not stat.S_ISREG(status.st_mode):
        raise FileExistsError(errno.EEXIST, "not a regular file", target)
    return True


def _put_in_place(temporary: str, target: str) -> None:
    """Renames temporary over target after looking at target once more. Where nothing stands
    there, the rename may not replace what appears in between (renameat2 with
    RENAME_NOREPLACE); if something did, it is looked at in turn."""
    for _ in range(_ATTEMPTS):
        if _replaceable(target):
            os.rename(temporary, target)
            return
        outcome = _rename_noreplace(temporary, target)
        if outcome == "done":
            return
        if outcome == "unsupported":
            os.rename(temporary, target)
            return
    raise FileExistsError(errno.EEXIST, "it kept appearing and vanishing while it was written", target)


def _rename_noreplace(temporary: str, target: str) -> Literal["done", "taken", "unsupported"]:
    """Renames temporary to target unless something stands at target ("taken"); "unsupported"
    where the C library or the filesystem has no such rename, so that a plain one must do."""
    import ctypes  # only here: the command's other paths do without its import

    renameat2 = getattr(ctypes.CDLL(None, use_errno=True), "renameat2", None)
    if renameat2 is None:
        return "unsupported"
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    renameat2.restype = ctypes.c_int
    if renameat2(_AT_FDCWD, os.fsencode(temporary), _AT_FDCWD, os.fsencode(target), _RENAME_NOREPLACE) == 0:
        return "done"
    error = ctypes.get_errno()
    if error == errno.EEXIST:
        return "taken"
    if error in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP):
        return "unsupported"  # a filesystem without the flag (NFS, some FUSE ones), a kernel before 3.15
    raise OSError(error, os.strerror(error), target)
