import os
import sys
import sysconfig
import threading
from pathlib import Path

import pytest

SEPARATOR = b"\x02"
# The shared corpora sit beside the repository: ../shared/corpora.
CORPORA = Path(__file__).resolve().parents[2].parent / "shared" / "corpora"


# Real text comes from these two helpers only: the shared corpora, found
# from the source tree, and the standard library of the running interpreter.
def corpus_file(name, optional=False):
    """The file `name` of the shared corpora ("jargon.src", "utf8/manfr.src").
    When it is not there the asking test is skipped, or None is returned if
    `optional`."""
    path = CORPORA / name
    if path.is_file():
        return path
    if optional:
        return None
    pytest.skip(f"no {name} in the shared corpora")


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


def runs_beside(call, attempts=100):
    """Whether this thread runs Python code while another thread is inside
    `call`, called there up to `attempts` times until it is seen. Forced GIL
    switches are off meanwhile, so the other thread gives up the GIL only
    where `call` releases it: seeing the call still in progress proves that
    it does, however loaded the machine, and a call that keeps the GIL is
    never seen in progress."""
    inside, seen, stopped, errors = [False], threading.Event(), threading.Event(), []

    def caller():
        try:
            for _ in range(attempts):
                if seen.is_set():
                    break
                inside[0] = True
                call()
                inside[0] = False
        except BaseException as e:  # raised again below
            errors.append(e)
        finally:
            inside[0] = False
            stopped.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        other = threading.Thread(target=caller)
        other.start()
        while not stopped.wait(0.0005):
            if inside[0]:
                seen.set()
        other.join()
    finally:
        sys.setswitchinterval(interval)
    if errors:
        raise errors[0]
    return seen.is_set()
