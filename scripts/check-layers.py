#!/usr/bin/env python3
"""Checks every #include in the library against the layer order, and the host side's includes
of the library. Exits non-zero on an include that points to a higher layer.

Layers, bottom first; a file may include files of its own layer and of the layers below it.
Within the base layer, lib/ is below the other base folders."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIB = ROOT / "libbrivant-vt"

# folder -> rank
RANK = {
    "lib": 0,
    "datastruct": 1, "os": 1, "simd": 1, "unicode": 1,
    "page": 2,
    "kitty": 3,
    "screen": 4,
    "kitty_exec": 5,
    "parser": 6,
    "handler": 7,
    "format": 8, "search": 8, "snapshot": 8, "input": 8, "render": 8,
    "c": 9,
}
# Headers the parser must never reach, even though their layer is below it: the parser
# carries value types to its handler and knows nothing of screens.
PARSER_FORBIDDEN = {
    "screen/Screen.h", "screen/Terminal.h", "screen/Selection.h",
    "screen/SelectionGesture.h", "screen/Tabstops.h",
}
# What the host side may include of the library.
HOST_ALLOWED = {"brivant/vt.h"}
HOST_UNICODE = {"unicode/grapheme.h", "unicode/props.h", "lib/utf8.h"}
HOST_DIRS = {"VeskNative": set(), "TerminalCore": {"lib/utf8.h"}, "platform": set(),
             "VeskSessionHost": HOST_UNICODE}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.M)
SOURCES = ("*.h", "*.cpp", "*.inc", "*.c")


def files(base):
    for pattern in SOURCES:
        yield from base.rglob(pattern)


def main():
    errors = []
    for path in files(LIB):
        rel = path.relative_to(LIB)
        top = rel.parts[0]
        if top == "include" or len(rel.parts) == 1:
            continue
        if top not in RANK:
            errors.append(f"{rel}: folder {top}/ has no layer")
            continue
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            first = inc.split("/")[0]
            if first not in RANK:
                continue
            if RANK[first] > RANK[top]:
                errors.append(f"libbrivant-vt/{rel}: includes {inc} from a higher layer")
            if top == "parser" and inc in PARSER_FORBIDDEN:
                errors.append(f"libbrivant-vt/{rel}: the parser includes {inc}")
    for folder, extra in HOST_DIRS.items():
        for path in files(ROOT / folder):
            for inc in INCLUDE.findall(path.read_text(errors="replace")):
                first = inc.split("/")[0]
                if first in RANK and inc not in HOST_ALLOWED | extra:
                    errors.append(f"{path.relative_to(ROOT)}: includes library internal {inc}")
    for e in sorted(errors):
        print(e)
    if errors:
        print(f"{len(errors)} include(s) break the layer order", file=sys.stderr)
        return 1
    print("Every include follows the layer order.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
