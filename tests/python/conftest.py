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


def write_large_source(path, megabytes):
    """A source of about `megabytes` MB: the standard library's modules
    repeated, one document each."""
    docs = [p.read_bytes().replace(SEPARATOR, b" ") for p in stdlib_sources()]
    target, size, out = megabytes << 20, 0, []
    while size < target:
        for d in docs:
            out.append(d)
            size += len(d) + 1
            if size >= target:
                break
    path.write_bytes(SEPARATOR.join(out))
    return path


@pytest.fixture(scope="session")
def large_source(tmp_path_factory):
    """A source of some 40 MB, for builds that must run for a while."""
    return write_large_source(tmp_path_factory.mktemp("large") / "large.src", 40)


@pytest.fixture
def quiet():
    """Builds without their progress lines, for the test's length."""
    import qvindexer

    qvindexer.verbose(0)
    yield
    qvindexer.verbose(1)
