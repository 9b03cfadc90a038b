"""``python -m kelvo``: the same as the ``kelvo`` command."""

import sys

from kelvo.cli import main

if __name__ == "__main__":
    sys.exit(main())
