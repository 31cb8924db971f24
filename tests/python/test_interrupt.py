"""Stopping a build: Ctrl-C in a child process, and a progress callback
that raises. Either way the build ends soon, removes every file it made for
its collection, leaves other collections alone, and the process can build
again."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import qvindexer
from test_cli import run_cli


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


@pytest.fixture
def neighbour(tmp_path, stdlib_source):
    """A directory that already holds another collection, and its files."""
    out = tmp_path / "out"
    qvindexer.makeindex(stdlib_source[0], out, "other")
    return out, snapshot(out)


def snapshot(directory):
    return {p.name: p.read_bytes() for p in directory.iterdir()}


CHILD = textwrap.dedent("""
    import sys, time
    import qvindexer
    source, out, small = sys.argv[1:]
    qvindexer.verbose(0)
    seen = []
    def progress(done, total):
        if not seen:
            print("started", flush=True)
        seen.append(done)
    try:
        qvindexer.makeindex(source, out, "big", stem=1, progress=progress)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), seen[-1], flush=True)
    qvindexer.makeindex(small, out, "again")
    print("again", len(qvindexer.Collection(out, "again")))
""")


def test_ctrl_c_stops_a_build_and_removes_its_files(tmp_path, large_source, neighbour,
                                                    stdlib_source):
    out, before = neighbour
    child = subprocess.Popen([sys.executable, "-c", CHILD, large_source, out, stdlib_source[0]],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.2)  # well inside the first driver run
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
    lines = stdout.splitlines()
    assert lines[0].startswith("interrupted"), (stdout, stderr)
    _, stopped_at, last_done = lines[0].split()
    assert float(stopped_at) - sent < 1.0
    assert int(last_done) < large_source.stat().st_size
    assert lines[1] == f"again {len(stdlib_source[1])}"
    after = snapshot(out)
    assert not [n for n in after if n.startswith("big.")]
    assert {n: b for n, b in after.items() if n.startswith("other.")} == before
    assert child.returncode == 0


def test_ctrl_c_on_the_command_line(tmp_path, large_source):
    folder = tmp_path / "tree"
    folder.mkdir()
    for i, doc in enumerate(large_source.read_bytes().split(qvindexer.SEPARATOR.encode())):
        (folder / f"{i:05d}.py").write_bytes(doc)
    for args in (["build", large_source, tmp_path / "plain", "p"],
                 ["build", "--from-dir", folder, tmp_path / "fromdir", "f"]):
        child = subprocess.Popen([sys.executable, "-m", "qvindexer", *map(str, args)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Once the collection's directory is there, the build is under way.
        deadline = time.monotonic() + 30
        while not os.path.exists(args[-2]) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        child.send_signal(signal.SIGINT)
        stdout, stderr = child.communicate(timeout=60)
        assert (child.returncode, stderr) == (130, "qvindexer: interrupted\n")
        # The directory that the command made is gone with the files.
        assert not os.path.exists(args[-2])


class Stop(Exception):
    pass


@pytest.mark.parametrize("stop_at", ["first", "middle", "end"])
def test_a_raising_callback_stops_the_build(neighbour, stdlib_source, large_source, stop_at):
    out, before = neighbour
    calls = []

    def progress(done, total):
        calls.append(done)
        if (stop_at == "first"
                or (stop_at == "middle" and done > total // 2)
                or (stop_at == "end" and done == total)):
            raise Stop(done)

    with pytest.raises(Stop):
        qvindexer.makeindex(large_source, out, "big", progress=progress)
    total = large_source.stat().st_size
    assert (calls[-1] == total) == (stop_at == "end")
    assert snapshot(out) == before
    # The next build in this process runs as if nothing had happened.
    qvindexer.makeindex(stdlib_source[0], out, "big", stem=1)
    assert [d for _, d in qvindexer.Collection(out, "big")] == stdlib_source[1]


def test_a_stopped_build_removes_the_directory_it_made(tmp_path, stdlib_source):
    def progress(done, total):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        qvindexer.makeindex(stdlib_source[0], tmp_path / "new", "c", progress=progress)
    assert os.listdir(tmp_path) == ["stdlib.src"]
