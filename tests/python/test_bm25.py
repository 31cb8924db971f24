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
from test_lookup import build, fold, words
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


def cosine_lengths(counts):
    """W_d of documents given as Counters of their terms."""
    n = len(counts)
    f_t = Counter(t for dc in counts for t in dc)
    idf = {t: math.log(n / f) for t, f in f_t.items()}
    return [math.sqrt(sum((k * idf[t]) ** 2 for t, k in dc.items())) for dc in counts]


class Latin1:
    """Terms as the collection's stem ordinals, words as the inversion finds
    them; without stemming a word's key is the word folded."""
    encoding = "latin-1"

    def __init__(self, c, docs, table, stemmed):
        self.c, self.table, self.stems = c, table, {}
        self.prefixes = not stemmed
        self.docs = [[self.stem(w) for w in words(d, table)] for d in docs]
        self.model = Bm25([Counter(d) for d in self.docs])
        self.cosine_length = cosine_lengths(self.model.counts)
        self.folded = {fold(w) for d in docs for w in words(d, table)}

    def pieces(self, doc):
        return words(doc, self.table)

    def keys_of(self, doc):
        return [fold(w) for w in words(doc, self.table)]

    def expand(self, prefix):
        return {self.stem(k) for k in self.folded if k.startswith(prefix)}

    def one_word(self, text):
        return words(text, self.table) == [text]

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
    encoding = "utf-8"
    prefixes = True

    def __init__(self, docs):
        self.docs = [ref.keys(d) for d in docs]
        self.model = Bm25([Counter(d) for d in self.docs])
        self.cosine_length = cosine_lengths(self.model.counts)
        self.all_keys = {k for d in self.docs for k in d}

    def pieces(self, doc):
        return [p.encode() for p in ref.word_pieces(doc)]

    def keys_of(self, doc):
        return ref.keys(doc)

    def expand(self, prefix):
        return {k for k in self.all_keys if k.startswith(prefix)}

    def one_word(self, text):
        return ref.query_keys(text) == [text]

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
        qvindexer.makeindex(str(directory / "src"), str(directory / "u"), "c", 0, encoding="utf-8",
                            positions=True)
        c = qvindexer.Collection(directory / "u", "c")
        return c, docs, Utf8(docs), directory / "u"
    docs = [p.read_bytes().replace(SEPARATOR, b" ") for p in stdlib_sources(40)]
    (directory / "src").write_bytes(SEPARATOR.join(docs))
    built = directory / request.param
    qvindexer.makeindex(str(directory / "src"), str(built), "c", stem=int(request.param[-1]), positions=True)
    table = (built / "c.chartab").read_bytes()
    c = qvindexer.Collection(built, "c")
    return c, docs, Latin1(c, docs, table, request.param != "stem0"), built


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


def piece_queries(docs, terms, rng, count):
    """Queries of a phrase of 2 or 3 consecutive words of a document, a
    prefix of a word's key and a word, as (text, [(kind, value)]) with the
    phrase's terms and the prefix's folded bytes; prefixes only where keys
    are the folded words themselves (no stemming)."""
    out = []
    while len(out) < count:
        pieces = terms.pieces(rng.choice(docs))
        if len(pieces) < 4:
            continue
        i = rng.randrange(len(pieces) - 3)
        phrase = pieces[i:i + rng.choice((2, 3))]
        text = b'"' + b" ".join(phrase) + b'"'
        parts = [("phrase", tuple(terms.terms(b" ".join(phrase))))]
        word = pieces[rng.randrange(len(pieces))]
        text += b" " + word
        parts += [("key", t) for t in terms.terms(word)]
        if terms.prefixes:
            key = rng.choice(terms.keys_of(rng.choice(docs)) or [b"qq"])
            prefix = key.decode(terms.encoding)[:rng.randint(2, 5)].encode(terms.encoding)
            # Only a prefix that is one word as it stands: a key may hold a
            # '.' within it, but a prefix ending at one is cut there.
            if len(prefix.decode(terms.encoding)) >= 2 and terms.one_word(prefix):
                text += b" " + prefix + b"*"
                parts.append(("prefix", prefix))
        out.append((text, parts))
    return out


def expected_scores(terms, parts, ranking):
    """Scores of a query of pieces computed from the documents' terms: a
    phrase is one term (its occurrences in d, the documents holding it), a
    prefix every key starting with it, counts of a key summed over pieces."""
    seqs = terms.docs
    q = Counter()
    for kind, value in parts:
        if kind == "key":
            q[value] += 1
        elif kind == "phrase":
            q[value if len(value) != 1 else value[0]] += 1
        else:
            for key in terms.expand(value):
                q[key] += 1
    q = Counter({t: n for t, n in q.items() if t is not None and (not isinstance(t, tuple) or None not in t)})
    n = len(seqs)
    f_dt = {}
    for t in q:
        f_dt[t] = phrase_counts(seqs, list(t)) if isinstance(t, tuple) else \
            {d: c for d, dc in enumerate(terms.model.counts, 1) if (c := dc[t])}
    out = {}
    lengths = terms.model.length
    average = terms.model.average
    for t, f_qt in q.items():
        f_t = len(f_dt[t])
        if not f_t:
            continue
        for d, f in f_dt[t].items():
            if ranking == "bm25":
                idf = math.log(1 + (n - f_t + 0.5) / (f_t + 0.5))
                share = f_qt * idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * lengths[d - 1] / average))
            else:
                idf = math.log(n / f_t)
                share = f_qt * idf * f * idf / terms.cosine_length[d - 1]
            out[d] = out.get(d, 0) + share
    return {d: v for d, v in out.items() if v > 0}


def test_phrases_and_prefixes_rank_and_match_as_computed_from_the_source(corpus):
    c, docs, terms, _ = corpus
    rng = random.Random(5)
    queries = piece_queries(docs, terms, rng, 60)
    matched = 0
    for text, parts in queries:
        for ranking in ("cosine", "bm25"):
            want = expected_scores(terms, parts, ranking)
            matched += bool(want)
            for k in (1, 10, 1000):
                got = c.search(text, k, ranking=ranking)
                check_ranking(got, want, k)
                for d, s in got:
                    assert s == pytest.approx(want[d], rel=1e-5 if ranking == "cosine" else 1e-6)
        # The same pieces as a boolean query: every piece must hold.
        phrase = next(v for kind, v in parts if kind == "phrase")
        phrase_text = text[:text.index(b'"', 1) + 1]
        holding = set(phrase_counts(terms.docs, list(phrase))) if None not in phrase else set()
        if len(phrase) == 1:
            holding = {d for d, dc in enumerate(terms.model.counts, 1) if dc[phrase[0]]}
        assert set(c.boolean(phrase_text)) == holding, text
        prefixes = [v for kind, v in parts if kind == "prefix"]
        if prefixes:
            keys = terms.expand(prefixes[0])
            having = {d for d, dc in enumerate(terms.model.counts, 1) if any(dc[t] for t in keys)}
            assert set(c.boolean(phrase_text + b" OR " + prefixes[0] + b"*")) == holding | having
            assert set(c.boolean(phrase_text + b" NOT " + prefixes[0] + b"*")) == holding - having
    assert matched > 100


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
