"""The outputs that the documentation shows: found, made again, written back.

A shown output is a fenced block right after a marker that names one of the
simulated machines of doc_machines:

    <!-- output: hybrid-laptop -->
    ```console
    $ kelvo --explain
    (what it prints)
    ```

In a ``console`` block each line that starts with "$ " is a command for sh
(a line that starts with "> " continues it), run with the installed kelvo
first on PATH, in a folder that the block's commands share; the lines after
it, up to the next command, are what it wrote to standard output and
standard error. In a ``pycon`` block each line that starts with ">>> " is a
statement (lines that start with "... " continue it), run as the interactive
interpreter runs it; the lines after it are what it printed. Several commands
or statements may share a block: they run in order on one machine.

tests/test_docs.py compares each block with what its commands print;
tools/docs rewrites the blocks with that.
"""

from __future__ import annotations

import difflib
import json
import re
import subprocess
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import doc_machines
from simulate import Machine

ROOT = Path(__file__).resolve().parent.parent
MARKER = re.compile(r"^<!-- output: (?P<machine>\S+) -->\s*$")
FENCE = re.compile(r"^```(?P<language>\S*)\s*$")
LANGUAGES = {"console": ("$ ", "> "), "pycon": (">>> ", "... ")}
HINT = (
    "Run python3 tools/docs --install (as root: it installs the work tree, then writes what kelvo "
    "prints into the marked blocks), then read the diff."
)


def documents(root: Path = ROOT) -> list[Path]:
    """The pages whose outputs are held to the code: the README and docs/*.md."""
    return [root / "README.md", *sorted((root / "docs").glob("*.md"))]


@dataclass
class Step:
    """One command or statement of a block, as shown, and the output shown after it."""

    source: list[str]  # its lines, prompts included
    shown: list[str]

    def code(self, language: str) -> str:
        """The command or statement without its prompts."""
        first, more = LANGUAGES[language]
        lines = [self.source[0][len(first) :]]
        lines += [line[len(more) :] if line.startswith(more) else "" for line in self.source[1:]]
        return "\n".join(lines)


@dataclass
class Block:
    path: Path
    line: int  # the line number of the opening fence
    machine: str
    language: str
    steps: list[Step]
    start: int  # index of the first line inside the fences
    end: int  # index of the closing fence

    def where(self, root: Path = ROOT) -> str:
        try:
            name = self.path.relative_to(root)
        except ValueError:
            name = self.path
        return f"{name}:{self.line}"

    def text(self, outputs: list[list[str]] | None = None) -> list[str]:
        """The lines inside the fences: the shown outputs, or the given ones."""
        lines = []
        for index, step in enumerate(self.steps):
            lines += step.source
            lines += step.shown if outputs is None else outputs[index]
        return lines


def _is_prompt(line: str, prompt: str) -> bool:
    # An empty command or statement is the bare prompt.
    return line.startswith(prompt) or line == prompt.rstrip()


def _steps(lines: list[str], language: str) -> list[Step] | None:
    first, more = LANGUAGES[language]
    steps: list[Step] = []
    for line in lines:
        if _is_prompt(line, first):
            steps.append(Step([line], []))
        elif not steps:
            return None  # output before the first command
        elif _is_prompt(line, more) and not steps[-1].shown:
            steps[-1].source.append(line)
        else:
            steps[-1].shown.append(line)
    return steps


def parse(path: Path) -> tuple[list[Block], list[str]]:
    """The marked blocks of a page, and what is wrong with its markers."""
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks: list[Block] = []
    problems: list[str] = []
    index = 0
    while index < len(lines):
        marker = MARKER.match(lines[index])
        index += 1
        if marker is None:
            continue
        where = f"{path.name}:{index}"
        name = marker["machine"]
        if name not in doc_machines.MACHINES:
            problems.append(f"{where}: no simulated machine {name!r} in doc_machines.MACHINES")
        fence = FENCE.match(lines[index]) if index < len(lines) else None
        if fence is None or fence["language"] not in LANGUAGES:
            problems.append(f"{where}: the marker must stand right before a ```console or ```pycon block")
            continue
        start = index + 1
        end = next((i for i in range(start, len(lines)) if lines[i].startswith("```")), None)
        if end is None:
            problems.append(f"{where}: the block is not closed")
            break
        steps = _steps(lines[start:end], fence["language"])
        if not steps:
            problems.append(f"{where}: the block must begin with a command ($ ...) or a statement (>>> ...)")
        else:
            blocks.append(Block(path, index + 1, name, fence["language"], steps, start, end))
        index = end + 1
    return blocks, problems


# Unmarked blocks may hold commands to type, but none that runs kelvo or imports it: a
# command whose words include kelvo (a path to it, python -m kelvo), or a statement
# naming kelvo or _kelvo.
_RUNS_KELVO = re.compile(r"^\$ (?:.*?[\s;&|(])?(?:\S*/)?kelvo(?=$|[\s;&|)<>])|^>>> .*\b_?kelvo\b")


def unmarked_outputs(path: Path) -> list[str]:
    """Blocks of a page that show what kelvo prints without a marker naming the machine."""
    lines = path.read_text(encoding="utf-8").splitlines()
    found = []
    inside, marked = False, False
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            if not inside:
                marked = number > 1 and MARKER.match(lines[number - 2]) is not None
            inside = not inside
        elif inside and not marked and _RUNS_KELVO.match(line):
            found.append(f"{path.name}:{number}: {line}")
    return found


# Runs in the interpreter of the simulated machine: each step of the block, in order.
DRIVER = r"""
import code, contextlib, io, json, os, subprocess, sys, sysconfig
language, steps = json.loads(STEPS)
outputs = []
if language == "console":
    os.makedirs("session", exist_ok=True)
    path = [sysconfig.get_path("scripts"), os.path.dirname(sys.executable), "/usr/bin", "/bin"]
    env = dict(os.environ, PATH=os.pathsep.join(path))
    for command in steps:
        done = subprocess.run(["sh", "-c", command], cwd="session", env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        outputs.append(done.stdout.decode("utf-8", "replace"))
else:
    interpreter = code.InteractiveInterpreter({"__name__": "__console__", "__builtins__": __builtins__})
    for statement in steps:
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            try:
                compiled = compile(statement + "\n", "<stdin>", "single")
            except SyntaxError:
                interpreter.showsyntaxerror("<stdin>")
            else:
                interpreter.runcode(compiled)
        outputs.append(out.getvalue())
print(json.dumps(outputs))
"""


def outputs(
    block: Block, workdir: Path, run: Callable[[Machine, str], subprocess.CompletedProcess[str]]
) -> list[list[str]]:
    """What each step of the block prints on its machine, line by line. run(machine, code)
    runs code on a simulated machine, as simulate.run does with a workdir."""
    machine = doc_machines.build(block.machine, workdir)
    steps = [step.code(block.language) for step in block.steps]
    code = f"STEPS = {json.dumps(json.dumps([block.language, steps]))}\n" + DRIVER
    done = run(machine, code)
    if done.returncode != 0:
        raise RuntimeError(f"{block.where()}: the machine {block.machine} failed:\n{done.stderr}")
    return [text.splitlines() for text in json.loads(done.stdout)]


def diff(block: Block, printed: list[list[str]]) -> str:
    """The block as shown against the block with what its commands print; empty when equal."""
    shown, real = block.text(), block.text(printed)
    if shown == real:
        return ""
    where = block.where()
    lines = difflib.unified_diff(shown, real, f"{where} (shown)", f"{where} (printed)", lineterm="")
    return "\n".join(lines)


def rewrite(path: Path, printed: dict[int, list[list[str]]]) -> bool:
    """Writes the outputs into the page's blocks (by the line of each block's fence);
    whether the page changed."""
    blocks, problems = parse(path)
    if problems:
        raise ValueError("\n".join(problems))
    text = path.read_text(encoding="utf-8")
    lines = text.splitlines()
    for block in reversed(blocks):
        if block.line in printed:
            lines[block.start : block.end] = block.text(printed[block.line])
    new = "\n".join(lines) + "\n"
    if new == text:
        return False
    path.write_text(new, encoding="utf-8")
    return True
