#!/usr/bin/env python3
"""Writes kelvo/inventory.schema.json, the JSON Schema of ``kelvo --json``, from the inventory's
types in kelvo/inventory_types.py: each TypedDict an object with every key required and no other, a
Literal an enum, ``X | None`` X or null, ``list[X]`` an array; the words and bounds that the
types' ``Annotated`` metadata and docstrings give. tests/test_formats.py fails while the shipped
file is not what this writes.

usage: tools/schema.py [--check]

  --check  write nothing: print how the file differs and exit with 1 if it does
"""

from __future__ import annotations

import argparse
import difflib
import importlib.util
import inspect
import json
import sys
import types
import typing
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
SCHEMA_FILE = ROOT / "kelvo" / "inventory.schema.json"
TYPES_FILE = ROOT / "kelvo" / "inventory_types.py"

DIALECT = "https://json-schema.org/draft/2020-12/schema"
TITLE = "kelvo inventory"
# The width that "required" lists are wrapped to, and past which an array is one key a line.
WIDTH = 120

JSON_TYPES = {bool: "boolean", int: "integer", float: "number", str: "string"}


def definitions(kinds: types.ModuleType) -> list[tuple[str, Any, str | None]]:
    """What the schema defines once under "$defs" and refers to, in its order: the name, the
    type and, for a type that has no docstring, the words for it. A TypedDict missing here is
    defined after these, under its name in snake case."""
    return [
        ("tier", kinds.Tier, "A tier name; the order is ascending."),
        ("bytes", kinds.U64, None),
        ("facts", kinds.HwFacts, None),
        ("memory", kinds.Memory, None),
        ("cpu", kinds.Cpu, None),
        ("core_kind", kinds.CoreKind, None),
        ("adapter", kinds.Adapter, None),
        ("gpu_device", kinds.GpuDevice, None),
        ("gpu_library", kinds.GpuLibrary, None),
        ("rule_step", kinds.RuleStep, None),
        ("next_tier", kinds.NextTier, None),
        ("limits", kinds.Limits, None),
        ("adapter_access", kinds.AdapterAccess, None),
        ("effective", kinds.Effective, None),
        ("gpu", kinds.Gpu, None),
    ]


def snake_case(name: str) -> str:
    return "".join(f"_{c.lower()}" if c.isupper() else c for c in name).lstrip("_")


def summary(kind: type) -> str | None:
    """The first paragraph of a docstring, its lines joined."""
    doc = vars(kind).get("__doc__")  # its own: never dict's, which a TypedDict would inherit
    return " ".join(inspect.cleandoc(doc).split("\n\n")[0].split()) if doc else None


class _Walk:
    """Turns type hints into schema nodes, collecting the definitions they refer to."""

    def __init__(self, kinds: types.ModuleType) -> None:
        self.kinds = kinds
        self.named = definitions(kinds)
        self.used: dict[str, dict[str, Any]] = {}

    def split(self, hint: Any) -> tuple[Any, tuple[Any, ...]]:
        """A hint as the type it names (a definition, where it is one) and the metadata it adds."""
        if typing.get_origin(hint) is not typing.Annotated:
            return hint, ()
        for _, kind, _ in self.named:
            # Annotated[U64, "words"] is flattened to Annotated[int, <U64's metadata>, "words"].
            if typing.get_origin(kind) is typing.Annotated and hint.__origin__ == kind.__origin__:
                count = len(kind.__metadata__)
                if hint.__metadata__[:count] == kind.__metadata__:
                    return kind, hint.__metadata__[count:]
        return hint.__origin__, hint.__metadata__

    def node(self, hint: Any) -> dict[str, Any]:
        kind, metadata = self.split(hint)
        return self.with_metadata(self.reference(kind) or self.bare(kind), metadata)

    def reference(self, kind: Any) -> dict[str, Any] | None:
        """{"$ref": ...} where the type is a definition or a TypedDict (defined on first use)."""
        found = next((entry for entry in self.named if entry[1] == kind), None)
        if found is None and typing.is_typeddict(kind):
            found = (snake_case(kind.__name__), kind, None)
            self.named.append(found)
        if found is None:
            return None
        name, _, words = found
        if name not in self.used:
            self.used[name] = {}  # taken before its nodes are made, so that a cycle ends here
            self.used[name] = self.definition(kind, words)
        return {"$ref": f"#/$defs/{name}"}

    def definition(self, kind: Any, words: str | None) -> dict[str, Any]:
        if typing.is_typeddict(kind):
            return self.object_node(kind)
        if typing.get_origin(kind) is typing.Annotated:
            node = self.with_metadata(self.bare(kind.__origin__), kind.__metadata__)
        else:
            node = self.bare(kind)
        return {"description": words, **node} if words else node

    def object_node(self, kind: Any) -> dict[str, Any]:
        hints = typing.get_type_hints(kind, include_extras=True)
        node: dict[str, Any] = {"type": "object"}
        words = summary(kind)
        if words:
            node["description"] = words
        node["properties"] = {key: self.node(hint) for key, hint in hints.items()}
        node["required"] = list(hints)
        node["additionalProperties"] = False
        return node

    def bare(self, hint: Any) -> dict[str, Any]:
        """The schema of a type without metadata."""
        origin = typing.get_origin(hint)
        if origin is typing.Literal:
            return {"enum": list(typing.get_args(hint))}
        if origin is list:
            (item,) = typing.get_args(hint)
            return {"type": "array", "items": self.node(item)}
        if origin in (typing.Union, types.UnionType):
            (value,) = [arg for arg in typing.get_args(hint) if arg is not type(None)]
            node = self.node(value)
            if "$ref" in node:
                return {"anyOf": [node, {"type": "null"}]}
            if "enum" in node:
                return {**node, "enum": [*node["enum"], None]}
            return {**node, "type": [node["type"], "null"]}
        return {"type": JSON_TYPES[hint]}

    def with_metadata(self, node: dict[str, Any], metadata: tuple[Any, ...]) -> dict[str, Any]:
        """The node with the keywords of its Schema metadata, then its description (a str),
        which comes before the items of an array."""
        node = dict(node)
        for item in metadata:
            if isinstance(item, self.kinds.Schema):
                node.update({key: list(v) if isinstance(v, tuple) else v for key, v in item.keywords.items()})
        words = [item for item in metadata if isinstance(item, str)]
        if words:
            (text,) = words
            items = node.pop("items", None)
            node["description"] = text
            if items is not None:
                node["items"] = items
        return node


def schema_of(kinds: types.ModuleType) -> dict[str, Any]:
    """The JSON Schema of kinds.Inventory, kinds being a module of the inventory's types."""
    walk = _Walk(kinds)
    root = walk.object_node(kinds.Inventory)
    schema: dict[str, Any] = {"$schema": DIALECT, "title": TITLE}
    if "description" in root:
        schema["description"] = root.pop("description")
    schema.update(root)
    schema["$defs"] = {name: walk.used[name] for name, _, _ in walk.named if name in walk.used}
    return schema


# The layout: one key a line for the objects, the definitions with words, and the arrays and
# nullable objects among the properties that are longer than WIDTH; every other node on one line.


def _inline(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))


def _wrapped(key: str, words: list[str], indent: str) -> str:
    lead = f'{indent}"{key}": ['
    lines, line = [], lead
    for n, word in enumerate(words):
        piece = json.dumps(word) + (", " if n + 1 < len(words) else "]")
        if line != lead and len(line + piece.rstrip()) > WIDTH:
            lines.append(line.rstrip())
            line = " " * len(lead)
        line += piece
    return "\n".join([*lines, line])


def _block(node: dict[str, Any], depth: int, root: dict[str, Any]) -> str:
    indent = "  " * (depth + 1)
    entries = []
    for key, value in node.items():
        if key in ("properties", "$defs"):
            inner = "  " * (depth + 2)
            members = []
            for name, child in value.items():
                lead = f'{inner}"{name}": '
                members.append(lead + _member(child, lead, depth + 2, root, key == "$defs"))
            entries.append(f'{indent}"{key}": {{\n' + ",\n".join(members) + f"\n{indent}}}")
        elif key == "required":
            entries.append(_wrapped(key, value, indent))
        else:
            entries.append(f'{indent}"{key}": {_inline(value)}')
    return "{\n" + ",\n".join(entries) + "\n" + "  " * depth + "}"


def _member(node: dict[str, Any], lead: str, depth: int, root: dict[str, Any], definition: bool) -> str:
    """A property or a definition, after its key (lead)."""
    line = _inline(node)
    if (
        "properties" in node
        or (definition and "description" in node)
        or (_holds_values(node, root) and len(lead + line) > WIDTH)
    ):
        return _block(node, depth, root)
    return line


def _holds_values(node: dict[str, Any], root: dict[str, Any]) -> bool:
    """An array, or an object that may be null."""
    refs = [branch["$ref"] for branch in node.get("anyOf", []) if "$ref" in branch]
    return "items" in node or any("properties" in root["$defs"][ref.split("/")[-1]] for ref in refs)


def schema_text(kinds: types.ModuleType) -> str:
    """kelvo/inventory.schema.json as it must read."""
    schema = schema_of(kinds)
    return _block(schema, 0, schema) + "\n"


def work_tree_types() -> types.ModuleType:
    """kelvo/inventory_types.py of this work tree, loaded alone: the package's __init__ needs the native
    modules, which the sources lack."""
    found = importlib.util.spec_from_file_location("kelvo_work_tree_types", TYPES_FILE)
    assert found is not None
    assert found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules[found.name] = module  # where get_type_hints looks up the annotations' names
    found.loader.exec_module(module)
    return module


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="print how the file differs; write nothing")
    args = parser.parse_args()
    text = schema_text(work_tree_types())
    shipped = SCHEMA_FILE.read_text(encoding="utf-8")
    if args.check:
        diff = difflib.unified_diff(
            shipped.splitlines(keepends=True),
            text.splitlines(keepends=True),
            str(SCHEMA_FILE.relative_to(ROOT)),
            "written from kelvo/inventory_types.py",
        )
        sys.stdout.writelines(diff)
        return 1 if text != shipped else 0
    if text != shipped:
        SCHEMA_FILE.write_text(text, encoding="utf-8")
        print(f"{SCHEMA_FILE.relative_to(ROOT)}: rewritten")
    return 0


if __name__ == "__main__":
    sys.exit(main())
