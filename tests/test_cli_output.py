"""--output: the file written beside FILE and renamed over it, what it refuses to replace,
and "-" for standard output. The installed command run as a child, and the writer itself
where a test must come between its steps."""

import errno
import os
import shlex
import socket
import stat
import subprocess
import sysconfig
from pathlib import Path

import pytest
import simulate

from kelvo import atomic

KELVO = Path(sysconfig.get_path("scripts")) / "kelvo"


def kelvo(*args: str, cwd: Path, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(KELVO), *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=60)


# --output's failures: FILE is $DIR/kelvo.prom, prepared by the shell lines of
# each case in a mount namespace of its own; after kelvo, what $DIR holds and
# FILE's text are written to $REPORT.
# name, preparation, prefix of the command, what $DIR holds after, the reason
WRITE_FAILURES = [
    ("directory_missing", 'DIR="$DIR/missing"', "", None, "No such file or directory"),
    (
        "directory_not_writable",
        'printf "old\\n" > "$DIR/kelvo.prom" && chmod 555 "$DIR"',
        "setpriv --bounding-set=-dac_override,-dac_read_search",
        ["kelvo.prom"],
        "Permission denied",
    ),
    (
        "disk_full",
        'mount -t tmpfs -o size=64k tmpfs "$DIR" && printf "old\\n" > "$DIR/kelvo.prom" && '
        '{ cat /dev/zero > "$DIR/filler" 2>/dev/null || true; }',
        "",
        ["filler", "kelvo.prom"],
        "No space left on device",
    ),
    (
        "file_is_a_directory",
        'mkdir "$DIR/kelvo.prom" && printf "old\\n" > "$DIR/kelvo.prom/inside"',
        "",
        ["kelvo.prom"],
        "Is a directory",
    ),
]


@pytest.mark.parametrize(
    "name, prepare, prefix, left, reason", WRITE_FAILURES, ids=[c[0] for c in WRITE_FAILURES]
)
def test_output_failures_leave_the_file_as_it_was(machine_run, tmp_path, name, prepare, prefix, left, reason):
    directory, report = tmp_path / "dir", tmp_path / "report"
    directory.mkdir()
    report.mkdir()
    script = "\n".join(
        [
            "set -e",
            prepare,
            "set +e",
            f'{prefix} {shlex.quote(str(KELVO))} --format prometheus --output "$DIR/kelvo.prom"',
            "status=$?",
            'if [ -d "$DIR" ]; then ls -A "$DIR" > "$REPORT/listing"; fi',
            'if [ -f "$DIR/kelvo.prom" ]; then cat "$DIR/kelvo.prom" > "$REPORT/content"; fi',
            'echo "$DIR/kelvo.prom" > "$REPORT/file"',
            'exit "$status"',
        ]
    )
    done = subprocess.run(
        ["unshare", "-m", "--propagation", "private", "sh", "-c", script],
        env={**os.environ, "DIR": str(directory), "REPORT": str(report)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    target = (report / "file").read_text().strip()
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [f"kelvo: cannot write {target}: {reason}"]
    listing = report / "listing"
    assert (listing.read_text().split() if listing.exists() else None) == left
    if name == "file_is_a_directory":
        assert (directory / "kelvo.prom" / "inside").read_text() == "old\n"
    elif left is not None:
        assert (report / "content").read_text() == "old\n"


def _fifo(path: Path) -> None:
    os.mkfifo(path)


def _socket(path: Path) -> None:
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(path))  # the socket file stays when the socket is closed


def _device(path: Path) -> None:
    # A node of /dev/null's numbers in the test's folder: were it replaced, no real device would be.
    if os.geteuid() != 0:
        pytest.skip("needs root to make a device node")
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def _link_to(make):
    def prepare(path: Path) -> None:
        make(path.parent / "target")
        path.symlink_to("target")

    return prepare


def _directory(path: Path) -> None:
    path.mkdir()
    (path / "inside").write_text("old\n")


# name, what stands at FILE, the reason kelvo gives
NOT_REGULAR = [
    ("fifo", _fifo, "not a regular file"),
    ("unix_socket", _socket, "not a regular file"),
    ("character_device", _device, "not a regular file"),
    ("link_to_a_fifo", _link_to(_fifo), "not a regular file"),
    ("link_to_a_device", _link_to(_device), "not a regular file"),
    ("link_to_a_directory", _link_to(_directory), "Is a directory"),
]


def _kind(path: Path) -> tuple[str, ...]:
    """What stands at path: its file type, and for a link where it points and what is there."""
    status = os.lstat(path)
    if stat.S_ISLNK(status.st_mode):
        return ("link", os.readlink(path), *_kind(path.parent / os.readlink(path)))
    return (stat.filemode(status.st_mode)[0], str(status.st_rdev))


@pytest.mark.parametrize("name, prepare, reason", NOT_REGULAR, ids=[c[0] for c in NOT_REGULAR])
def test_what_is_not_a_regular_file_is_refused_before_anything_is_written(tmp_path, name, prepare, reason):
    target = tmp_path / "dir" / "kelvo.prom"
    target.parent.mkdir()
    prepare(target)
    before = (_kind(target), sorted(os.listdir(target.parent)))
    done = kelvo("--format", "prometheus", "--output", str(target), cwd=tmp_path)
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [f"kelvo: cannot write {target}: {reason}"]
    assert (_kind(target), sorted(os.listdir(target.parent))) == before  # no temporary file either


@pytest.mark.parametrize("points_at", ["a_regular_file", "nothing"])
def test_a_link_to_a_regular_file_or_to_nothing_is_replaced_and_its_target_left_alone(tmp_path, points_at):
    target = tmp_path / "kelvo.nfd"
    if points_at == "a_regular_file":
        (tmp_path / "target").write_text("old\n")
    target.symlink_to("target")
    done = kelvo("--format", "nfd", "--output", str(target), cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert stat.S_ISREG(os.lstat(target).st_mode)
    assert target.read_text().startswith("kelvo.feature.node.kubernetes.io/tier=")
    if points_at == "a_regular_file":
        assert (tmp_path / "target").read_text() == "old\n"
        assert sorted(os.listdir(tmp_path)) == ["kelvo.nfd", "target"]
    else:
        assert os.listdir(tmp_path) == ["kelvo.nfd"]


@pytest.mark.parametrize("args", [["--schema"], ["--format", "nfd"]], ids=["schema", "nfd"])
def test_dash_is_standard_output(tmp_path, args):
    plain = kelvo(*args, cwd=tmp_path)
    dashed = kelvo(*args, "--output", "-", cwd=tmp_path)
    assert (dashed.returncode, dashed.stderr) == (0, "")
    assert dashed.stdout == plain.stdout != ""
    assert os.listdir(tmp_path) == []  # no file named "-"


@pytest.mark.parametrize("args", [["--version"], ["--help"]], ids=["version", "help"])
def test_output_takes_the_version_and_the_help_too(tmp_path, args):
    plain = kelvo(*args, cwd=tmp_path)
    done = kelvo(*args, "--output", "out.txt", cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert (tmp_path / "out.txt").read_text() == plain.stdout != ""


def test_a_second_output_is_a_usage_error_and_writes_nothing(tmp_path):
    done = kelvo("--format", "nfd", "--output", "a", "--output", "b", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr.splitlines()[-1] == "kelvo: error: argument --output: given twice"
    assert os.listdir(tmp_path) == []


def test_what_appears_at_file_between_the_last_look_and_the_rename_is_not_replaced(tmp_path, monkeypatch):
    # FILE is missing when the writer looks at it for the last time, and a FIFO is made there
    # before the rename: the rename must not replace it.
    target = tmp_path / "kelvo.prom"
    looks: list[bool] = []
    look = atomic._replaceable

    def look_then_race(path: str) -> bool:
        present = look(path)
        looks.append(present)
        if len(looks) == 2:  # the first look comes before the write, the second right before the rename
            os.mkfifo(path)
        return present

    monkeypatch.setattr(atomic, "_replaceable", look_then_race)
    with pytest.raises(FileExistsError) as raised:
        atomic.write_atomic(target, b"kelvo_tier 1\n")
    assert raised.value.strerror == "not a regular file"
    assert looks == [False, False]
    assert stat.S_ISFIFO(os.lstat(target).st_mode)
    assert os.listdir(tmp_path) == ["kelvo.prom"]


@pytest.fixture
def fsyncs(tmp_path, monkeypatch):
    """Each os.fsync call: the path of what it syncs, and what FILE (tmp_path/kelvo.prom) held then."""
    target = tmp_path / "kelvo.prom"
    calls: list[tuple[Path, str | None]] = []
    sync = os.fsync

    def spy(fd):
        calls.append(
            (Path(os.readlink(f"/proc/self/fd/{fd}")), target.read_text() if target.is_file() else None)
        )
        return sync(fd)

    monkeypatch.setattr(os, "fsync", spy)
    return calls


@pytest.mark.parametrize("given", ["absolute", "relative"])
@pytest.mark.parametrize("before", ["old\n", None], ids=["replacing_a_file", "a_new_file"])
def test_the_file_is_synced_before_the_rename_and_its_directory_after(
    tmp_path, fsyncs, monkeypatch, before, given
):
    target = tmp_path / "kelvo.prom"
    if before is not None:
        target.write_text(before)
    monkeypatch.chdir(tmp_path)
    atomic.write_atomic(target if given == "absolute" else "kelvo.prom", b"kelvo_tier 1\n")
    assert target.read_text() == "kelvo_tier 1\n"
    # The new file's own sync, under its temporary name, while FILE still held what it held; then
    # the directory's, once FILE held the new text: the rename itself reaches the disk.
    (temporary,) = [path for path, _ in fsyncs if path.parent == tmp_path]
    assert fsyncs == [(temporary, before), (tmp_path, "kelvo_tier 1\n")]


def test_the_temporary_file_is_a_dot_file_that_the_readers_pass_over(tmp_path, fsyncs):
    atomic.write_atomic(tmp_path / "kelvo.prom", b"kelvo_tier 1\n")
    (temporary,) = [path.name for path, _ in fsyncs if path.parent == tmp_path]
    # nfd-worker passes over dot files in features.d; node_exporter reads the names that end in .prom.
    assert temporary.startswith(".kelvo.prom.")
    assert not temporary.endswith(".prom")


# renameat2's answers to RENAME_NOREPLACE where FILE is new: a filesystem without the flag (EINVAL:
# NFS, some FUSE ones) or a kernel without the call (ENOSYS) leaves a plain rename to do; any
# other error fails the write. name, errno, exit status, standard error
NOREPLACE_REFUSED = [
    ("filesystem_without_the_flag", errno.EINVAL, 0, ""),
    ("kernel_without_renameat2", errno.ENOSYS, 0, ""),
    ("any_other_error_fails", errno.EIO, 1, "kelvo: cannot write {target}: Input/output error\n"),
]


@pytest.mark.parametrize(
    "name, error, status, stderr", NOREPLACE_REFUSED, ids=[c[0] for c in NOREPLACE_REFUSED]
)
def test_a_new_file_where_renameat2_refuses_its_flag(tmp_path, name, error, status, stderr):
    target = tmp_path / "kelvo.prom"
    env = {
        **os.environ,
        "LD_PRELOAD": simulate.preload(simulate.built_stubs()["machine"]),
        "KELVO_SHIM_RENAME_FLAGS_ERRNO": str(error),
    }
    done = kelvo("--format", "prometheus", "--output", str(target), cwd=tmp_path, env=env)
    assert (done.returncode, done.stdout, done.stderr) == (status, "", stderr.format(target=target))
    if status == 0:
        assert os.listdir(tmp_path) == ["kelvo.prom"]
        assert target.read_text().startswith("# HELP kelvo_")
    else:
        assert os.listdir(tmp_path) == []  # the temporary file is gone too
