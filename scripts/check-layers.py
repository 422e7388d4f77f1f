#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it may not use.

The layers and who may include whom are described in docs/architecture.md. Tests and
benchmarks compose devices and may include any layer; the programs' start-up files are the
one place where the drivers and the service are put together.
"""
import pathlib
import re
import subprocess
import sys

root = pathlib.Path(__file__).resolve().parent.parent

# Each layer and the layers its files may include (its own included).
MAY_INCLUDE = {
    "platform": {"platform"},
    "wpd": {"platform", "wpd"},
    "wpd/driver": {"platform", "wpd", "wpd/driver"},
    "wpd/service": {"platform", "wpd", "wpd/driver", "wpd/service"},
    "drivers": {"platform", "wpd", "wpd/driver", "drivers"},
    "fileutils": {"platform", "fileutils"},
    "devicelib": {"platform", "wpd", "fileutils", "devicelib"},
    "console": {"platform", "wpd", "console"},
    "copywindow": {"platform", "wpd", "fileutils", "devicelib", "copywindow"},
}

# The programs' start-up: they hand the standard device sources to the service.
COMPOSITION_ROOTS = {
    "console/Tolvern.cpp",
    "copywindow/Ferrant.cpp",
    "copywindow/FerrantScreenshot.cpp",
}
ROOT_ALSO = {"drivers", "wpd/service"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path):
    best = None
    for layer in MAY_INCLUDE:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def main():
    files = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=root, check=True, capture_output=True,
                           text=True).stdout.split()
    faults = []
    for name in files:
        if "/tests/" in name or name.startswith(("tests/", "bench/", "tools/")):
            continue
        layer = layer_of(name)
        if layer is None:
            faults.append(f"{name}: in no layer; add its folder to scripts/check-layers.py")
            continue
        allowed = MAY_INCLUDE[layer] | (ROOT_ALSO if name in COMPOSITION_ROOTS else set())
        text = (root / name).read_text(encoding="utf-8", errors="replace")
        for included in INCLUDE.findall(text):
            target = layer_of(included)
            if target is not None and target not in allowed:
                faults.append(f"{name}: includes {included} ({target}), which {layer} may not use")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
