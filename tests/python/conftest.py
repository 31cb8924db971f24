import os
import sysconfig
from pathlib import Path

import pytest

SEPARATOR = b"\x02"


def stdlib_sources(limit=None):
    """The Python standard library's own .py files, in sorted order."""
    root = Path(sysconfig.get_paths()["stdlib"])
    files = sorted(p for p in root.glob("*.py") if p.is_file())
    return files[:limit] if limit else files


@pytest.fixture
def stdlib_source(tmp_path):
    """A source file of real text: one stdlib module, one document."""
    docs = [p.read_bytes().replace(SEPARATOR, b" ") for p in stdlib_sources(40)]
    path = tmp_path / "stdlib.src"
    path.write_bytes(SEPARATOR.join(docs))
    return path, docs


@pytest.fixture
def build_dir():
    """The CMake build with the command executables, when it exists."""
    d = os.environ.get("QV_BUILD_DIR")
    if not d or not Path(d, "qv_passes").exists():
        pytest.skip("no native build directory")
    return Path(d)
