"""Collection.search and Collection.boolean on real text, against a cosine
ranking and set operations computed here from the source documents."""
import math
import random
from collections import Counter

import pytest

import qvindexer
from test_lookup import build, words


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


class Model:
    """The cosine measure over the source documents, each word standing for
    its stem as the collection's own lookup names it."""

    def __init__(self, c, docs, table):
        self.c, self.table, self.stems = c, table, {}
        self.counts = [Counter(self.stem(w) for w in words(d, table)) for d in docs]
        f_t = Counter()
        for dc in self.counts:
            f_t.update(dc.keys())
        n = len(docs)
        self.idf = {t: math.log(n / f) for t, f in f_t.items()}
        self.length = [math.sqrt(sum((k * self.idf[t]) ** 2 for t, k in dc.items()))
                       for dc in self.counts]

    def stem(self, word):
        if word not in self.stems:
            found = self.c.lookup(word)
            self.stems[word] = found[0] if found else None
        return self.stems[word]

    def scores(self, query):
        q = Counter(self.stem(w) for w in words(query, self.table))
        q.pop(None, None)
        out = {}
        for d, dc in enumerate(self.counts, 1):
            dot = sum(k * self.idf[t] * dc[t] * self.idf[t] for t, k in q.items() if t in dc)
            if dot > 0:
                out[d] = dot / self.length[d - 1]
        return out


def check_ranking(got, scores, k):
    assert len(got) == min(k, len(scores))
    assert got == sorted(got, key=lambda r: (-r[1], r[0]))
    for d, s in got:
        assert s == pytest.approx(scores[d], rel=1e-5), d
    if got:
        # Nothing left out scores above the last one kept (within the
        # precision of the stored lengths, which are floats).
        kept, cutoff = {d for d, _ in got}, got[-1][1]
        assert all(s <= cutoff * (1 + 1e-5) for d, s in scores.items() if d not in kept)


@pytest.fixture(scope="module", params=["stem0", "stem1"])
def stdlib(request, tmp_path_factory):
    from conftest import SEPARATOR, stdlib_sources
    docs = [p.read_bytes().replace(SEPARATOR, b" ") for p in stdlib_sources(40)]
    directory = build(tmp_path_factory.mktemp(request.param), docs, request.param)
    table = (directory / "c.chartab").read_bytes()
    c = qvindexer.Collection(directory, "c")
    return c, docs, table, Model(c, docs, table)


def test_ranking_equals_a_cosine_computed_from_the_source(stdlib):
    c, docs, table, model = stdlib
    vocabulary = sorted({w for d in docs for w in words(d, table)})
    rng = random.Random(7)
    queries = [b" ".join(rng.sample(vocabulary, rng.randint(1, 4))) for _ in range(40)]
    queries += [b"self self self import", b"qqqxyzzy def qqqxyzzy", b"Return, RETURN; return"]
    matched = 0
    for query in queries:
        scores = model.scores(query)
        matched += bool(scores)
        for k in (1, 10, 1000):
            check_ranking(c.search(query, k), scores, k)
    assert matched > 30
    assert c.search(queries[0]) == c.search(queries[0], k=10)
    assert c.search(queries[0].decode("latin-1")) == c.search(queries[0])


def test_queries_that_match_nothing(stdlib):
    c, _, _, _ = stdlib
    for query in ["", "  ;; ", "qqqxyzzy", b"qqqxyzzy zzzqqqy"]:
        assert c.search(query) == []
        assert c.search(query, k=1000) == []


def test_equal_scores_come_in_document_order(tmp_path):
    docs = [b"alpha beta", b"gamma", b"alpha beta", b"beta gamma", b"alpha beta", b""]
    c = qvindexer.Collection(build(tmp_path, docs, "stem0"), "c")
    got = c.search("alpha", k=10)
    assert [d for d, _ in got] == [1, 3, 5]
    assert got[0][1] == got[1][1] == got[2][1] > 0
    assert c.search("alpha", k=2) == got[:2]
    # Document 4 holds both words; gamma, in two documents of six, weighs
    # more than beta, in four.
    assert [d for d, _ in c.search("gamma beta")] == [4, 2, 1, 3, 5]


def test_a_word_of_every_document_weighs_nothing(tmp_path):
    c = qvindexer.Collection(build(tmp_path, [b"x y", b"x z", b"x"], "stem0"), "c")
    assert c.search("x") == []
    assert [d for d, _ in c.search("x y")] == [1]


def test_bad_arguments(stdlib):
    c, _, _, _ = stdlib
    for k in (0, -1, -2**70):
        with pytest.raises(ValueError, match="k must be at least 1"):
            c.search("self", k)
    assert len(c.search("self", k=2**70)) == len(c.postings("self"))
    with pytest.raises(TypeError):
        c.search("self", k="3")
    with pytest.raises(TypeError):
        c.search(17)
    with pytest.raises(TypeError):
        c.boolean(None)


def test_damaged_lengths_raise_error(tmp_path):
    directory = build(tmp_path, [b"one two", b"two three", b"three"], "stem0")
    c = qvindexer.Collection(directory, "c")
    wgt = directory / "c.text.idx.wgt"
    wgt.write_bytes(wgt.read_bytes()[:12])
    with pytest.raises(qvindexer.Error, match=r"c\.text\.idx\.wgt"):
        c.search("one")
    assert list(c.boolean("one OR three")) == [1, 2, 3]  # boolean needs no lengths


BOOLEAN_CASES = [
    ("self AND return", lambda P, U: P("self") & P("return")),
    ("self return", lambda P, U: P("self") & P("return")),
    ("import OR yield", lambda P, U: P("import") | P("yield")),
    ("def NOT class", lambda P, U: P("def") - P("class")),
    ("def AND NOT class", lambda P, U: P("def") - P("class")),
    ("NOT lambda", lambda P, U: U - P("lambda")),
    ("NOT NOT lambda", lambda P, U: P("lambda")),
    ("yield OR lambda AND class", lambda P, U: P("yield") | (P("lambda") & P("class"))),
    ("(yield OR lambda) AND class", lambda P, U: (P("yield") | P("lambda")) & P("class")),
    ("NOT yield AND NOT lambda", lambda P, U: U - P("yield") - P("lambda")),
    ("NOT (yield AND lambda) OR self", lambda P, U: (U - (P("yield") & P("lambda"))) | P("self")),
    ("yield NOT lambda OR while", lambda P, U: (P("yield") - P("lambda")) | P("while")),
    ("os.path", lambda P, U: P("os") & P("path")),
    ("and OR or", lambda P, U: P("and") | P("or")),
    ("Yield", lambda P, U: P("yield")),
    ("qqqxyzzy OR yield", lambda P, U: P("yield")),
    ("qqqxyzzy", lambda P, U: set()),
    ("NOT qqqxyzzy", lambda P, U: U),
    ("self ,,,", lambda P, U: set()),
]


def test_boolean_equals_set_operations_over_postings(stdlib):
    c, _, _, _ = stdlib

    def P(word):
        return {d for d, _ in c.postings(word)}

    U = set(range(1, c.num_of_docs + 1))
    assert c.num_of_docs == len(c) == 40
    partial = 0
    for query, expect in BOOLEAN_CASES:
        got = c.boolean(query)
        assert isinstance(got, qvindexer.intSet.intSet)
        want = expect(P, U)
        assert list(got) == sorted(want), query
        partial += 0 < len(want) < len(U)
    assert partial >= 12


@pytest.mark.parametrize("query, position, reason", [
    ("", 0, "expected a term"),
    ("cat AND", 7, "expected a term"),
    ("AND cat", 0, "unexpected 'AND'"),
    ("cat OR OR dog", 7, "unexpected 'OR'"),
    ("cat )", 4, "unexpected ')'"),
    ("cat AND (dog OR mouse))", 22, "unexpected ')'"),
    ("(cat OR dog", 0, "unclosed '('"),
    # Positions count characters of a str, whatever its encoding here.
    ("caf\xe9 )", 5, "unexpected ')'"),
    ("\u20ac\u20ac )", 3, "unexpected ')'"),
    (b"\xe2\x82\xac )", 4, "unexpected ')'"),
])
def test_malformed_boolean_queries(tmp_path, query, position, reason):
    c = qvindexer.Collection(build(tmp_path, [b"cat dog", b"mouse"], "stem0"), "c")
    with pytest.raises(ValueError) as raised:
        c.boolean(query)
    assert str(raised.value) == f"{reason} at position {position}"
    assert raised.value.position == position
