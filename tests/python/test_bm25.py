"""BM25 ranking against a BM25 computed here from the source documents;
the lengths file it needs, its absence, and add_skips; the pieces of a
ranked query (phrases, prefixes) and the errors they raise."""
import math
import random
import shutil
from collections import Counter

import pytest

import qvindexer
import utf8_reference as ref
from conftest import SEPARATOR, corpus_file, stdlib_sources
from test_cli import run_cli
from test_lookup import build, words
from test_search import check_ranking

pytestmark = pytest.mark.usefixtures("quiet")

# (k1, b): the defaults, others, and the extremes.
OPTIONS = [(1.2, 0.75), (2.0, 0.3), (0.0, 1.0), (0.9, 0.0)]


class Bm25:
    """BM25 over documents given as Counters of their terms."""

    def __init__(self, counts):
        self.counts = counts
        n = len(counts)
        f_t = Counter(t for dc in counts for t in dc)
        self.idf = {t: math.log(1 + (n - f + 0.5) / (f + 0.5)) for t, f in f_t.items()}
        self.length = [sum(dc.values()) for dc in counts]
        self.average = sum(self.length) / n

    def scores(self, query_terms, k1=1.2, b=0.75):
        q = Counter(t for t in query_terms if t is not None)
        out = {}
        for d, dc in enumerate(self.counts, 1):
            norm = k1 * (1 - b + b * self.length[d - 1] / self.average)
            s = sum(n * self.idf[t] * dc[t] * (k1 + 1) / (dc[t] + norm)
                    for t, n in q.items() if t in dc)
            if s > 0:
                out[d] = s
        return out


class Latin1:
    """Terms as the collection's stem ordinals, words as the inversion finds them."""

    def __init__(self, c, docs, table):
        self.c, self.table, self.stems = c, table, {}
        self.docs = [[self.stem(w) for w in words(d, table)] for d in docs]
        self.model = Bm25([Counter(d) for d in self.docs])

    def stem(self, word):
        if word not in self.stems:
            found = self.c.lookup(word)
            self.stems[word] = found[0] if found else None
        return self.stems[word]

    def terms(self, query):
        return [self.stem(w) for w in words(query, self.table)]

    def vocabulary(self, docs):
        return sorted({w for d in docs for w in words(d, self.table)})


class Utf8:
    """Terms as the reference's keys (no stemming)."""

    def __init__(self, docs):
        self.model = Bm25([Counter(ref.keys(d)) for d in docs])

    def terms(self, query):
        return ref.query_keys(query)

    def vocabulary(self, docs):
        return sorted({p.encode() for d in docs[:50] for p in ref.word_pieces(d) if ref.query_keys(p)})


@pytest.fixture(scope="module", params=["stem0", "stem1", "utf8"])
def corpus(request, tmp_path_factory):
    directory = tmp_path_factory.mktemp(request.param)
    if request.param == "utf8":
        docs = corpus_file("utf8/manfr.src").read_bytes().split(SEPARATOR)[:300]
        (directory / "src").write_bytes(SEPARATOR.join(docs))
        qvindexer.makeindex(str(directory / "src"), str(directory / "u"), "c", 0, encoding="utf-8")
        c = qvindexer.Collection(directory / "u", "c")
        return c, docs, Utf8(docs), directory / "u"
    docs = [p.read_bytes().replace(SEPARATOR, b" ") for p in stdlib_sources(40)]
    built = build(directory, docs, request.param)
    table = (built / "c.chartab").read_bytes()
    c = qvindexer.Collection(built, "c")
    return c, docs, Latin1(c, docs, table), built


def test_bm25_equals_one_computed_from_the_source(corpus):
    c, docs, terms, _ = corpus
    vocabulary = terms.vocabulary(docs)
    rng = random.Random(11)
    queries = [b" ".join(rng.sample(vocabulary, rng.randint(1, 4))) for _ in range(25)]
    queries += [queries[0] + b" " + queries[0]]  # repeated words count twice
    matched = 0
    for query in queries:
        for k1, b in OPTIONS:
            scores = terms.model.scores(terms.terms(query), k1, b)
            matched += bool(scores)
            for k in (1, 10, 1000):
                got = c.search(query, k, ranking="bm25", k1=k1, b=b)
                check_ranking(got, scores, k)
                for d, s in got:
                    assert s == pytest.approx(scores[d], rel=1e-6)
    assert matched > 80
    # BM25 counts even a word of every document: it is in the ranking.
    assert c.search(queries[0], ranking="bm25") != c.search(queries[0])


def test_equal_scores_come_in_document_order(tmp_path):
    docs = [b"alpha beta", b"gamma", b"alpha beta", b"beta gamma", b"alpha beta", b""]
    c = qvindexer.Collection(build(tmp_path, docs, "stem0"), "c")
    got = c.search("alpha", k=10, ranking="bm25")
    assert [d for d, _ in got] == [1, 3, 5]
    assert got[0][1] == got[1][1] == got[2][1] > 0
    assert c.search("alpha", k=2, ranking="bm25") == got[:2]
    # Document 2, the shortest, holds gamma (idf ln 2.8) alone and passes
    # 1, 3 and 5 (alpha, ln 2, and beta, ln 1.56, in two words).
    assert [d for d, _ in c.search("alpha beta gamma", ranking="bm25")] == [4, 2, 1, 3, 5]


def test_one_word_phrases_are_their_word(corpus):
    c, docs, terms, _ = corpus
    word = terms.vocabulary(docs)[len(terms.vocabulary(docs)) // 2]
    for ranking in ("cosine", "bm25"):
        alone = c.search(word, 20, ranking=ranking)
        assert alone
        assert c.search(b'"' + word + b'"', 20, ranking=ranking) == alone
        assert c.search(b'"' + word + b'" ' + word, 20, ranking=ranking) == c.search(word + b" " + word, 20,
                                                                                      ranking=ranking)


def phrase_counts(doc_terms, phrase):
    """Occurrences of the term sequence `phrase` in each document."""
    out = {}
    n = len(phrase)
    for d, seq in enumerate(doc_terms, 1):
        hits = sum(1 for i in range(len(seq) - n + 1) if seq[i:i + n] == phrase)
        if hits:
            out[d] = hits
    return out


def test_phrases_rank_as_one_term(corpus):
    c, docs, terms, _ = corpus
    if not isinstance(terms, Latin1):
        pytest.skip("phrases checked on the Latin-1 collections")
    pair = b"return self"
    try:
        got = c.search(b'"' + pair + b'"', 1000, ranking="bm25")
    except ValueError as e:
        pytest.skip(f"no phrases in this collection: {e}")
    counts = phrase_counts(terms.docs, terms.terms(pair))
    model = terms.model
    n, f = len(docs), len(counts)
    idf = math.log(1 + (n - f + 0.5) / (f + 0.5))
    want = {d: idf * k * 2.2 / (k + 1.2 * (0.25 + 0.75 * model.length[d - 1] / model.average))
            for d, k in counts.items()}
    check_ranking(got, want, 1000)


def test_pieces_the_collection_cannot_answer_are_value_errors(corpus, tmp_path):
    c, _, _, directory = corpus
    # A one-letter prefix is too short for any collection.
    for ranking in ("cosine", "bm25"):
        with pytest.raises(ValueError, match="'x\\*'"):
            c.search("self x*", ranking=ranking)
    status, _, stderr = run_cli("search", directory, "c", "self x*")
    assert status == 2 and stderr.startswith("qvindexer: ") and "x*" in stderr


def test_bad_ranking_arguments(corpus):
    c = corpus[0]
    for kwargs, message in [({"ranking": "tfidf"}, "ranking"), ({"ranking": "BM25"}, "ranking"),
                            ({"k1": -0.1}, "k1"), ({"k1": float("nan")}, "k1"), ({"b": 1.01}, "b"),
                            ({"b": -1e-9}, "b"), ({"b": float("nan")}, "b")]:
        with pytest.raises(ValueError, match=message):
            c.search("self", ranking=kwargs.pop("ranking", "bm25"), **kwargs)
    with pytest.raises(TypeError):
        c.search("self", ranking=1)
    status, _, stderr = run_cli("search", corpus[3], "c", "self", "--b", "2")
    assert status == 2 and "--b" in stderr
    status, _, stderr = run_cli("search", corpus[3], "c", "self", "--ranking", "tfidf")
    assert status == 2


def test_a_missing_lengths_file_is_named_and_add_skips_writes_it(corpus, tmp_path):
    c, _, _, directory = corpus
    old = tmp_path / "old"
    shutil.copytree(directory, old)
    (old / "c.invf.lengths").unlink()
    (old / "c.invf.skips").unlink()
    bare = qvindexer.Collection(old, "c")
    assert bare.search("self") == c.search("self")  # cosine needs neither
    with pytest.raises(qvindexer.Error) as failure:
        bare.search("self", ranking="bm25")
    message = str(failure.value)
    assert "c.invf.lengths" in message and f"qvindexer add-skips {old} c" in message
    status, _, stderr = run_cli("search", old, "c", "self")
    assert status == 1 and "c.invf.lengths" in stderr and "add-skips" in stderr
    qvindexer.add_skips(str(old), "c")
    for suffix in (".invf.lengths", ".invf.skips"):
        assert (old / f"c{suffix}").read_bytes() == (directory / f"c{suffix}").read_bytes(), suffix
    assert qvindexer.Collection(old, "c").search("self", ranking="bm25") == c.search("self", ranking="bm25")
    # A damaged one is refused by name.
    data = bytearray((old / "c.invf.lengths").read_bytes())
    data[-1] ^= 1
    (old / "c.invf.lengths").write_bytes(bytes(data))
    with pytest.raises(qvindexer.Error, match="c.invf.lengths"):
        qvindexer.Collection(old, "c").search("self", ranking="bm25")
