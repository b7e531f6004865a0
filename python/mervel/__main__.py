"""``python -m mervel``: runs the ``mervel`` command line in-process, named "mervel" in its messages."""

import sys

from _mervel import run_cli


def main() -> int:
    return run_cli(["mervel", *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
