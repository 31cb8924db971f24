"""Sharded collections answer as one collection of the same source does."""
import json
import os
import random
import re
import signal
import threading
import time
from pathlib import Path

import pytest

import qvindexer
from qvindexer import shards as shardlib
from conftest import SEPARATOR, corpus_file

# Files whose contents follow the whole's figures rather than the shard's.
WEIGHT_SUFFIXES = (".text.idx.wgt", ".weight.approx", ".invf.skips", ".global")


def queries_of(collection, count, seed=17):
    """Ranked queries of one to three words drawn from the collection's own
    text, with a few the collection lacks."""
    rng = random.Random(seed)
    words = []
    for n in rng.sample(range(1, len(collection) + 1), min(200, len(collection))):
        words += re.findall(rb"[A-Za-z]{3,}", collection.document(n))[:20]
    queries = [b" ".join(rng.sample(words, rng.randint(1, 3))) for _ in range(count)]
    return queries + [b"zzqxv", b"the", b""]


def assert_same_ranking(want, got, what):
    assert [d for d, _ in got] == [d for d, _ in want], what
    assert [s for _, s in got] == pytest.approx([s for _, s in want], rel=1e-6), what


def assert_same_answers(single, sharded, queries, k=10):
    assert len(sharded) == len(single)
    assert sharded.num_of_docs == single.num_of_docs
    for q in queries:
        assert_same_ranking(single.search(q, k), sharded.search(q, k), q)
        for k1, b in ((1.2, 0.75), (2.0, 0.2)):
            assert_same_ranking(single.search(q, k, ranking="bm25", k1=k1, b=b),
                                sharded.search(q, k, ranking="bm25", k1=k1, b=b), (q, k1, b))


@pytest.fixture(scope="module")
def jargon(tmp_path_factory):
    """jargon.src built once as one collection."""
    source = corpus_file("jargon.src")
    root = tmp_path_factory.mktemp("single")
    qvindexer.verbose(0)
    qvindexer.makeindex(source, root, "j", 1)
    return source, qvindexer.Collection(root, "j"), root


@pytest.mark.parametrize("count", [1, 2, 7])
def test_shards_answer_as_one_collection(tmp_path, jargon, count):
    source, single, root = jargon
    qvindexer.build_shards(source, tmp_path, "j", count, stem=1)
    sharded = qvindexer.Collection(tmp_path, "j")
    assert isinstance(sharded, qvindexer.Collection)
    assert len(sharded.shards) == count
    if count == 1:
        # Weighted again with figures that are its own, the one shard is the
        # single build to the byte, weights and skips included.
        files = {p.name[len("j.s0"):] for p in tmp_path.glob("j.s0.*")} - {".global"}
        assert files == {p.name[len("j"):] for p in root.glob("j.*")}
        for suffix in files:
            assert (tmp_path / f"j.s0{suffix}").read_bytes() == (root / f"j{suffix}").read_bytes(), suffix

    assert list(sharded) == list(single)
    assert sharded.document(len(single)) == single.document(len(single))
    with pytest.raises(IndexError):
        sharded.document(len(single) + 1)

    queries = queries_of(single, 300)
    assert_same_answers(single, sharded, queries)
    # Large k reaches past every shard's share.
    assert_same_answers(single, sharded, [b"hacker program", b"the unix"], k=10**9)

    words = {w for q in queries[:100] for w in q.split()} | {"Hacker", "zzqxv"}
    for w in words:
        assert sharded.lookup(w) == single.lookup(w), w
        assert sharded.postings(w) == single.postings(w), w
    for q in ["hacker AND program", "NOT hacker", "(unix OR lisp) AND NOT mac", "zzqxv OR bug"]:
        assert list(sharded.boolean(q)) == list(single.boolean(q)), q
    for prefix in ["hack", "Uni", "progr", "zzq"]:
        assert sharded.prefix_keys(prefix) == single.prefix_keys(prefix), prefix
        q = prefix + "* NOT lisp"
        assert list(sharded.boolean(q)) == list(single.boolean(q)), q
    with pytest.raises(ValueError, match="too short"):
        sharded.prefix_keys("h")
    with pytest.raises(ValueError):
        sharded.boolean("AND AND")
    with pytest.raises(ValueError):
        sharded.search("hacker", 0)
    for bad in ({"ranking": "tfidf"}, {"k1": -1}, {"b": 2}):
        with pytest.raises(ValueError):
            sharded.search("hacker", **bad)
    with pytest.raises(ValueError, match="'x\\*'"):
        sharded.search("hacker x*")
    # A phrase's documents are the whole's, summed over the shards.
    phrases = [b'"the hacker" ethic', b'"of the" "in the" unix', b'"hacker ethic" "hacker ethic"']
    try:
        single.search(phrases[0])
    except ValueError:
        pass  # a collection without positions has no phrases
    else:
        assert_same_answers(single, sharded, phrases)

    report = qvindexer.stats(tmp_path, "j")
    assert report.count("Shard j.s") == count and "Total: %d shards" % count in report


def test_each_shard_is_a_build_of_its_range(tmp_path):
    source = corpus_file("fortunes.src")
    built = tmp_path / "sharded"
    qvindexer.verbose(0)
    qvindexer.build_shards(source, built, "f", 3)
    manifest = json.loads((built / "f.shards").read_text())
    points = shardlib.cut_points(source, 3)
    data = Path(source).read_bytes()
    assert [s["first_document"] for s in manifest["shards"]] == \
        [1 + data[:p].count(SEPARATOR) for p in points[:-1]]
    for k, entry in enumerate(manifest["shards"]):
        alone = tmp_path / f"alone{k}"
        alone.mkdir()
        (alone / "range.src").write_bytes(data[points[k]:points[k + 1]])
        qvindexer.makeindex(alone / "range.src", alone, entry["name"], 0)
        os.remove(alone / "range.src")
        own = sorted(p.name for p in alone.iterdir())
        theirs = sorted(p.name for p in built.glob(entry["name"] + ".*")
                        if not p.name.endswith(".global"))
        assert own == theirs
        for name in own:
            if not name.endswith(WEIGHT_SUFFIXES):
                assert (alone / name).read_bytes() == (built / name).read_bytes(), name


def test_rebuild_replaces_the_shards_and_failure_leaves_the_old(tmp_path_factory, jargon):
    source, single, root = jargon
    tmp_path = tmp_path_factory.mktemp("rebuilt")
    qvindexer.verbose(0)
    qvindexer.build_shards(source, tmp_path, "j", 4, stem=1)
    first = qvindexer.Collection(tmp_path, "j")
    old_names = first.shards
    # A collection of its own whose name starts with a shard's.
    qvindexer.makeindex(source, tmp_path, old_names[0] + ".x")
    own = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(old_names[0] + ".x."))
    qvindexer.build_shards(source, tmp_path, "j", 2, stem=1)
    second = qvindexer.Collection(tmp_path, "j")
    assert not set(second.shards) & set(old_names)
    left = [p.name for p in tmp_path.iterdir() if p.name.startswith(tuple(n + "." for n in old_names))]
    assert sorted(left) == own
    assert qvindexer.Collection(tmp_path, old_names[0] + ".x").document(7) == single.document(7)
    # A collection opened before keeps answering from the files it holds.
    assert first.document(7) == single.document(7)
    assert_same_answers(single, second, queries_of(single, 30))

    before = sorted(os.listdir(tmp_path))
    broken = tmp_path_factory.mktemp("source") / "broken.src"
    broken.write_bytes(b"one document\x02" + b"x" * (qvindexer.MAX_DOCUMENT_BYTES + 1))
    with pytest.raises(qvindexer.Error) as failure:
        qvindexer.build_shards(broken, tmp_path, "j", 2)
    assert failure.value.message and failure.value.status
    assert sorted(os.listdir(tmp_path)) == before
    assert_same_answers(single, qvindexer.Collection(tmp_path, "j"), queries_of(single, 30))


def test_fewer_documents_than_shards(tmp_path):
    source = tmp_path / "three.src"
    source.write_bytes(b"alpha beta\x02gamma alpha\x02\x02delta")
    qvindexer.verbose(0)
    qvindexer.build_shards(source, tmp_path / "c", "t", 8)
    sharded = qvindexer.Collection(tmp_path / "c", "t")
    qvindexer.makeindex(source, tmp_path / "c", "one")
    single = qvindexer.Collection(tmp_path / "c", "one")
    assert len(sharded.shards) <= 4
    assert list(sharded) == list(single)
    assert_same_answers(single, sharded, [b"alpha delta", b"gamma"])


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("dask.distributed")
    import dask
    # A worker's death fails its task at once instead of retrying it elsewhere.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as c, distributed.Client(c) as client:
            yield client


def test_dask_builds_and_searches(tmp_path, jargon, cluster):
    source, single, root = jargon
    qvindexer.verbose(0)
    qvindexer.build_shards(source, tmp_path, "j", 5, stem=1, client=cluster)
    local = qvindexer.Collection(tmp_path, "j")
    remote = qvindexer.Collection(tmp_path, "j", client=cluster)
    queries = queries_of(single, 60)
    assert_same_answers(single, remote, queries)
    assert [remote.search(q) for q in queries[:10]] == [local.search(q) for q in queries[:10]]
    assert ([remote.search(q, ranking="bm25") for q in queries[:10]]
            == [local.search(q, ranking="bm25") for q in queries[:10]])
    with pytest.raises(TypeError):
        qvindexer.Collection(tmp_path / "nowhere", "j", client=cluster)
    # A task's failure is the worker's qvindexer.Error.
    broken = tmp_path / "broken.src"
    broken.write_bytes(b"x" * (qvindexer.MAX_DOCUMENT_BYTES + 1) + b"\x02short")
    with pytest.raises(qvindexer.Error) as failure:
        qvindexer.build_shards(broken, tmp_path / "b", "b", 2, client=cluster)
    assert failure.value.message and failure.value.status
    assert not (tmp_path / "b").exists()


def test_dask_worker_killed_during_the_build(tmp_path, cluster):
    docs = [p.read_bytes().replace(SEPARATOR, b" ") for p in
            (corpus_file("jargon.src"), corpus_file("fortunes.src"))]
    source = tmp_path / "big.src"
    source.write_bytes(SEPARATOR.join(docs * 12))
    out = tmp_path / "out"
    out.mkdir()
    (out / "keep.txt").write_text("not the build's")
    before = sorted(os.listdir(out))
    pids = cluster.run(os.getpid)
    failure = []

    def build():
        try:
            qvindexer.build_shards(source, out, "big", 4, client=cluster)
        except BaseException as e:  # noqa: BLE001 - the failure is what is tested
            failure.append(e)

    t = threading.Thread(target=build)
    t.start()
    deadline = time.monotonic() + 60
    killed = False
    while time.monotonic() < deadline and not killed and t.is_alive():
        busy = [w for w, keys in cluster.processing().items() if keys]
        if busy and any(n.endswith(".staging") and n != ".big.shards.staging"
                        for n in os.listdir(out)):
            os.kill(pids[busy[0]], signal.SIGKILL)
            killed = True
        time.sleep(0.01)
    t.join(120)
    assert killed and failure, "the build ran to its end before a worker could be killed"
    assert sorted(os.listdir(out)) == before
    cluster.wait_for_workers(4, timeout=60)


def test_command_line_builds_and_reads_shards(tmp_path, capsys):
    from qvindexer.cli import main
    source = str(corpus_file("jargon.src"))
    for name, extra in (("one", []), ("many", ["--shards", "3"])):
        assert main(["build", "-q", "--encoding", "latin-1", *extra, source, str(tmp_path), name]) == 0
    outputs = {}
    for name in ("one", "many"):
        capsys.readouterr()
        for command in (["search", str(tmp_path), name, "hacker ethic", "-k", "5"],
                        ["search", "--boolean", str(tmp_path), name, "hacker AND NOT ethic"],
                        ["show", str(tmp_path), name, "1500"]):
            assert main(command) == 0
        outputs[name] = capsys.readouterr().out
    assert outputs["many"] == outputs["one"]
    assert main(["stats", str(tmp_path), "many"]) == 0
    assert "Total: 3 shards" in capsys.readouterr().out
    assert main(["build", "-q", "--shards", "2", "--class", source, str(tmp_path), "x"]) == 2


def test_command_line_shards_a_folder_and_a_pipe(tmp_path, capsys):
    from qvindexer.cli import main
    folder = tmp_path / "folder"
    for k, document in enumerate(corpus_file("jargon.src").read_bytes().split(SEPARATOR)[:120]):
        (folder / f"part{k % 4}").mkdir(parents=True, exist_ok=True)
        (folder / f"part{k % 4}" / f"entry{k}.txt").write_bytes(document + b"\n")
    out = tmp_path / "out"
    for name, extra in (("one", []), ("many", ["--shards", "3"])):
        assert main(["build", "-q", *extra, "--from-dir", str(folder), str(out), name]) == 0
    outputs = {}
    for name in ("one", "many"):
        capsys.readouterr()
        for command in (["search", str(out), name, "hacker program", "-k", "8"],
                        ["search", "--boolean", str(out), name, "the AND NOT hacker"],
                        ["show", str(out), name, "77"]):
            assert main(command) == 0
        outputs[name] = capsys.readouterr().out
    assert "entry" in outputs["one"] and outputs["many"] == outputs["one"]
    # Nothing of the build's own is left beside the collections.
    assert not [p.name for p in out.iterdir() if p.name.startswith(".")]

    # Standard input, which a build reads twice, goes through a copy too.
    saved, piped = os.dup(0), os.open(corpus_file("jargon.src"), os.O_RDONLY)
    try:
        os.dup2(piped, 0)
        assert main(["build", "-q", "--shards", "2", "-", str(out), "piped"]) == 0
    finally:
        os.dup2(saved, 0)
        os.close(saved)
        os.close(piped)
    assert len(qvindexer.Collection(out, "piped").shards) == 2


def test_one_build_of_a_name_at_a_time(tmp_path):
    import fcntl
    area = tmp_path / ".j.shards.staging"
    area.mkdir()
    held = os.open(area, os.O_RDONLY)
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        with pytest.raises(qvindexer.Error, match="another build"):
            qvindexer.build_shards(corpus_file("jargon.src"), tmp_path, "j", 2)
        assert area.is_dir() and sorted(os.listdir(tmp_path)) == [".j.shards.staging"]
    finally:
        os.close(held)


def test_threads_search_one_sharded_collection_at_once(tmp_path, jargon):
    source, single, root = jargon
    qvindexer.verbose(0)
    qvindexer.build_shards(source, tmp_path, "j", 3, stem=1)
    sharded = qvindexer.Collection(tmp_path, "j")
    queries = queries_of(single, 120)
    want = [single.search(q, 5) for q in queries]
    got = [None] * 4

    def run(t):
        got[t] = [sharded.search(q, 5) for q in queries]

    threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for answers in got:
        for q, a, b in zip(queries, want, answers):
            assert_same_ranking(a, b, q)


@pytest.mark.parametrize("damage", ["missing", "truncated", "other shard"])
def test_a_damaged_global_file_is_an_error(tmp_path, damage):
    qvindexer.verbose(0)
    qvindexer.build_shards(corpus_file("jargon.src"), tmp_path, "j", 2)
    path = tmp_path / "j.s0.global"
    if damage == "missing":
        path.unlink()
    elif damage == "truncated":
        path.write_bytes(path.read_bytes()[:-5])
    else:
        path.write_bytes((tmp_path / "j.s1.global").read_bytes())
    with pytest.raises(qvindexer.Error, match="j.s0.global"):
        qvindexer.Collection(tmp_path, "j")


def test_a_build_process_that_dies_fails_the_build(tmp_path, monkeypatch):
    source = tmp_path / "docs.src"
    source.write_bytes(b"alpha beta\x02gamma delta\x02epsilon")
    # A process runs its tasks by name: one it lacks ends it with a traceback.
    monkeypatch.setattr(shardlib._merge, "__name__", "_no_such_step")
    with pytest.raises(qvindexer.Error, match="a build process ended with status 1: KeyError"):
        qvindexer.build_shards(source, tmp_path / "out", "d", 2)
    assert not (tmp_path / "out").exists()
