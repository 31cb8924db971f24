"""The skip file: ranked (cosine and BM25) and boolean queries answer
exactly the same with it as by decoding every list in full (documents,
order and scores to the bit), a damaged or stale one is refused by name,
and add_skips gives an old collection the files a build writes."""
import os
import random
import re
import shutil
import subprocess
import sys

import pytest

import qvindexer
from conftest import SEPARATOR, corpus_file

pytestmark = pytest.mark.usefixtures("quiet")

SKIPS = ".invf.skips"


def corpus_documents():
    docs = []
    for name in ("fortunes.src", "jargon.src"):
        docs.extend(corpus_file(name).read_bytes().split(SEPARATOR))
    return docs


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """The corpora built once, and a copy of the collection without its
    skip file: (with, without, documents)."""
    docs = corpus_documents()
    root = tmp_path_factory.mktemp("skips")
    src = root / "src"
    src.write_bytes(SEPARATOR.join(docs))
    qvindexer.makeindex(str(src), str(root / "with"), "c", stem=1)
    shutil.copytree(root / "with", root / "without")
    os.remove(root / "without" / ("c" + SKIPS))
    return root / "with", root / "without", docs


def draw_words(docs, seed, count):
    """Word occurrences of random documents: common words come often."""
    rng = random.Random(seed)
    occurrences = []
    for d in rng.sample(docs, 300):
        occurrences.extend(w.lower().decode() for w in re.findall(rb"[A-Za-z]{2,}", d))
    return rng, occurrences


def test_ranked_results_are_those_of_full_decoding(pair):
    with_dir, without_dir, docs = pair
    fast, full = qvindexer.Collection(with_dir, "c"), qvindexer.Collection(without_dir, "c")
    rng, words = draw_words(docs, 1, 300)
    queries = [" ".join(rng.choices(words, k=rng.randint(1, 4))) for _ in range(300)]
    # Repeated words weigh more; the commonest words make the longest lists.
    queries += ["the the the of", "the", "a of and to", "zzqx the", "hacker hacker"]
    compared = 0
    for q in queries:
        for k in (1, 10, 1000):
            got, expected = fast.search(q, k), full.search(q, k)
            assert got == expected, (q, k)
            compared += len(got)
            for k1, b in ((1.2, 0.75), (0.5, 1.0)):
                got = fast.search(q, k, ranking="bm25", k1=k1, b=b)
                assert got == full.search(q, k, ranking="bm25", k1=k1, b=b), (q, k, k1, b)
                compared += len(got)
    assert compared > 20000


def test_and_queries_are_those_of_full_decoding(pair):
    with_dir, without_dir, docs = pair
    fast, full = qvindexer.Collection(with_dir, "c"), qvindexer.Collection(without_dir, "c")
    rng, words = draw_words(docs, 2, 300)
    forms = ["{} AND {}", "{} {}", "{} AND {} AND {}", "{} NOT {}", "NOT {} AND {}",
             "({} OR {}) AND {}", "{}-{} AND {}", "{} AND {} OR {}"]
    matched = 0
    for i in range(300):
        form = forms[i % len(forms)]
        q = form.format(*rng.choices(words, k=form.count("{}")))
        got, expected = list(fast.boolean(q)), list(full.boolean(q))
        assert got == expected, q
        matched += len(got)
    for q in ["the AND of", "the AND zzqx", "the of and to", "the AND the"]:
        assert list(fast.boolean(q)) == list(full.boolean(q)), q
    assert matched > 10000


def test_add_skips_writes_what_a_build_writes(pair, tmp_path):
    with_dir, without_dir, _ = pair
    old = tmp_path / "old"
    shutil.copytree(without_dir, old)
    os.remove(old / "c.invf.lengths")
    before = qvindexer.Collection(old, "c")
    qvindexer.add_skips(str(old), "c")
    for suffix in (SKIPS, ".invf.lengths"):
        assert (old / ("c" + suffix)).read_bytes() == (with_dir / ("c" + suffix)).read_bytes(), suffix
    # A collection opened before goes on as it was; one opened after reads them.
    assert before.search("the hacker", 10) == qvindexer.Collection(old, "c").search("the hacker", 10)
    with pytest.raises(qvindexer.Error) as e:
        qvindexer.add_skips(str(tmp_path), "absent")
    assert "absent" in e.value.message


def test_the_command_line_adds_skips(pair, tmp_path):
    _, without_dir, _ = pair
    old = tmp_path / "old"
    shutil.copytree(without_dir, old)
    run = [sys.executable, "-m", "qvindexer", "add-skips"]
    done = subprocess.run(run + [str(old), "c"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (old / ("c" + SKIPS)).stat().st_size > 52
    missing = subprocess.run(run + [str(old), "nothing"], capture_output=True, text=True)
    assert missing.returncode == 1
    assert missing.stderr.startswith("qvindexer: no collection nothing")


def damaged_copies(with_dir, other_dir):
    """(name, bytes) of skip files that must be refused."""
    good = (with_dir / ("c" + SKIPS)).read_bytes()
    flipped = bytearray(good)
    flipped[len(good) // 2] ^= 0x10
    header = bytearray(good)
    header[8] = 0  # the block size
    return [
        ("a byte of the body changed", bytes(flipped), "checksum"),
        ("cut short", good[:-5], "entries"),
        ("cut to its header", good[:30], "too short"),
        ("another block size", bytes(header), "block size"),
        ("another collection's", (other_dir / ("o" + SKIPS)).read_bytes(), "another inverted file"),
        ("empty", b"", "too short"),
    ]


def test_damaged_or_stale_skips_are_refused_by_name(pair, tmp_path):
    with_dir, _, docs = pair
    other_src = tmp_path / "other.src"
    other_src.write_bytes(SEPARATOR.join(docs[:3000]))
    qvindexer.makeindex(str(other_src), str(tmp_path / "other"), "o", stem=1)
    for what, content, reason in damaged_copies(with_dir, tmp_path / "other"):
        broken = tmp_path / "broken"
        shutil.rmtree(broken, ignore_errors=True)
        shutil.copytree(with_dir, broken)
        (broken / ("c" + SKIPS)).write_bytes(content)
        c = qvindexer.Collection(broken, "c")
        for call in (lambda: c.search("the hacker", 10), lambda: c.boolean("the AND hacker")):
            with pytest.raises(qvindexer.Error) as e:
                call()
            assert "c" + SKIPS in e.value.message, what
            assert reason in e.value.message, what
        # The rest of the collection still reads.
        assert c.document(1) == docs[0]


def test_a_rebuild_replaces_the_skips(pair, tmp_path):
    with_dir, _, docs = pair
    d = tmp_path / "d"
    shutil.copytree(with_dir, d)
    src = tmp_path / "src"
    src.write_bytes(SEPARATOR.join(docs[:2000]))
    qvindexer.makeindex(str(src), str(d), "c", stem=1)
    c = qvindexer.Collection(d, "c")
    assert c.search("the hacker", 5)  # the new skip file is the new collection's
    assert len(c) == 2000
