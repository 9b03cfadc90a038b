"""Writing a file that another program reads while it is rewritten (node_exporter's textfile
collector, node-feature-discovery): the reader sees the old file or the new one, never a part."""

from __future__ import annotations

import contextlib
import os
import tempfile

__all__ = ["write_atomic"]


def write_atomic(path: str | os.PathLike[str], data: bytes) -> None:
    """Writes ``data`` to a temporary file beside ``path`` (a dot file: neither node_exporter's
    ``*.prom`` nor node-feature-discovery reads it), flushes and fsyncs it, gives it mode 0644
    and renames it over ``path``. On an error ``path`` is as it was, the temporary file is
    gone, and the OSError is raised."""
    target = os.fspath(path)
    directory, name = os.path.split(target)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=directory or ".")
    try:
        with open(fd, "wb", closefd=True) as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
            os.fchmod(file.fileno(), 0o644)
        os.rename(temporary, target)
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
