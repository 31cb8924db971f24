"""Rebuilds that never lose the working collection: a rebuild killed at any
step, stopped by Ctrl-C or by a full disk leaves the old collection whole;
readers that open during rebuilds get the old or the new one, never a
mixture; two builds of one name cannot run at once."""
import errno
import hashlib
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import qvindexer
from conftest import SEPARATOR, stdlib_sources

pytestmark = pytest.mark.usefixtures("quiet")

# What a reader asks of a collection; the same code runs in the readers'
# processes, so that their answers compare with the parent's.
DIGEST = textwrap.dedent("""
    import hashlib
    def digest(c):
        h = hashlib.sha256()
        for n, text in c:
            h.update(b"%d:" % n + text)
        for word in ("import", "return", "self", "value", "zzzz"):
            h.update(repr(c.postings(word)).encode())
        h.update(repr(c.search("return the value of self", 10)).encode())
        h.update(repr(list(c.boolean("import AND (self OR NOT return)"))).encode())
        return h.hexdigest()
""")
exec(DIGEST)

# The steps of a build, as its progress lines name them.
STEPS = ("qv_passes -f alice -2 -m 32", "qv_perf_hash_build", "qv_compression_dict",
         "qv_passes -f alice -2 -c 3", "qv_weights_build", "qv_invf_dict", "qvstat")


def write_source(path, files):
    path.write_bytes(SEPARATOR.join(p.read_bytes().replace(SEPARATOR, b" ") for p in files))
    return path


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Two different sources of real text, A (the old collection's) and B
    (the new one's), of about a megabyte each."""
    d = tmp_path_factory.mktemp("sources")
    files, a, b, size = stdlib_sources(), [], [], 0
    for p in files:
        (a if len(a) <= len(b) else b).append(p)
        size += p.stat().st_size
        if size > 2_500_000:
            break
    return write_source(d / "a.src", a), write_source(d / "b.src", b)


@pytest.fixture(scope="module")
def truth(sources, tmp_path_factory):
    """The answers of a collection built from A and of one built from B,
    and the files a built collection consists of."""
    qvindexer.verbose(0)
    d = tmp_path_factory.mktemp("truth")
    qvindexer.makeindex(sources[0], d / "a", "c", stem=1)
    qvindexer.makeindex(sources[1], d / "b", "c", stem=1)
    files = sorted(os.listdir(d / "a"))
    assert files == sorted(os.listdir(d / "b"))
    return (digest(qvindexer.Collection(d / "a", "c")), digest(qvindexer.Collection(d / "b", "c")),
            files)


def answers_of(out):
    return digest(qvindexer.Collection(out, "c"))


# A rebuild from B in a child process that says when it starts and prints
# the build's progress lines, whose last one tells the step it is in.
REBUILD = textwrap.dedent("""
    import sys, qvindexer
    source, out = sys.argv[1:]
    qvindexer.verbose(1)
    print("ready", flush=True)
    qvindexer.makeindex(source, out, "c", stem=1)
""")


def start_rebuild(source, out):
    child = subprocess.Popen([sys.executable, "-c", REBUILD, str(source), str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n"
    return child


def step_reached(stderr):
    reached = None
    for line in stderr.splitlines():
        for step in STEPS:
            if line.startswith(step):
                reached = step
    return reached


def kill_by_time(source, out, delay):
    child = start_rebuild(source, out)
    time.sleep(delay)
    child.kill()
    _, stderr = child.communicate()
    return step_reached(stderr)


def kill_at_step(source, out, step, delay):
    """Kills the rebuild `delay` seconds after it prints the line of `step`."""
    child = start_rebuild(source, out)
    line = ""
    for line in child.stderr:
        if line.startswith(step):
            time.sleep(delay)
            break
    child.kill()
    rest = child.communicate()[1]
    return step_reached(line + rest)


def test_a_killed_rebuild_leaves_the_old_collection(tmp_path, sources, truth):
    old, new, collection_files = truth
    out = tmp_path / "out"
    qvindexer.makeindex(sources[0], out, "c", stem=1)
    child = start_rebuild(sources[1], out)
    began = time.monotonic()
    child.communicate()
    duration = time.monotonic() - began
    qvindexer.makeindex(sources[0], out, "c", stem=1)

    points = [("time", (i + 0.5) / 40 * duration) for i in range(40)]
    points += [(step, delay) for step in STEPS for delay in (0.0, 0.003)]
    reached, outcomes = set(), {"old": 0, "new": 0}
    for kind, delay in points:
        if kind == "time":
            step = kill_by_time(sources[1], out, delay)
        else:
            # Killed once the step has begun (it may have gone on to the
            # next by the time the signal lands).
            step = kill_at_step(sources[1], out, kind, delay)
            reached.add(kind)
        reached.add(step)
        found = answers_of(out)
        assert found in (old, new), f"killed in {step} after {delay:.3f} s: a mixture"
        # The switch comes after the last step: a kill before it leaves
        # the old collection.
        if step != STEPS[-1]:
            assert found == old, f"killed in {step} after {delay:.3f} s"
        outcomes["old" if found == old else "new"] += 1
        # The next build clears what the killed one left.
        qvindexer.makeindex(sources[0], out, "c", stem=1)
        assert sorted(os.listdir(out)) == collection_files, f"after a kill in {step}"
        assert answers_of(out) == old
    assert len(points) >= 50
    assert reached >= set(STEPS), f"no kill landed in {set(STEPS) - reached}"
    assert outcomes["old"] > 0


def test_ctrl_c_during_a_rebuild_leaves_the_old_collection(tmp_path, sources, truth):
    old, _, collection_files = truth
    out = tmp_path / "out"
    qvindexer.makeindex(sources[0], out, "c", stem=1)
    child = start_rebuild(sources[1], out)
    for line in child.stderr:
        if line.startswith(STEPS[3]):  # the second driver run
            break
    child.send_signal(signal.SIGINT)
    _, stderr = child.communicate(timeout=60)
    assert child.returncode != 0 and "KeyboardInterrupt" in stderr
    assert answers_of(out) == old
    assert sorted(os.listdir(out)) == collection_files, "the staging area goes with the build"


@pytest.fixture
def small_disk(tmp_path):
    """A file system of 384 KB (a tmpfs), where one can be mounted."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=384k", "tmpfs", str(disk)],
                          capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"no tmpfs here: {made.stderr.decode().strip()}")
    try:
        yield disk
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def test_full_disk_during_a_rebuild(small_disk, tmp_path, sources):
    small = write_source(tmp_path / "small.src", stdlib_sources()[:3])
    qvindexer.makeindex(small, small_disk, "c", stem=1)
    before = {p.name: p.read_bytes() for p in small_disk.iterdir()}
    old = answers_of(small_disk)
    with pytest.raises(qvindexer.Error) as info:
        qvindexer.makeindex(sources[1], small_disk, "c", stem=1)
    e = info.value
    assert e.errno == errno.ENOSPC and e.message.endswith(": No space left on device"), e.message
    assert e.filename and e.filename.startswith(str(small_disk)) and e.filename in e.message
    assert {p.name: p.read_bytes() for p in small_disk.iterdir()} == before
    assert answers_of(small_disk) == old


READER = DIGEST + textwrap.dedent("""
    import json, os, sys, qvindexer
    out, known, stop = sys.argv[1:]
    known = json.loads(known)
    seen = {}
    while not os.path.exists(stop):
        d = digest(qvindexer.Collection(out, "c"))
        key = str(known.index(d)) if d in known else "other"
        seen[key] = seen.get(key, 0) + 1
    print(json.dumps(seen))
""")


def test_readers_during_rebuilds_see_the_old_or_the_new_collection(tmp_path, sources, truth):
    old, new, _ = truth
    out = tmp_path / "out"
    qvindexer.makeindex(sources[0], out, "c", stem=1)
    opened_before = qvindexer.Collection(out, "c")
    stop = tmp_path / "stop"
    reader = subprocess.Popen([sys.executable, "-c", READER, str(out), json.dumps([old, new]),
                               str(stop)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        for i in range(5):
            qvindexer.makeindex(sources[1 - i % 2], out, "c", stem=1)
            time.sleep(0.05)
    finally:
        stop.touch()
        stdout, stderr = reader.communicate(timeout=120)
    assert reader.returncode == 0, stderr  # every open and every query succeeded
    seen = json.loads(stdout)
    assert "other" not in seen, seen
    assert seen.get("0", 0) > 0 and seen.get("1", 0) > 0, seen
    # A collection opened before the rebuilds reads on as it was.
    assert digest(opened_before) == old


RACER = textwrap.dedent("""
    import sys, time, qvindexer
    source, out, at = sys.argv[1:]
    qvindexer.verbose(0)
    while time.time() < float(at):
        pass
    start = time.monotonic()
    try:
        # One thread: long enough for the other racer to meet the build.
        qvindexer.makeindex(source, out, "c", threads=1)
        print("built", time.monotonic() - start)
    except qvindexer.Error as e:
        print("failed", time.monotonic() - start, e.message)
""")


def test_two_builds_of_one_name(tmp_path, large_source):
    out = tmp_path / "out"
    at = time.time() + 1.5
    racers = [subprocess.Popen([sys.executable, "-c", RACER, str(large_source), str(out), str(at)],
                               stdout=subprocess.PIPE, text=True) for _ in range(2)]
    results = {}
    for racer in racers:
        kind, seconds, *message = racer.communicate(timeout=300)[0].strip().split(maxsplit=2)
        results[kind] = (float(seconds), message, racer.pid)
    assert set(results) == {"built", "failed"}, results
    failed_after, message, _ = results["failed"]
    built_after, _, builder = results["built"]
    assert message == [f"another build of c in {out} is running (process {builder})"]
    assert failed_after < 0.5 < built_after
    assert len(qvindexer.Collection(out, "c")) > 0


def test_a_build_killed_while_writing_its_switch_record_leaves_the_old_collection(tmp_path, sources,
                                                                                 truth):
    # What such a build leaves: its area, the collection's files staged,
    # and the list of files to switch cut short.
    old, _, collection_files = truth
    out = tmp_path / "out"
    qvindexer.makeindex(sources[0], out, "c", stem=1)
    area = out / ".c.staging"
    area.mkdir()
    (area / "c.chartab").write_bytes((out / "c.chartab").read_bytes())
    (area / "publishing.draft").write_bytes(b"c.chartab\0c.in")
    assert answers_of(out) == old
    assert sorted(p.name for p in out.iterdir() if not p.name.startswith(".")) == collection_files
    qvindexer.makeindex(sources[0], out, "c", stem=1)
    assert sorted(os.listdir(out)) == collection_files


def test_a_source_that_is_no_regular_file(tmp_path):
    read, write = os.pipe()
    try:
        with pytest.raises(qvindexer.Error, match="not a regular file"):
            qvindexer.makeindex(f"/dev/fd/{read}", tmp_path / "out", "c")
    finally:
        os.close(read)
        os.close(write)
    assert not (tmp_path / "out").exists()


def test_makenumindex_replaces_a_collection_of_its_name_at_its_switch(tmp_path, sources):
    out = tmp_path / "out"
    qvindexer.makeindex(sources[0], out, "c")
    numbers = tmp_path / "numbers.src"
    numbers.write_bytes(b"5;3\x022")
    qvindexer.makeNumIndex(numbers, out, "c")
    assert sorted(os.listdir(out)) == ["c.numidx", "c.numidx2"]


def error_as_another_user(build, log_dir):
    """The [message, errno, filename, printed] of the qvindexer.Error that
    `build()` raises, run as user nobody when this is root (in a forked
    child, which keeps the loaded module: nobody may not be allowed to
    start this interpreter), else as this user; `printed` is what the
    build wrote on standard error. None when it raised nothing."""
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(read)
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            result = None
            with open(os.path.join(log_dir, "stderr"), "w+b") as log:
                os.dup2(log.fileno(), 2)
                try:
                    build()
                except qvindexer.Error as e:
                    result = [e.message, e.errno, e.filename]
                log.seek(0)
                printed = log.read().decode("utf-8", "replace")
            os.write(write, json.dumps(result and result + [printed]).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as f:
        data = f.read()
    os.waitpid(child, 0)
    return json.loads(data)


@pytest.fixture
def open_dir():
    """A directory that every user may reach and write (pytest's own are
    only root's)."""
    import shutil
    import tempfile
    d = tempfile.mkdtemp()
    os.chmod(d, 0o777)
    yield Path(d)
    shutil.rmtree(d)


def test_errors_name_the_file_and_the_reason(tmp_path, sources, open_dir):
    missing_parent = tmp_path / "no" / "such" / "dir"
    with pytest.raises(qvindexer.Error) as info:
        qvindexer.makeindex(sources[0], missing_parent, "c")
    assert (info.value.errno, info.value.filename) == (errno.ENOENT, str(missing_parent))
    assert info.value.message == f'Unable to create "{missing_parent}": No such file or directory'

    # A directory that the user may not write to.
    locked = open_dir / "locked"
    locked.mkdir(mode=0o555)
    locked.chmod(0o555)
    source = open_dir / "a.src"
    source.write_bytes(sources[0].read_bytes())
    source.chmod(0o644)
    found = error_as_another_user(lambda: qvindexer.makeindex(source, locked, "c"), open_dir)
    assert found, "the build did not fail"
    message, number, filename, printed = found
    area = str(locked / ".c.staging")
    assert (number, filename) == (errno.EACCES, area)
    assert message == f'Unable to create "{area}": Permission denied'
    assert printed == "", "at verbose(0) a failed build prints nothing of its own"
