"""``kelvo --schema``: the JSON Schema (draft 2020-12) of what ``kelvo --json`` prints, as
shipped in the package, and the keys it names, object by object (``kelvo --help`` lists them)."""

from __future__ import annotations

import json
from importlib import resources
from typing import Any

__all__ = ["SCHEMA_FILE", "json_keys", "schema", "schema_text"]

SCHEMA_FILE = "inventory.schema.json"


def schema_text() -> str:
    """The JSON Schema (draft 2020-12) of what ``kelvo --json`` prints, as shipped in the package."""
    return resources.files("kelvo").joinpath(SCHEMA_FILE).read_text(encoding="utf-8")


def schema() -> dict[str, Any]:
    """``schema_text()`` parsed."""
    parsed: dict[str, Any] = json.loads(schema_text())
    return parsed


def json_keys() -> list[tuple[str, list[str]]]:
    """Every object of the schema with its keys in order, by its path in the JSON (a list's
    items as "[]"): ``("", ["tier", "reason", ...])``, ``("facts", [...])``, ``("adapters[]", [...])``."""
    root = schema()
    return _object_keys(root, root, "")


def _object_keys(node: dict[str, Any], root: dict[str, Any], path: str) -> list[tuple[str, list[str]]]:
    found: list[tuple[str, list[str]]] = []
    for branch in _branches(node, root):
        if "properties" in branch:
            found.append((path, list(branch["properties"])))
            for key, child in branch["properties"].items():
                found += _object_keys(child, root, f"{path}.{key}" if path else key)
        elif "items" in branch:
            found += _object_keys(branch["items"], root, path + "[]")
    return found


def _branches(node: dict[str, Any], root: dict[str, Any]) -> list[dict[str, Any]]:
    """The node with its reference followed, or each alternative of its anyOf."""
    if "$ref" in node:
        target = root
        for part in node["$ref"].removeprefix("#/").split("/"):
            target = target[part]
        return _branches(target, root)
    if "anyOf" in node:
        return [branch for alternative in node["anyOf"] for branch in _branches(alternative, root)]
    return [node]
