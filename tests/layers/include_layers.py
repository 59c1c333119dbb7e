#!/usr/bin/env python3
"""Fails on any #include in src/ that points up a layer.

The layers, bottom to top, are the table below: one folder of src/ each, so
that the folder order is the layer order. A file may include files of its
own folder or of any folder beneath it, never one above. A file in a folder
that has no row is a fault too: a new folder gets its place in the table
before it gets code. The platform's backends (linux/, virtual/) lie below
its boundary: only files of src/platform/ include them.

Usage: include_layers.py [SRC_DIR]        check a tree (default: ../../src)
       include_layers.py --self-test      check the check on a small tree
Prints one line per fault, "src/FILE:LINE: includes src/TARGET: LAYER ->
LAYER (up)", and exits 1 when there is any.
"""
import fnmatch
import os
import re
import sys
import tempfile

# Bottom to top.
LAYERS = [
    "ondisk",    # byte order, on-disk layouts (standard library only)
    "platform",  # the boundary to hardware and kernel, and its backends
    "base",      # shared records, errors, debug, helpers, settings, progress sink
    "discovery",
    "drive",
    "cpld",      # the CPLD's port map
    "bays",      # a bay's power and the power-up and power-down of all drives
    "panel",
    "bootsect",  # a partition's boot sector and its parameter block
    "stream",    # the stream engine and the progress counters
    "cache",     # the master read cache the FAT and NTFS copies share
    "fat",
    "ntfs",
    "partition",
    "clone",
    "screens",
    "entry",     # the entry function and the screen loop
]

# The backends sit below the boundary: only the platform's own files include
# them, so that no code above it knows which backend runs.
PRIVATE = [("platform/linux/*", "platform/"), ("platform/virtual/*", "platform/")]

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def layer_of(rel):
    """(index, name) of the layer a path relative to src/ belongs to, or None."""
    folder = rel.split(os.sep, 1)[0] if os.sep in rel else None
    return (LAYERS.index(folder), folder) if folder in LAYERS else None


def resolve(src_dir, including, quote, target):
    """The file an include names, relative to src/ (it may start with ".."
    when it lies outside), or None when it names no file of the tree: a
    standard or system header."""
    candidates = [os.path.join(os.path.dirname(including), target)] if quote == '"' else []
    candidates.append(target)
    for candidate in candidates:
        rel = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(src_dir, rel)):
            return rel
    return None


def source_files(src_dir):
    for root, dirs, files in os.walk(src_dir):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(root, name), src_dir)


def check(src_dir):
    """Every fault of the tree under src_dir, as printable lines."""
    faults = []
    for rel in source_files(src_dir):
        own = layer_of(rel)
        if own is None:
            faults.append(f"src/{rel}: belongs to no layer (give its folder a row in the table of "
                          f"{os.path.basename(__file__)})")
            continue
        with open(os.path.join(src_dir, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                target = m and resolve(src_dir, rel, m.group(1), m.group(2))
                if not target:
                    continue
                where = f"src/{rel}:{number}: includes {m.group(2)}"
                theirs = None if target.startswith("..") else layer_of(target)
                if target.startswith(".."):
                    faults.append(f"{where}: {own[1]} -> outside src/ (up)")
                elif theirs is None:
                    faults.append(f"{where}: src/{target} belongs to no layer")
                elif theirs[0] > own[0]:
                    faults.append(f"{where}: {own[1]} -> {theirs[1]} (up)")
                elif any(fnmatch.fnmatchcase(target, p) and not rel.startswith(inside) for p, inside in PRIVATE):
                    faults.append(f"{where}: a backend, below the platform boundary")
    return faults


def self_test():
    """The check on a tree with known faults: it must name exactly those."""
    tree = {
        "ondisk/layout.h": '#include <cstdint>\n',
        "base/records.h": '#include "ondisk/layout.h"\n',
        # Upward, in each spelling an include can take.
        "base/helpers.cpp": '#include "entry/entry.h"\n#include <panel/lcd.h>\n',
        "drive/sector.cpp": '#include "../panel/lcd.h"\n  #  include "sector.h"\n',
        "drive/sector.h": '#include "bootsect/bootsect.h"\n',
        # The backends: the boundary's own files only.
        "platform/platform.cpp": '#include "platform/virtual/unit.h"\n',
        "platform/platform.h": '\n',
        "platform/virtual/unit.h": '#include "platform/platform.h"\n',
        "discovery/select.cpp": '#include "platform/platform.h"\n#include "platform/virtual/unit.h"\n',
        # Downward and sideways.
        "panel/lcd.h": '#include "drive/sector.h"\n#include "base/records.h"\n',
        "bootsect/bootsect.h": '#include "base/records.h"\n',
        "bootsect/bootsect.cpp": '#include "partition/table.h"\n',
        "partition/table.h": '#include "bootsect/bootsect.h"\n#include "stream/stream.h"\n',
        "stream/stream.h": '#include "fat/fat.h"\n',
        "fat/fat.h": '#include "stream/stream.h"\n',
        "entry/entry.h": '#include "screens/screens.h"\n#include "nowhere/missing.h"\n',
        "screens/screens.h": '#include "base/records.h"\n',
        "extra/odd.h": '\n',
    }
    expected = [
        "src/base/helpers.cpp:1: includes entry/entry.h: base -> entry (up)",
        "src/base/helpers.cpp:2: includes panel/lcd.h: base -> panel (up)",
        "src/bootsect/bootsect.cpp:1: includes partition/table.h: bootsect -> partition (up)",
        "src/discovery/select.cpp:2: includes platform/virtual/unit.h: a backend, below the platform boundary",
        "src/drive/sector.cpp:1: includes ../panel/lcd.h: drive -> panel (up)",
        "src/drive/sector.h:1: includes bootsect/bootsect.h: drive -> bootsect (up)",
        "src/extra/odd.h: belongs to no layer",
        "src/stream/stream.h:1: includes fat/fat.h: stream -> fat (up)",
    ]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(text)
        got = [fault.split(" (give its folder")[0] for fault in check(root)]
    if got == expected:
        print("self-test: the check names exactly the upward includes of its test tree")
        return 0
    print("self-test FAILED\nexpected:\n  " + "\n  ".join(expected) + "\ngot:\n  " + "\n  ".join(got))
    return 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    here = os.path.dirname(os.path.abspath(__file__))
    src_dir = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(here, "..", "..", "src"))
    if not os.path.isdir(src_dir):
        print(f"{src_dir}: no such directory", file=sys.stderr)
        return 2
    faults = check(src_dir)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layer order, bottom to top: "
              + " < ".join(LAYERS))
        return 1
    print("every include in src/ points to its own layer or lower: " + " < ".join(LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
