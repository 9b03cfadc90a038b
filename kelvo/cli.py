"""The ``kelvo`` command: parse the options, probe the machine once, render what it found
in the format asked for (``kelvo.render``) and write it to standard output or a file."""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import signal
import sys
import textwrap
from collections.abc import Sequence

from kelvo import TIERS, __version__, inventory
from kelvo.atomic import write_atomic
from kelvo.render import FORMATS, Format, render
from kelvo.render.nfd import NFD_PREFIX
from kelvo.render.schema import json_keys, schema_text

__all__ = ["main"]


# What a shell reports for a tool that a closed pipe's signal ended, as `yes | head -1` does.
_BROKEN_PIPE = 128 + signal.SIGPIPE


def _wrap(text: str, indent: str = "") -> str:
    """A paragraph of the help, or with indent a line whose continuation goes two columns further."""
    # The width argparse gives its own part of the help.
    width = shutil.get_terminal_size().columns - 2
    return textwrap.fill(
        text,
        width=width,
        initial_indent=indent,
        subsequent_indent=indent + "  " if indent else "",
        break_on_hyphens=False,
        break_long_words=False,
    )


def _epilog() -> str:
    keys = [_wrap(f"{path or 'top level'}: {', '.join(names)}", "  ") for path, names in json_keys()]
    return "\n".join(
        [
            _wrap(
                "Tiers, lowest first: " + " < ".join(TIERS) + ". The plain report's second line, "
                '"this process: <tier> (<the limits>)", appears when a cgroup limit or the CPU affinity '
                "lowers a fact for this process, or it cannot use a graphics adapter (its device node does "
                "not open, or CUDA_VISIBLE_DEVICES and the like hide it), naming each."
            ),
            "",
            "Keys of --json, object by object (kelvo --schema prints their JSON Schema):",
            *keys,
            "",
            _wrap(
                "Exit status: 0 on success; 1 if the machine cannot be probed or the output cannot be written; "
                "2 for a usage error. A reader that closes the pipe early ends the command quietly."
            ),
            "",
            _wrap(
                "The full documentation is kelvo's README (README.md in its source; also the package's "
                "description on its index page)."
            ),
        ]
    )


class _Once(argparse.Action):
    """An option's value, given at most once: a second would silently win."""

    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: str | Sequence[object] | None,
        option_string: str | None = None,
    ) -> None:
        if getattr(namespace, self.dest) is not None:
            parser.error(f"argument {'/'.join(self.option_strings)}: given twice")
        setattr(namespace, self.dest, values)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kelvo",
        description=_wrap(
            "Sort this machine into a hardware tier (" + ", ".join(TIERS) + ") from "
            "its memory, CPU cores and graphics adapter."
        ),
        epilog=_epilog(),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        # An abbreviation that works today breaks a script when an option is added.
        allow_abbrev=False,
        # Help and version are written here, not by argparse, which drops a write error.
        add_help=False,
    )
    parser.add_argument("-h", "--help", action="store_true", help="show this help message and exit")
    parser.add_argument(
        "--json",
        action="store_true",
        help="print everything the probe saw as one JSON object (the keys are below); the same as "
        "--format json",
    )
    parser.add_argument(
        "--format",
        choices=FORMATS,
        help="text: the plain report (the default); json: as --json; prometheus: the Prometheus text "
        "format, for node_exporter's textfile collector; nfd: node labels under "
        f"{NFD_PREFIX}, a feature file for node-feature-discovery",
    )
    parser.add_argument(
        "--output",
        metavar="FILE",
        action=_Once,
        help="write to FILE instead of standard output (- for standard output), whatever the command "
        "writes (--help and --version too): a temporary file beside it, synced, then renamed over it, so "
        "a reader sees the old file or the new one, never a part; a FILE that is not a regular file (a "
        "device, a FIFO, a socket, a directory, or a link to one) is refused; given once",
    )
    parser.add_argument(
        "--explain",
        action="store_true",
        help="also show the rules step by step, every adapter, the GPU library's answer, "
        "the CPU and what the next tier needs (plain report only)",
    )
    parser.add_argument(
        "--schema", action="store_true", help="print the JSON Schema of what --json prints, without probing"
    )
    parser.add_argument("--version", action="store_true", help="show program's version number and exit")
    return parser


def _chosen_format(parser: argparse.ArgumentParser, args: argparse.Namespace) -> Format:
    """The format the options ask for; a usage error for a combination that makes no sense."""
    if args.schema and (args.json or args.format or args.explain):
        parser.error("argument --schema: not allowed with --json, --format or --explain")
    if args.json and args.format not in (None, "json"):
        parser.error(f"argument --json: not allowed with --format {args.format}")
    if args.explain and args.format not in (None, "text"):
        parser.error(f"argument --explain: not allowed with --format {args.format}")
    chosen: Format = args.format or ("json" if args.json else "text")
    return chosen


def _complain(line: str) -> None:
    """One line on standard error, if there is one to write to."""
    if sys.stderr is not None:
        with contextlib.suppress(OSError):
            print(line, file=sys.stderr, flush=True)


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _silence_stdout() -> None:
    """Standard output from here on goes nowhere, so that the interpreter's flush at exit
    does not meet the same error again and print a traceback."""
    with contextlib.suppress(OSError, ValueError, AttributeError):  # no file descriptor: nothing to flush
        devnull = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)


def _write_stdout(text: str, encoding: str | None) -> int:
    """Writes text to standard output in encoding (None: the stream's own); the exit status.
    A closed pipe ends quietly; any other error is one line on standard error and status 1."""
    out = sys.stdout
    if out is None:  # the process started with its standard output closed
        _complain("kelvo: cannot write output: standard output is closed")
        return 1
    try:
        buffer = getattr(out, "buffer", None)
        if text and buffer is not None:
            out.flush()
            buffer.write(text.encode(encoding or out.encoding or "utf-8", "replace"))
        elif text:
            out.write(text)
        out.flush()
    except BrokenPipeError:
        _silence_stdout()
        return _BROKEN_PIPE
    except OSError as error:
        _silence_stdout()
        _complain(f"kelvo: cannot write output: {_reason(error)}")
        return 1
    return 0


def _deliver(text: str, output: str | None, encoding: str | None) -> int:
    if output is None or output == "-":
        return _write_stdout(text, encoding)
    try:
        write_atomic(output, text.encode("utf-8"))
    except OSError as error:
        _complain(f"kelvo: cannot write {output}: {_reason(error)}")
        return 1
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with ``argv`` (default: the process's arguments); return the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.help:
        return _deliver(parser.format_help(), args.output, None)
    if args.version:
        return _deliver(f"kelvo {__version__}\n", args.output, None)
    chosen = _chosen_format(parser, args)
    if args.schema:
        return _deliver(schema_text(), args.output, "utf-8")
    try:
        found = inventory()  # one probe: the tier and the facts come from the same moment
    except MemoryError:
        _complain("kelvo: cannot probe this machine: out of memory")
        return 1
    except (RuntimeError, OSError) as exc:
        _complain(f"kelvo: cannot probe this machine: {exc}")
        return 1
    return _deliver(
        render(found, chosen, explain=args.explain), args.output, None if chosen == "text" else "utf-8"
    )
