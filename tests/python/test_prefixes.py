"""Prefixes ("comput*") and phrases in boolean queries, on real text: the
keys a prefix stands for, and the documents of boolean queries with
prefixes, against keys and postings computed here from the source
documents."""
import bisect
import random
from collections import Counter, defaultdict

import pytest

import qvindexer
from conftest import SEPARATOR, corpus_file
from test_lookup import build, fold, words

pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


def stem_dictionary_keys(directory):
    """The keys of ".invf.dict" (written by the first inversion pass, not
    the blocked dictionary that lookups read), by ordinal: after the magic
    and nine header fields, per stem its shared length p, its length s
    past p, those bytes and two counts."""
    data = (directory / "c.invf.dict").read_bytes()
    count = int.from_bytes(data[8:12], "little")
    keys, at, key = [], 40, b""
    for _ in range(count):
        p, s = data[at], data[at + 1]
        key = key[:p] + data[at + 2:at + 2 + s]
        keys.append(key)
        at += 2 + s + 8
    assert at == len(data)
    return keys


class Truth:
    """Every key of a collection with its documents and occurrences,
    counted from the source documents, each word standing for its key."""

    def __init__(self, doc_keys):
        self.documents, self.occurrences = defaultdict(set), Counter()
        for d, keys in enumerate(doc_keys, 1):
            for key in keys:
                self.documents[key].add(d)
                self.occurrences[key] += 1
        self.sorted = sorted(self.documents)

    def starting(self, prefix):
        i = bisect.bisect_left(self.sorted, prefix)
        out = []
        while i < len(self.sorted) and self.sorted[i].startswith(prefix):
            out.append(self.sorted[i])
            i += 1
        return out

    def entries(self, prefix):
        return [(k, len(self.documents[k]), self.occurrences[k]) for k in self.starting(prefix)]

    def union(self, prefix):
        return set().union(*(self.documents[k] for k in self.starting(prefix)))


def latin1_collection(tmp_path, kind):
    docs = corpus_file("jargon.src").read_bytes().split(SEPARATOR)
    directory = build(tmp_path, docs, kind)
    c = qvindexer.Collection(directory, "c")
    table = (directory / "c.chartab").read_bytes()
    doc_words = [words(d, table) for d in docs]
    dictionary = stem_dictionary_keys(directory)
    if kind == "stem0":
        # Case folded, not stemmed: a word's key is the word, folded.
        doc_keys = [[fold(w) for w in ws] for ws in doc_words]
    else:
        ordinal = {}
        for w in {w for ws in doc_words for w in ws}:
            ordinal[w] = c.lookup(w)[0]
        doc_keys = [[dictionary[ordinal[w]] for w in ws] for ws in doc_words]
    truth = Truth(doc_keys)
    assert truth.sorted == dictionary  # every key, from the text's words
    # Prefixes drawn from the words as they stand in the text.
    def draw(rng):
        ws = rng.choice(doc_words)
        if not ws:
            return None
        w = rng.choice(ws)
        return w[:rng.randint(2, max(2, len(w)))] if len(w) >= 2 else None
    return c, truth, draw, fold, len


def utf8_collection(tmp_path):
    import utf8_reference as ref
    if not (ref.data_directory() / "auxiliary" / "WordBreakProperty.txt").exists():
        pytest.skip("no Unicode data files")
    docs = corpus_file("utf8/manfr.src").read_bytes().split(SEPARATOR)[:150]
    source = tmp_path / "c.src"
    source.write_bytes(SEPARATOR.join(docs))
    qvindexer.makeindex(str(source), str(tmp_path / "utf8"), "c", 0, encoding="utf-8")
    c = qvindexer.Collection(tmp_path / "utf8", "c")
    doc_pieces = [ref.word_pieces(d) for d in docs]
    truth = Truth([[k for k in map(ref.fold, ps) if k] for ps in doc_pieces])
    assert truth.sorted == stem_dictionary_keys(tmp_path / "utf8")

    def draw(rng):
        ps = rng.choice(doc_pieces)
        if not ps:
            return None
        p = rng.choice(ps)
        n = rng.randint(2, max(2, len(p)))
        # Letters and digits of the Latin script: a word by itself.
        if len(p) < 2 or not all(ch.isalnum() and ord(ch) < 0x250 for ch in p[:n]):
            return None
        return p[:n]
    return c, truth, draw, ref.fold, lambda key: len(key.decode("utf-8"))


@pytest.fixture(scope="module", params=["stem0", "stem1", "utf8"])
def collection(request, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp(request.param)
    if request.param == "utf8":
        return utf8_collection(tmp_path)
    return latin1_collection(tmp_path, request.param)


def test_prefix_keys_and_boolean_prefixes_equal_the_keys_of_the_text(collection):
    c, truth, draw, fold_prefix, characters = collection
    rng = random.Random(7)
    asked, answered, refused = set(), 0, 0
    while len(asked) < 300:
        raw = draw(rng)
        if raw is None or raw in asked:
            continue
        asked.add(raw)
        folded = fold_prefix(raw)
        star = raw + ("*" if isinstance(raw, str) else b"*")
        expected = truth.entries(folded)
        if characters(folded) < 2 or len(expected) > 1000:
            with pytest.raises(ValueError, match="too short|more than 1000 keys"):
                c.prefix_keys(raw)
            with pytest.raises(ValueError):
                c.boolean(star)
            refused += 1
            continue
        assert c.prefix_keys(raw) == expected, raw
        assert list(c.boolean(star)) == sorted(truth.union(folded)), raw
        answered += 1
    assert answered > 250
    # Prefixes combined with each other, with words and with NOT.
    U = set(range(1, c.num_of_docs + 1))
    usable = sorted((a for a in asked if len(truth.starting(fold_prefix(a))) <= 1000
                     and characters(fold_prefix(a)) >= 2), key=str)
    # And prefixes of the commonest keys, whose long lists the query leaps
    # through for the documents of a rarer operand.
    common = sorted(truth.sorted, key=lambda k: -len(truth.documents[k]))[:3]
    common = [k[:3].decode("utf-8", "ignore") if isinstance(usable[0], str) else k[:3] for k in common]
    common = [a for a in common if characters(fold_prefix(a)) >= 2
              and len(truth.starting(fold_prefix(a))) <= 1000]
    assert common
    for a in usable[:40] + common:
        for b in usable[-3:]:
            def q(*parts):  # operators as str, the rest as drawn
                text = " ".join(x if isinstance(x, str) else x.decode("latin-1") for x in parts)
                return text if isinstance(a, str) else text.encode("latin-1")
            star = "*" if isinstance(a, str) else b"*"
            A, B = truth.union(fold_prefix(a)), truth.union(fold_prefix(b))
            W = {d for d, _ in c.postings(b)}  # b as a word
            for query, want in [(q(a + star, "AND", b + star), A & B), (q(a + star, "OR", b + star), A | B),
                                (q("NOT", a + star), U - A), (q(a + star, "NOT", b), A - W),
                                (q(a + star, b), A & W), (q("(", a + star, "OR", b, ")"), A | W)]:
                assert list(c.boolean(query)) == sorted(want), query


def test_more_than_the_limit_of_keys_and_short_prefixes_are_refused(tmp_path):
    # "pre" stands for 1000 keys exactly, "prx" for 1001.
    docs = [" ".join(f"pre{i:04d}" for i in range(1000)).encode(),
            " ".join(f"prx{i:04d}" for i in range(1001)).encode(), b"c e x"]
    c = qvindexer.Collection(build(tmp_path, docs, "stem0"), "c")
    assert len(c.prefix_keys("PRE")) == 1000
    assert list(c.boolean("pre*")) == [1]
    assert c.prefix_keys("prx100") == [(b"prx1000", 1, 1)]
    for prefix, reason in [("prx", "prefix 'prx*' stands for more than 1000 keys"),
                           ("pr", "prefix 'pr*' stands for more than 1000 keys"),
                           ("c", "prefix 'c*' is too short: at least 2 characters"),
                           ("os.path", "prefix 'os.path*' is not one word"),
                           ("--", "prefix '--*' is not one word")]:
        with pytest.raises(ValueError) as raised:
            c.prefix_keys(prefix)
        assert str(raised.value) == reason
        with pytest.raises(ValueError) as raised:
            c.boolean(f"x OR {prefix}*")
        assert str(raised.value) == reason
        assert not hasattr(raised.value, "position")
    # A prefix is looked up even where the rest of the query needs none of it.
    with pytest.raises(ValueError, match="too short"):
        c.boolean("qqqxyzzy AND c*")
    # Every call quotes a refused Latin-1 query in its own characters.
    for query in ("\xc9*", b"\xc9*"):
        for call in (c.search, c.boolean, c.prefix_keys, lambda q: c.snippet(1, q)):
            with pytest.raises(ValueError) as raised:
                call(query)
            assert str(raised.value).startswith("prefix '\xc9")


def test_utf8_prefixes_count_characters(tmp_path):
    source = tmp_path / "s.src"
    source.write_bytes(SEPARATOR.join(["Straße école".encode(), "STRASSE ÉCOLES 日本".encode()]))
    qvindexer.makeindex(str(source), str(tmp_path / "u"), "c", 0, encoding="utf-8")
    c = qvindexer.Collection(tmp_path / "u", "c")
    assert c.prefix_keys("strass") == [(b"strasse", 2, 2)]
    assert c.prefix_keys("ÉC") == [("école".encode(), 1, 1), ("écoles".encode(), 1, 1)]
    assert list(c.boolean("éc* AND NOT ecoles")) == [1, 2]
    assert list(c.boolean("écoles* OR straße*")) == [1, 2]
    for prefix in ("é", "日"):  # two bytes and three, but one character
        with pytest.raises(ValueError, match=f"prefix '{prefix}\\*' is too short"):
            c.boolean(prefix + "*")
    with pytest.raises(ValueError, match="not one word"):
        c.prefix_keys("日本")  # each ideograph is a word


def test_phrases_in_boolean_queries(tmp_path):
    docs = [b"new york AND boston", b"york new", b"boston (and) more", b"nothing here"]
    c = qvindexer.Collection(build(tmp_path, docs, "stem0"), "c")
    for query, want in [('"york"', [1, 2]), ('"AND"', [1, 3]), ('"(and)" OR "nothing"', [1, 3, 4]),
                        ('"boston" NOT "more"', [1]), ('NOT "york"', [3, 4]), ('""', []),
                        ('""york""', []), ('"qqqxyzzy"', []), ('"Boston" bos*', [1, 3])]:
        assert list(c.boolean(query)) == want, query
    # Several words need positions, which this collection has not.
    with pytest.raises(ValueError, match="positions") as raised:
        c.boolean('"new york" OR boston')
    assert not hasattr(raised.value, "position")
    with pytest.raises(ValueError) as raised:
        c.boolean('boston OR "new york')
    assert (str(raised.value), raised.value.position) == ("unclosed '\"' at position 10", 10)
    # With positions, the words of a phrase must stand next to each other
    # in its order; punctuation between them does not count.
    source = tmp_path / "p.src"
    source.write_bytes(SEPARATOR.join(docs + [b"New... York!", b"new big york"]))
    qvindexer.makeindex(str(source), str(tmp_path / "p"), "c", 0, positions=True)
    c = qvindexer.Collection(tmp_path / "p", "c")
    for query, want in [('"new york"', [1, 5]), ('"york new"', [2]), ('"new york" OR boston', [1, 3, 5]),
                        ('"new york" NOT boston', [5]), ('"new york" AND "york new"', []),
                        ('"new york boston"', []), ('"york AND"', [1]), ('new york', [1, 2, 5, 6])]:
        assert list(c.boolean(query)) == want, query
