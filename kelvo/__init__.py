"""Command line for the ``_kelvo`` hardware classification module.

``kelvo`` prints the machine's tier with its reason and the facts behind it;
``kelvo --json`` prints the same as one JSON object.
"""

from kelvo.cli import HwFacts, main

__all__ = ["HwFacts", "main"]
