"""Several threads reading one Collection at once get what one thread gets,
and the others run while one decodes."""
import random
import threading

import pytest

import qvindexer
from conftest import SEPARATOR, runs_beside, stdlib_sources
from test_lookup import build, words


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


@pytest.fixture(scope="module")
def collection(tmp_path_factory):
    docs = [p.read_bytes().replace(SEPARATOR, b" ") for p in stdlib_sources(150)]
    directory = build(tmp_path_factory.mktemp("threads"), docs, "stem1")
    table = (directory / "c.chartab").read_bytes()
    vocabulary = sorted({w for d in docs for w in words(d, table)})
    return directory, docs, vocabulary


def calls(n_docs, vocabulary, seed, count):
    """A mixed list of (method, argument) calls."""
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        kind = rng.choice(["document", "lookup", "postings", "search", "boolean"])
        if kind == "document":
            out.append((kind, rng.randint(1, n_docs)))
        elif kind in ("lookup", "postings"):
            out.append((kind, rng.choice(vocabulary)))
        elif kind == "search":
            out.append((kind, b" ".join(rng.sample(vocabulary, rng.randint(1, 4)))))
        else:
            a, b, c = rng.sample(vocabulary, 3)
            out.append((kind, b"%s OR (%s NOT %s)" % (a, b, c)))
    return out


def run(c, call):
    method, arg = call
    result = getattr(c, method)(arg)
    return list(result) if method == "boolean" else result


def run_threads(target, n):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # reported to the test below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_threads_get_what_one_thread_gets(collection):
    directory, docs, vocabulary = collection
    work = [calls(len(docs), vocabulary, seed, 150) for seed in range(8)]
    single = qvindexer.Collection(directory, "c")
    want = [[run(single, call) for call in w] for w in work]
    assert sum(bool(r) for w in want for r in w) > 500
    assert want[0][0] == run(single, work[0][0])

    # A fresh collection, so that the threads also race to open its index.
    shared = qvindexer.Collection(directory, "c")
    got = [None] * len(work)

    def reader(i):
        got[i] = [run(shared, call) for call in work[i]]

    run_threads(reader, len(work))
    assert got == want


def test_reopening_while_others_read(collection):
    directory, docs, vocabulary = collection
    c = qvindexer.Collection(directory, "c")
    work = calls(len(docs), vocabulary, 99, 300)
    want = [run(c, call) for call in work]
    done = threading.Event()
    got = [None] * 4

    def reader(i):
        if i == 0:  # keeps replacing what the others read from
            while not done.is_set():
                c.__init__(directory, "c")
            return
        got[i] = [run(c, call) for call in work]
        if i == 1:
            done.set()

    try:
        run_threads(reader, 4)
    finally:
        done.set()
    assert got[1:] == [want] * 3


@pytest.mark.parametrize("what", ["search", "document"])
def test_other_threads_run_while_one_reads(collection, what):
    directory, docs, vocabulary = collection
    c = qvindexer.Collection(directory, "c")
    if what == "search":
        everything = b" ".join(vocabulary)  # every list of the index

        def read():
            return c.search(everything, k=1000)
    else:
        longest = max(range(len(docs)), key=lambda i: len(docs[i])) + 1

        def read():
            return c.document(longest)
    want = read()  # also opens the index and reads the lengths
    got = []
    assert runs_beside(lambda: got.append(read())), f"{what} kept the GIL"
    assert got and all(g == want for g in got)
