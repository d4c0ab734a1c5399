"""scripts/check-includes on a small tree of its own: the codec library's
folders include no header that reaches files, descriptors, sockets or the
standard streams, but for the one line of diagnostics."""
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

LAYERS = """# Architecture

## Layers

- `src/base/` (halvo_codec): results, the diagnostic lines.
- `src/bson/` (halvo_codec): the BSON value tree.
- `src/io/` (halvo_core): descriptors.
"""


def check(tmp_path, path, line):
    """Runs the check on a tree of three folders, with `line` in the file `path`."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "check-includes", tmp_path / "scripts")
    (tmp_path / "docs").mkdir()
    (tmp_path / "docs" / "architecture.md").write_text(LAYERS)
    for folder in ("base", "bson", "io"):
        (tmp_path / "src" / folder).mkdir(parents=True)
    (tmp_path / "src" / "CMakeLists.txt").write_text("set(HALVO_CODEC_FOLDERS base bson)\n")
    (tmp_path / "src" / "base" / "diag.cpp").write_text("#include <unistd.h>\n#include <sys/uio.h>\n")
    (tmp_path / "src" / "bson" / "reader.hpp").write_text("#pragma once\n#include <string>\n")
    target = tmp_path / path
    target.write_text((target.read_text() if target.exists() else "") + "#include <cstdint>\n" + line + "\n")
    return subprocess.run([sys.executable, str(tmp_path / "scripts" / "check-includes")],
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("path, line", [
    ("src/bson/reader.cpp", "#include <cstdio>"),
    ("src/bson/reader.hpp", "#include <iostream>"),
    ("src/base/quote.cpp", "#  include <stdio.h>"),
    ("src/base/blob.cpp", "#include <sys/socket.h>"),
    ("src/bson/file.cpp", "#include <fstream>"),
    ("src/base/diag.hpp", "#include <unistd.h>"),
])
def test_a_codec_folder_refuses_a_header_of_io(tmp_path, path, line):
    run = check(tmp_path, path, line)
    header = line.split("<")[1].rstrip(">")
    assert run.returncode == 1, run.stdout
    assert f"{path}:" in run.stderr and f"<{header}>" in run.stderr, run.stderr


@pytest.mark.parametrize("path, line", [
    ("src/io/fd.cpp", "#include <unistd.h>"),  # the core does the I/O
    ("src/bson/reader.cpp", "#include <charconv>"),
    ("src/base/diag.cpp", "#include <cerrno>"),  # the diagnostic line writes to standard error
])
def test_the_rest_is_let_through(tmp_path, path, line):
    run = check(tmp_path, path, line)
    assert run.returncode == 0, run.stderr
