"""Progress callbacks of the build calls, the stub file and the docstrings."""
import ast
import os
import threading
import time
from pathlib import Path

import pytest

import qvindexer
from qvindexer import _qvindexer


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


def recorded_build(build, source, out, name, **kwargs):
    calls = []
    build(source, out, name, progress=lambda done, total: calls.append((time.monotonic(), done, total)),
          **kwargs)
    return calls


@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize("build", [qvindexer.makeindex, qvindexer.makeClassIndex])
def test_progress_is_monotonic_and_ends_at_total_once(tmp_path, large_source, build, threads):
    start = time.monotonic()
    calls = recorded_build(build, large_source, tmp_path, "big",
                           **({} if threads is None else {"threads": threads}))
    took = time.monotonic() - start
    total = large_source.stat().st_size
    dones = [d for _, d, _ in calls]
    assert {t for _, _, t in calls} == {total}
    assert dones == sorted(dones) and dones[-1] == total and dones.count(total) == 1
    assert len(set(dones)) > 3  # it moves along the way, not just at the end
    # About ten a second at most (the first call and the end come at once).
    assert len(calls) <= took * 10 + 3
    gaps = [b[0] - a[0] for a, b in zip(calls[1:-2], calls[2:-1])]
    assert min(gaps, default=1) >= 0.09
    # On one thread both driver runs take most of the time: halfway comes
    # well before the end. (On several, how the time falls between the runs
    # depends on the machine's cores.)
    if threads == 1:
        half = next(t for t, d, _ in calls if d >= total // 2)
        assert start + 0.2 * took < half < start + 0.8 * took
    assert len(qvindexer.Collection(tmp_path, "big")) > 1000


def test_small_build_still_ends_at_total(tmp_path, stdlib_source):
    source, docs = stdlib_source
    calls = recorded_build(qvindexer.makeindex, source, tmp_path, "s", stem=1)
    assert calls[-1][1:] == (source.stat().st_size,) * 2
    assert [d for _, d in qvindexer.Collection(tmp_path, "s")] == docs


def test_progress_argument_checks(tmp_path, stdlib_source):
    source, _ = stdlib_source
    with pytest.raises(TypeError):
        qvindexer.makeindex(source, tmp_path, "s", progress=3)
    with pytest.raises(TypeError):
        qvindexer.makeindex(source, tmp_path, "s", 0, print)  # keyword only
    assert qvindexer.makeindex(source, tmp_path, "s", progress=None) is None


def test_builds_with_progress_from_threads(tmp_path, stdlib_source):
    """The callback runs on the building thread with the GIL, however many
    threads build."""
    source, docs = stdlib_source
    seen, errors = {}, []

    def work(i):
        try:
            def progress(done, total):
                seen.setdefault(i, set()).add(threading.get_ident())
            qvindexer.makeindex(source, tmp_path / str(i), "s", progress=progress)
            assert [d for _, d in qvindexer.Collection(tmp_path / str(i), "s")] == docs
            assert seen[i] == {threading.get_ident()}
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and sorted(seen) == [0, 1, 2]


def test_stub_names_match_the_module():
    stub = Path(_qvindexer.__file__).with_name("_qvindexer.pyi")
    assert stub.exists(), "the stubs are installed beside the extension"
    assert Path(_qvindexer.__file__).with_name("py.typed").exists()
    tree = ast.parse(stub.read_text())
    top, classes = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            top.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            classes[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    public = {n for n in dir(_qvindexer) if not n.startswith("_")}
    assert {n for n in top if not n.startswith("_")} == public
    # The package adds the sharded collections (qvindexer/shards.py) in Python.
    assert set(qvindexer.__all__) == public | {"build_shards", "ShardedCollection"}

    def members(obj):
        return {n for n in dir(obj) if not n.startswith("_")}
    assert classes["Collection"] - {"__init__", "__len__", "__iter__"} == members(qvindexer.Collection)
    assert {n for n in classes["_IntSet"] if not n.startswith("_")} == members(qvindexer.intSet.intSet)
    assert {n for n in classes["_IntSetModule"] if not n.startswith("_")} | {"intSet"} == \
        members(qvindexer.intSet)


def test_every_public_call_has_a_docstring():
    objects = [getattr(_qvindexer, n) for n in dir(_qvindexer) if not n.startswith("_")]
    objects += [getattr(qvindexer.Collection, n) for n in dir(qvindexer.Collection)
                if not n.startswith("_")]
    for obj in objects:
        if callable(obj) or isinstance(obj, type):
            assert (obj.__doc__ or "").strip(), obj


@pytest.mark.parametrize("inner", [
    lambda src, d: qvindexer.makeindex(src, d, "inner"),
    lambda src, d: qvindexer.makeNumIndex(src, d, "inner"),
    lambda src, d: qvindexer.stats(d, "other"),
])
def test_a_callback_cannot_start_a_build(tmp_path, stdlib_source, inner):
    """It would wait for ever for the lock that its own build holds."""
    source, docs = stdlib_source
    out = tmp_path / "c"

    def progress(done, total):
        inner(source, out)

    with pytest.raises(RuntimeError, match="progress callback"):
        qvindexer.makeindex(source, out, "outer", progress=progress)
    assert not out.exists()
    # Reading is allowed, and the thread builds again afterwards.
    qvindexer.makeindex(source, out, "outer")
    seen = []
    qvindexer.makeindex(source, out, "second",
                        progress=lambda d, t: seen.append(len(qvindexer.Collection(out, "outer"))))
    assert set(seen) == {len(docs)}
