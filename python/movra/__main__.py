"""python3 -m movra list [--sha512] [--all] DIR: the listing in the sum format, the bytes
movra list --format=sum writes (what sha256sum -c reads, paths relative to DIR)."""

from __future__ import annotations

import argparse
import os
import sys
from typing import BinaryIO, List, Optional

from . import Error, list_tree

EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


def sum_line(digest: str, path: bytes) -> bytes:
    """One line as sha256sum writes it: a name holding a backslash, newline or carriage return
    is escaped, and the line then begins with a backslash."""
    if any(c in path for c in b"\\\n\r"):
        escaped = path.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r")
        return b"\\" + digest.encode("ascii") + b"  " + escaped + b"\n"
    return digest.encode("ascii") + b"  " + path + b"\n"


def list_command(directory: str, algorithm: str, every: bool, out: BinaryIO) -> int:
    status = EXIT_OK

    def warn(path: str, _err: int, text: str) -> None:
        nonlocal status
        status = EXIT_FAILED
        sys.stderr.buffer.write(b"movra: " + os.fsencode(path) + b": " + text.encode() + b"\n")

    try:
        for r in list_tree(directory, algorithm=algorithm, all=every, on_warning=warn):
            if r.digest is not None:
                out.write(sum_line(r.digest, os.fsencode(r.path)))
        out.flush()
    except Error as e:
        sys.stderr.write(f"movra: cannot list '{e.filename}': {e.strerror}\n")
        return EXIT_FAILED
    except OSError as e:  # the output
        sys.stderr.write(f"movra: standard output: {e.strerror}\n")
        return EXIT_FAILED
    return status


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m movra", description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("list", help="list the executables under DIR in the sum format")
    listing.add_argument("--sha512", action="store_true", help="SHA-512 instead of SHA-256")
    listing.add_argument("--all", action="store_true", help="every regular file, not only executables")
    listing.add_argument("dir", metavar="DIR")
    args = parser.parse_args(argv)
    return list_command(args.dir, "sha512" if args.sha512 else "sha256", args.all, sys.stdout.buffer)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
