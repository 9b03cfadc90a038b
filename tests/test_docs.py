"""The documentation stays true: every output that README.md and docs/*.md show is
what kelvo prints, today, on the simulated machine that the block's marker names
(simulation/doc_machines.py), and every link between the pages leads somewhere."""

import re
from pathlib import Path

import doc_machines
import doc_outputs
import pytest

ROOT = doc_outputs.ROOT
PAGES = doc_outputs.documents()
BLOCKS = [block for page in PAGES for block in doc_outputs.parse(page)[0]]


@pytest.mark.parametrize("block", BLOCKS, ids=[f"{b.where()}-{b.machine}" for b in BLOCKS])
def test_each_shown_output_is_what_kelvo_prints_there(machine_run, tmp_path, block):
    printed = doc_outputs.outputs(block, tmp_path, machine_run.run)
    change = doc_outputs.diff(block, printed)
    if change:
        pytest.fail(
            f"the block shows what kelvo does not print:\n{change}\n\n{doc_outputs.HINT}", pytrace=False
        )


def test_markers_name_machines_and_stand_before_blocks():
    problems = [problem for page in PAGES for problem in doc_outputs.parse(page)[1]]
    assert not problems, "\n".join(problems)
    # A machine that no block shows is a registry entry nothing holds true.
    assert sorted({block.machine for block in BLOCKS}) == sorted(doc_machines.MACHINES)


def test_every_output_of_kelvo_names_its_machine():
    unmarked = [line for page in PAGES for line in doc_outputs.unmarked_outputs(page)]
    assert not unmarked, (
        "blocks that run kelvo without a marker (<!-- output: MACHINE --> on the line before the "
        "block; MACHINE one of simulation/doc_machines.py):\n" + "\n".join(unmarked)
    )


# The parser's rules, on small pages: each a page and what parse makes of it.
PARSED = [
    (
        "commands_and_continuation_lines",
        "<!-- output: wsl2 -->\n```console\n$ kelvo --json > x\n$ python3 -c 'a\n> b'\nvalid\n```\n",
        [(["$ kelvo --json > x"], []), (["$ python3 -c 'a", "> b'"], ["valid"])],
        [],
    ),
    (
        "statements_with_outputs",
        "<!-- output: wsl2 -->\n```pycon\n>>> for x in y:\n...     f(x)\n...\n1\n>>> g()\n'a'\n```\n",
        [([">>> for x in y:", "...     f(x)", "..."], ["1"]), ([">>> g()"], ["'a'"])],
        [],
    ),
    ("unknown_machine", "<!-- output: mainframe -->\n```console\n$ kelvo\n```\n", None, ["mainframe"]),
    ("marker_without_block", "<!-- output: wsl2 -->\n\n```console\n$ kelvo\n```\n", None, ["right before"]),
    ("output_before_command", "<!-- output: wsl2 -->\n```console\nUser\n```\n", None, ["begin with"]),
    ("unclosed_block", "<!-- output: wsl2 -->\n```console\n$ kelvo\n", None, ["not closed"]),
]


@pytest.mark.parametrize("name, page, steps, problems", PARSED, ids=[case[0] for case in PARSED])
def test_parse(tmp_path, name, page, steps, problems):
    path = tmp_path / "page.md"
    path.write_text(page)
    blocks, found = doc_outputs.parse(path)
    assert len(found) == len(problems), found
    assert all(p in f for p, f in zip(problems, found, strict=True)), found
    if steps is not None:
        (block,) = blocks
        assert [(step.source, step.shown) for step in block.steps] == steps


def test_rewrite_replaces_the_outputs_and_nothing_else(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(
        "# Title\n\n<!-- output: wsl2 -->\n```console\n$ kelvo\nold\nlines\n$ kelvo --version\n```\n\n"
        "```console\n$ pip install .\n```\n"
    )
    (block,) = doc_outputs.parse(page)[0]
    assert doc_outputs.diff(block, [["new"], ["kelvo 9"]])
    assert not doc_outputs.diff(block, [["old", "lines"], []])
    assert doc_outputs.rewrite(page, {block.line: [["new"], ["kelvo 9"]]})
    assert page.read_text() == (
        "# Title\n\n<!-- output: wsl2 -->\n```console\n$ kelvo\nnew\n$ kelvo --version\nkelvo 9\n```\n\n"
        "```console\n$ pip install .\n```\n"
    )
    assert doc_outputs.unmarked_outputs(page) == []
    page.write_text("```console\n$ pip install .\n$ kelvo --json\n```\n")
    assert doc_outputs.unmarked_outputs(page) == ["page.md:3: $ kelvo --json"]


LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)")


def _anchors(path: Path) -> set[str]:
    """The anchors of a page's headings, as GitHub makes them."""
    anchors = set()
    inside = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            inside = not inside
        elif not inside and line.startswith("#"):
            title = line.lstrip("#").strip().lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def _links(path: Path) -> list[str]:
    links, inside = [], False
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            inside = not inside
        elif not inside:
            links += LINK.findall(line)
    return links


def test_links_between_the_pages_lead_somewhere():
    pages = [*PAGES, ROOT / "CONTRIBUTING.md", ROOT / "benchmarks" / "README.md"]
    broken = []
    for page in pages:
        for link in _links(page):
            if re.match(r"[a-z]+:", link):
                continue  # another site
            target, _, anchor = link.partition("#")
            path = (page.parent / target).resolve() if target else page
            if not path.exists():
                broken.append(f"{page.relative_to(ROOT)}: {link}: no such file")
            elif anchor and path.suffix == ".md" and anchor not in _anchors(path):
                broken.append(f"{page.relative_to(ROOT)}: {link}: no such heading")
    assert not broken, "\n".join(broken)
    linked = {(ROOT / link.partition("#")[0]).resolve() for link in _links(ROOT / "README.md")}
    assert [page.name for page in PAGES[1:] if page not in linked] == [], "pages the README does not link"
