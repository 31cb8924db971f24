"""Collection.snippet: the text of a document around a query's words.

The snippets of real text are held against a second reading of each
document here: its words found by plain Python (the Latin-1 table, or
utf8_reference's UAX #29 words), each word's key taken from the
collection's own lookup, and the best window found by trying every run of
matched words."""
import random
import re

import pytest

import qvindexer
import utf8_reference as ref
from conftest import SEPARATOR, corpus_file

ON, OFF = "\ue000", "\ue001"  # marks that no corpus text holds
MARKED = re.compile(f"{ON}(.*?){OFF}", re.S)
BLANKS = " \t\n\r\f\v"
LATIN1_RUN = re.compile(rb"[0-9A-Za-z\xc0-\xff]+")


def latin1_words(doc):
    """(begin, end) of each word of a Latin-1 document (bytes, which are its
    characters): runs of the alphanumeric table, cut before a fifth digit
    and at 255 bytes."""
    out = []
    for m in LATIN1_RUN.finditer(doc):
        piece, digits = m.start(), 0
        for k in range(m.start(), m.end()):
            is_digit = 48 <= doc[k] <= 57
            if k > piece and (k - piece == 255 or (is_digit and digits == 4)):
                out.append((piece, k))
                piece, digits = k, 0
            digits += is_digit
        out.append((piece, m.end()))
    return out


def utf8_words(doc):
    """(begin, end) in characters of each word piece of a UTF-8 document."""
    out, at = [], 0
    for is_word, piece in ref._pieces(doc, ref.INDEX_LIMIT):
        if is_word and ref.fold(piece):
            out.append((at, at + len(piece)))
        at += len(piece)
    return out


class Reading:
    """A collection with the second reading of its documents."""

    def __init__(self, collection, docs, utf8):
        self.c, self.docs, self.utf8 = collection, docs, utf8
        self._keys = {}

    def text(self, n):
        doc = self.docs[n - 1]
        return doc.decode("utf-8") if self.utf8 else doc.decode("latin-1")

    def words(self, n):
        """(begin, end, text) of document n's words, in characters."""
        text = self.text(n)
        spans = utf8_words(self.docs[n - 1]) if self.utf8 else latin1_words(self.docs[n - 1])
        return [(b, e, text[b:e]) for b, e in spans]

    def key(self, word):
        """The word's stem, by its ordinal in the collection's dictionary."""
        if word not in self._keys:
            found = self.c.lookup(word.encode("utf-8" if self.utf8 else "latin-1"))
            self._keys[word] = None if found is None else found[0]
        return self._keys[word]


def best_run(words, keys, width):
    """The run of matched words (a list of (begin, end, text)) of most
    distinct keys, then most words, then earliest, spanning at most `width`
    characters: every run tried."""
    matched = [w for w in words if keys(w[2]) is not None]
    best, best_value = [], (0, 0)
    for i in range(len(matched)):
        for j in range(i, len(matched)):
            if matched[j][1] - matched[i][0] > width:
                break
            run = matched[i:j + 1]
            value = (len({keys(w[2]) for w in run}), len(run))
            if value > best_value:
                best, best_value = run, value
    return best


def check_snippet(reading, n, query, width):
    """The snippet of document n is a piece of its text, cut between words,
    at most `width` characters, and marks the best run of query words."""
    text = reading.text(n)
    words = reading.words(n)
    query_keys = {reading.key(w) for w in re.findall(r"\S+", query)} - {None}
    keys = lambda word: k if (k := reading.key(word)) in query_keys else None
    got = reading.c.snippet(n, query, width, (ON, OFF))
    plain = got.replace(ON, "").replace(OFF, "")
    assert len(plain) <= width and plain == plain.strip(BLANKS)
    expected = best_run(words, keys, width)
    assert MARKED.findall(got) == [w[2] for w in expected], (n, query, width)
    inside = {p for b, e, _ in words for p in range(b + 1, e)}
    first, last = (expected[0][0], expected[-1][1]) if expected else (0, 0)
    at = [p for p in range(len(text) - len(plain) + 1) if text.startswith(plain, p)
          and p not in inside and p + len(plain) not in inside and p <= first and last <= p + len(plain)]
    assert at, (n, query, width, got)
    if not expected:
        assert text.lstrip(BLANKS).startswith(plain)


def sample_pairs(reading, numbers, count, seed):
    """(document, query, width) triples over the documents `numbers`: one to
    three words of the document, now and then with a word of another."""
    rng = random.Random(seed)
    pairs = []
    while len(pairs) < count:
        n = rng.choice(numbers)
        words = [w for *_, w in reading.words(n) if '"' not in w]
        if not words:
            continue
        picked = rng.sample(words, min(len(words), rng.randint(1, 3)))
        if rng.random() < 0.3:
            other = [w for *_, w in reading.words(rng.choice(numbers)) if '"' not in w]
            picked += rng.sample(other, min(1, len(other)))
        pairs.append((n, " ".join(picked), rng.choice([12, 40, 80, 160])))
    return pairs


def build(tmp_path_factory, corpus, documents, stem, encoding):
    docs = corpus_file(corpus).read_bytes().split(SEPARATOR)[:documents]
    d = tmp_path_factory.mktemp("snippets")
    (d / "s.src").write_bytes(SEPARATOR.join(docs))
    qvindexer.verbose(0)
    qvindexer.makeindex(d / "s.src", d, "s", stem=stem, encoding=encoding)
    reading = Reading(qvindexer.Collection(d, "s"), docs, encoding == "utf-8")
    reading.source = d / "s.src"
    return reading


@pytest.fixture(scope="module")
def jargon(tmp_path_factory):
    return build(tmp_path_factory, "jargon.src", 800, 0, "latin-1")


@pytest.fixture(scope="module")
def jargon_stemmed(tmp_path_factory):
    return build(tmp_path_factory, "jargon.src", 800, 3, "latin-1")


@pytest.fixture(scope="module")
def french(tmp_path_factory):
    return build(tmp_path_factory, "utf8/manfr.src", 120, 1, "utf-8")


@pytest.mark.parametrize("name, count", [("jargon", 200), ("jargon_stemmed", 200), ("french", 100)])
def test_snippets_of_real_text(request, name, count):
    reading = request.getfixturevalue(name)
    numbers = range(1, len(reading.docs) + 1)
    if reading.utf8:  # the reference's word breaks are slow on long documents
        numbers = [n for n in numbers if len(reading.docs[n - 1]) < 6000]
    for n, query, width in sample_pairs(reading, list(numbers), count, seed=7):
        check_snippet(reading, n, query, width)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """Latin-1 and UTF-8 collections of a few made-up documents."""
    latin1 = [b"A short Zebra.", b"x" * 200 + b" zebra " + b"y" * 200, b"caf\xe9 cr\xe8me",
              b"  one two three four five six", b"a b c d e f zebra g h i j k"]
    utf8 = ["α" * 5 + " " + "β" * 5 + " " + "γ" * 5, "zebra 😀😀😀😀 lion",
            "Die Straße und der Fluss"]
    d = tmp_path_factory.mktemp("small")
    (d / "l.src").write_bytes(SEPARATOR.join(latin1))
    (d / "u.src").write_bytes(SEPARATOR.join(t.encode("utf-8") for t in utf8))
    qvindexer.verbose(0)
    qvindexer.makeindex(d / "l.src", d, "l", stem=3)
    qvindexer.makeindex(d / "u.src", d, "u", stem=1, encoding="utf-8")
    return qvindexer.Collection(d, "l"), qvindexer.Collection(d, "u")


@pytest.mark.parametrize("utf8, n, query, width, mark, expected", [
    # shorter than the width: all of it, case folded as the collection folds
    (0, 1, "zebra", 160, ("[", "]"), "A short [Zebra]."),
    (0, 1, b"ZEBRA", 160, ("<<b>>", "<</b>>"), "A short <<b>>Zebra<</b>>."),
    # a phrase's occurrence marked as one, its words elsewhere each
    (0, 1, '"short zebra"', 160, ("[", "]"), "A [short Zebra]."),
    (0, 1, '"zebra short"', 160, ("[", "]"), "A [short] [Zebra]."),
    (0, 5, '"b c" "c d" e', 160, ("[", "]"), "a [b c] [d] [e] f zebra g h i j k"),
    # a word wider than the width stands alone or, as the first, shows nothing
    (0, 2, "zebra", 20, ("[", "]"), "[zebra]"),
    (0, 2, "x" * 200, 20, ("[", "]"), ""),
    (0, 3, "caf\u00e9", 160, ("\u00bb", "\u00ab"), "\u00bbcaf\u00e9\u00ab cr\u00e8me"),
    # no word of the query: the start, cut after a word, blanks trimmed
    (0, 4, "", 13, ("[", "]"), "one two"),
    (0, 4, "!!! zebra", 15, ("[", "]"), "one two three"),
    # the room shared on both sides of the words, cut between words
    (0, 5, "zebra", 11, ("[", "]"), "f [zebra] g"),
    (0, 5, "zebra a k", 100, ("", ""), "a b c d e f zebra g h i j k"),
    # code points, not bytes, and never half of one
    (1, 1, "", 16, ("[", "]"), "\u03b1" * 5 + " " + "\u03b2" * 5),
    (1, 2, "zebra", 10, ("[", "]"), "[zebra] " + "\U0001f600" * 4),
    (1, 2, "lion", 13, ("[", "]"), "[lion]"),  # starting at a word, not in the emoji
    (1, 3, "STRASSE", 14, ("*", "*"), "Die *Stra\u00dfe* und"),
])
def test_snippet_cases(small, utf8, n, query, width, mark, expected):
    assert small[utf8].snippet(n, query, width, mark) == expected


def test_prefix_pieces_mark_the_words_they_start(small):
    latin1, _ = small
    try:
        got = latin1.snippet(5, "zeb* b", 160)
    except ValueError as e:  # the collection cannot search prefixes yet
        assert "zeb" in str(e)
        return
    assert got == "a [b] c d e f [zebra] g h i j k"


def test_snippet_arguments(small):
    latin1, utf8 = small
    assert latin1.snippet(5, "zebra") == latin1.snippet(5, "zebra", 160, ("[", "]"))
    assert utf8.snippet(n=3, query="fluss", width=5, mark=["<", ">"]) == "<Fluss>"
    for bad in (0, len(latin1) + 1, -1, 1 << 70):
        with pytest.raises(IndexError):
            latin1.snippet(bad, "zebra")
    for width in (0, -5, -(1 << 70)):
        with pytest.raises(ValueError):
            latin1.snippet(1, "zebra", width)
    for mark in (("[",), ("[", "]", "!"), (1, 2), "[]", ("[", b"]"), None):
        with pytest.raises(ValueError):
            latin1.snippet(1, "zebra", 10, mark)
    with pytest.raises(TypeError):
        latin1.snippet(1, 5)


def test_sharded_snippets_are_those_of_one_collection(tmp_path, jargon):
    qvindexer.build_shards(jargon.source, tmp_path, "j", 3)
    sharded = qvindexer.Collection(tmp_path, "j")
    assert isinstance(sharded, qvindexer.ShardedCollection)
    for n in (1, 2, 300, 301, 555, len(jargon.docs)):
        assert sharded.snippet(n, "hacker program", 60) == jargon.c.snippet(n, "hacker program", 60)
    for bad in (0, len(jargon.docs) + 1):
        with pytest.raises(IndexError):
            sharded.snippet(bad, "hacker")
