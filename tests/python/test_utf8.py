"""Collections built with encoding "utf-8": their postings, ordinals,
rankings, boolean sets, stems, class labels, documents and rule file, held
against utf8_reference, a plain Python reading of the word rule that the
first tests here check against Unicode's own word break test file."""
import math
import random
import unicodedata
from collections import Counter, defaultdict

import pytest

import utf8_reference as ref
from conftest import corpus_file

try:
    import qvindexer
except ImportError:  # the reference's own checks run without the library
    qvindexer = None

if not (ref.data_directory() / "auxiliary" / "WordBreakProperty.txt").exists():
    pytest.skip("no Unicode data files", allow_module_level=True)

SEP = b"\x02"


def library(test):
    """A test of built collections, without the builds' progress lines."""
    test = pytest.mark.usefixtures("quiet")(test)
    return pytest.mark.skipif(qvindexer is None, reason="qvindexer is not installed")(test)


# ---- the reference against the standard and the rule's own examples ---------------


def test_reference_word_breaks_follow_the_unicode_test_file():
    assert ref.data_version() == ref.UNICODE_VERSION
    cases = wrong = 0
    with open(ref.data_directory() / "auxiliary" / "WordBreakTest.txt", encoding="utf-8") as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            text, want = "", []
            for field in fields:  # code points between ÷ (a boundary) and × (none)
                if field == "\u00f7":
                    want.append(len(text))
                elif field != "\u00d7":
                    text += chr(int(field, 16))
            cases += 1
            wrong += ref.word_breaks(text) != want
    assert cases > 1800 and wrong == 0


def test_reference_decoding_keeps_every_ill_formed_byte_apart():
    # Python's codec, with each byte of an ill-formed subsequence escaped
    # on its own, is an independent decoder of the same Table 3-7.
    fragments = [b"a", b" ", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xe2\x82",
                 b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xf4\x8f\xbf\xbf",
                 b"\xf4\x90\x80\x80", b"\xf5", b"\xff", b"\x80", b"\xbf", b"\xf0\x9f", b"\xc2"]
    rng = random.Random(3)
    for _ in range(3000):
        data = b"".join(rng.choices(fragments, k=rng.randint(0, 12)))
        assert ref.decode(data) == data.decode("utf-8", "surrogateescape"), data
        assert ref.encode(ref.decode(data)) == data
    assert [s for s, _ in ref.segments(ref.decode(b"\xe2\x82A"))] == ["\udce2", "\udc82", "A"]


@pytest.mark.parametrize("text, keys", [
    ("don't 3.14 foo_bar", ["don't", "3.14", "foo_bar"]),
    (" ... \u2014 ", []),
    ("北京ひら", ["北", "京", "ひ", "ら"]),
    ("カタカナ", ["カタカナ"]),
    ("\U0001d400 \ufb01le cafe\u0301", ["a", "file", "café"]),
    ("Straße STRASSE", ["strasse", "strasse"]),
    ("Москва ΣΟΦΟΣ σοφός", ["москва", "σοφοσ", "σοφόσ"]),
    ("1234567890 a12b345c6 \u0661\u0662\u0663\u0664\u0665", ["1234", "5678", "90", "a12b34", "5c6",
                                                            "\u0661\u0662\u0663\u0664", "\u0665"]),
    (b"\xe2\x82A caf\xe9 x\xc3", ["a", "caf", "x"]),
    ("é" * 130, ["é" * 127, "é" * 3]),
    # Combining marks past the limit are words of their own.
    ("e" + "\u0301" * 300, ["é" + "\u0301" * 126, "\u0301" * 127, "\u0301" * 46]),
])
def test_reference_keys_of_the_rule_examples(text, keys):
    assert ref.query_keys(text) == [k.encode() for k in keys]


def test_reference_cuts_a_long_key_on_a_code_point():
    piece = "\ufdfa" * 10  # 30 bytes, some 330 once NFKC spells the ligatures out
    full = unicodedata.normalize("NFKC", piece).encode()
    (key,) = ref.query_keys(piece)
    assert full.startswith(key) and 252 <= len(key) <= 255 and key.decode()


@pytest.mark.parametrize("text, first_is_word, tokens", [
    ("", True, []),
    ("word", True, ["word"]),
    (" word.", False, [" ", "word", "."]),
    ("北京", True, ["北", "", "京"]),
    ("a" * 20, True, ["a" * 15, "", "a" * 5]),
    ("x" + "." * 20, True, ["x", "." * 15, "", "." * 5]),
    ("é" * 8, True, ["é" * 7, "", "é"]),
    ("123456 7", True, ["1234", "", "56", " ", "7"]),
])
def test_reference_text_tokens(text, first_is_word, tokens):
    assert ref.text_tokens(text.encode()) == (first_is_word, [t.encode() for t in tokens])


def test_reference_text_tokens_alternate_and_rebuild_the_document():
    rng = random.Random(11)
    for doc in fuzz_documents(rng, 400):
        first, tokens = ref.text_tokens(doc)
        assert b"".join(tokens) == doc
        assert all(len(t) <= ref.TEXT_LIMIT for t in tokens)
        assert tokens[-1:] != [b""]
        parts = ref.segments(ref.decode(doc))
        words, others = tokens[0 if first else 1::2], tokens[1 if first else 0::2]
        for is_word, kind in ((True, words), (False, others)):
            assert b"".join(kind) == b"".join(ref.encode(s) for s, w in parts if w == is_word)


def test_reference_labels():
    doc = "Café Crème;Straße\u00a0Nord;  МОСКВА река  ;label 12345;a\u200bb\u2003c!d\U0001d400"
    doc = doc.encode() + b"x\xffy\t\xc3\xa9"
    assert ref.labels(doc) == ["Café Crème", "Straße", "Nord", "МОСКВА река", "label 1234", "5",
                               "a", "b", "c", "d\U0001d400x", "y", "é"]
    assert ref.label_keys("  STRASSE  \u2116 1 ".encode()) == [b"strasse  no 1"]
    assert ref.labels(("a" * 20).encode(), ref.TEXT_LIMIT) == ["a" * 15, "a" * 5]


# ---- helpers -----------------------------------------------------------------------


def fuzz_documents(rng, count):
    """Documents of fragments that meet every limit and awkward byte."""
    fragments = [b"word", b"Caf\xc3\xa9", "北京".encode(), b"x" * 40, b"1234567890",
                 b"3.14", b" ", b"   ", b"\r\n", b"." * 20, b"\xc2\xa0", b"\xe2\x82", b"\xff",
                 b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\x80" * 17, b"caf\xe9",
                 ("e" + "\u0301" * 20).encode(), "\U0001f468\u200d\U0001f469\u200d\U0001f467".encode(),
                 "\U0001f1eb\U0001f1f7\U0001f1e9".encode(), ("é" * 9).encode(),
                 "\u0645\u0631\u062d\u0628\u0627".encode(), "\u05d0\"\u05d1".encode(), b"a_b", b"'",
                 "\u0661\u0662\u0663\u0664\u0665".encode(), b"\x00\x01\x7f", "\ufb01".encode()]
    return [b"".join(rng.choices(fragments, k=rng.randint(1, 25))) for _ in range(count)]


def inversion(docs, pieces_of):
    """(key -> [(document, count)], key -> the first piece that gave it)."""
    lists, probes = defaultdict(list), {}
    for n, doc in enumerate(docs, 1):
        counts = Counter()
        for piece in pieces_of(doc):
            key = ref.fold(piece)
            if key:
                counts[key] += 1
                probes.setdefault(key, piece)
        for key, count in counts.items():
            lists[key].append((n, count))
    return lists, probes


def queries(lists, probes, parse):
    """key -> a query that parses to that key alone: its first source
    piece, else the key itself; None for a key that no query reaches, a
    piece that a limit cut and that parses otherwise on its own ("127.0."
    of 127.0.0.1 alone is the word 127.0 and a non-word)."""
    return {key: next((q for q in (probes[key], key) if parse(q) == [key]), None) for key in lists}


def check_postings(c, docs, pieces_of=ref.word_pieces, parse=ref.query_keys):
    """Every key's postings and ordinal in `c` are the reference's; returns
    the reference's lists and the keys that no query reaches."""
    lists, probes = inversion(docs, pieces_of)
    query_of = queries(lists, probes, parse)
    unreachable = []
    for rank, key in enumerate(sorted(lists)):
        query = query_of[key]
        if query is None:
            unreachable.append(key)
            continue
        plist = lists[key]
        assert c.postings(query) == plist, key
        assert c.lookup(query) == (rank, len(plist), sum(k for _, k in plist)), key
    return lists, unreachable


def build(tmp_path, docs, name="c", stem=0, encoding="utf-8", labels=False):
    source = tmp_path / f"{name}.src"
    source.write_bytes(SEP.join(docs))
    directory = tmp_path / name
    if labels:
        qvindexer.makeClassIndex(str(source), str(directory), name, encoding=encoding)
    else:
        qvindexer.makeindex(str(source), str(directory), name, stem, encoding=encoding)
    return directory, qvindexer.Collection(directory, name)


def stats_figures(directory, name):
    """label -> number of the report's lines "label : number"."""
    figures = {}
    for line in qvindexer.stats(directory, name, exact=True).splitlines():
        label, colon, value = line.partition(" : ")
        if colon and value.split() and value.split()[0].isdigit():
            figures[label.strip()] = int(value.split()[0])
    return figures


class TextDictionary:
    """The figures of the text passes' dictionary that the reference's
    tokens give: distinct words and non-words (the empty token among them),
    their bytes, and every word token."""

    def __init__(self):
        self.words, self.others, self.word_tokens = set(), set(), 0

    def add(self, doc):
        first, tokens = ref.text_tokens(doc)
        words = tokens[0 if first else 1::2]
        self.words.update(words)
        self.others.update(tokens[1 if first else 0::2])
        self.word_tokens += len(words)

    def check(self, figures):
        want = {"Words in collection [dict]": self.word_tokens,
                "Words in dict": len(self.words),
                "Non-words in dict": len(self.others),
                "Total chars of distinct words": sum(map(len, self.words)),
                "Total chars of distinct non-words": sum(map(len, self.others))}
        assert {label: figures[label] for label in want} == want


# ---- real text ---------------------------------------------------------------------


@library
# All of manfr, a little over half of mande: some 10 s each.
@pytest.mark.parametrize("corpus, megabytes", [("manfr", 6), ("mande", 5)])
def test_corpus_postings_ordinals_and_documents(tmp_path, corpus, megabytes):
    path = corpus_file(f"utf8/{corpus}.src")
    docs, size = [], 0
    for doc in path.read_bytes().split(SEP):
        if size > megabytes << 20:
            break
        docs.append(doc)
        size += len(doc) + 1
    # Python's NFKC is Unicode 14.0's: the same as 15.0's on text without
    # characters that 14.0 leaves unassigned.
    characters = set(ref.decode(b"".join(docs)))
    assert not [ch for ch in characters if unicodedata.category(ch) == "Cn"]
    directory, c = build(tmp_path, docs, corpus)
    assert (directory / f"{corpus}.wordrule").read_text() == f"utf-8 words {ref.UNICODE_VERSION}\n"
    dictionary = TextDictionary()

    def pieces_of(doc):  # one segmentation of each document for both
        dictionary.add(doc)
        return ref.word_pieces(doc)

    lists, unreachable = check_postings(c, docs, pieces_of)
    print(f"{corpus}: {len(docs)} documents, {len(lists)} keys, "
          f"{len(unreachable)} without a query of their own")
    assert len(lists) > 20000 and len(unreachable) <= len(lists) // 200
    figures = stats_figures(directory, corpus)
    dictionary.check(figures)
    # The ordinals ran 0, 1, ... over the reference's keys: with as many
    # keys in the collection, the vocabularies are one set.
    assert figures["Words in stem"] == len(lists)
    assert figures["Words in collection [stem]"] == sum(k for plist in lists.values() for _, k in plist)
    assert len(c) == len(docs)
    assert all(c.document(n) == doc for n, doc in enumerate(docs, 1))


# ---- a small multilingual fixture --------------------------------------------------

FIXTURE = {
    "01-fr.txt": "Le café est très bon. Les crèmes brûlées de Noël, à l'Hôtel-Dieu.",
    "02-fr-upper.txt": "TRÈS CAFÉ NOIR, TRÈS CHAUD",
    "03-de.txt": "In München ist die Straße breit. Die Größe der Brücke über die Isar.",
    "04-de-upper.txt": "DIE STRASSE NACH MÜNCHEN IST LANG",
    "05-ru.txt": "Москва — столица России. Улицы Москвы.",
    "06-ru-upper.txt": "МОСКВА. КРАСНАЯ ПЛОЩАДЬ.",
    "07-el.txt": "Η Αθήνα είναι σοφή. ΟΔΟΣ ΣΤΑΔΙΟΥ, ΣΟΦΟΣ.",
    "08-zh.txt": "北京是中国的首都。我爱北京天安门。東京とカタカナ",
    "09-zh-apart.txt": "南京和北方",
    "10-bytes.txt": b"caf\xe9 cr\xe8me \xff\xfe stra\xdfe; a valid caf\xc3\xa9 \xe2\x82A \xed\xa0\x80",
    "11-decomposed.txt": "cafe\u0301 au lait, tre\u0300s",
    "12-ligature.txt": "the \ufb01le system, \ufb01nal \ufb01les",
    "13-ascii.txt": "a plain file of ASCII text",
    "14-letter.txt": "la lettre é seule",
}
FIXTURE_DOCS = [v if isinstance(v, bytes) else v.encode() for _, v in sorted(FIXTURE.items())]

QUERIES = ["café", "très", "München", "Straße", "STRASSE", "strasse",
           "Москва", "МОСКВА",
           "北京", "\ufb01le", "file", "cafe\u0301", "é", "σοφος",
           "οδοσ", "カタカナ", "caf", "\U0001d41f\U0001d422\U0001d425\U0001d41e"]
BOOLEAN_QUERIES = {
    "café OR Москва": lambda P, U: P("café") | P("москва"),
    "München NOT breit": lambda P, U: P("münchen") - P("breit"),
    "(北京 OR \ufb01le) AND NOT plain": lambda P, U: ((P("北") & P("京")) | P("file")) - P("plain"),
    "NOT très": lambda P, U: U - P("très"),
}


class Cosine:
    """The cosine ranking over the reference's keys (no stemming)."""

    def __init__(self, docs):
        self.counts = [Counter(ref.keys(d)) for d in docs]
        f_t = Counter(k for dc in self.counts for k in dc)
        self.idf = {k: math.log(len(docs) / f) for k, f in f_t.items()}
        self.length = [math.sqrt(sum((n * self.idf[k]) ** 2 for k, n in dc.items()))
                       for dc in self.counts]

    def scores(self, query):
        q = Counter(ref.query_keys(query))
        out = {}
        for d, dc in enumerate(self.counts, 1):
            dot = sum(n * dc[k] * self.idf[k] ** 2 for k, n in q.items() if k in dc)
            if dot > 0:
                out[d] = dot / self.length[d - 1]
        return out

    def holders(self, query):
        """The documents that hold every key of the query."""
        keys = ref.query_keys(query)
        return {d for d, dc in enumerate(self.counts, 1) if keys and all(k in dc for k in keys)}


def check_fixture_answers(search, boolean, printed=False):
    """`search(q)` -> [(doc, score)] and `boolean(q)` -> [doc] answer as
    the reference does; `printed` scores have four decimals."""
    model = Cosine(FIXTURE_DOCS)
    universe = set(range(1, len(FIXTURE_DOCS) + 1))
    for query in QUERIES:
        scores = model.scores(query)
        assert scores, query  # every query finds something
        got = search(query)
        assert {d for d, _ in got} == set(scores), query
        for d, s in got:
            want = pytest.approx(scores[d], abs=6e-5) if printed else pytest.approx(scores[d], rel=1e-5)
            assert s == want, (query, d)
        assert [s for _, s in got] == sorted((s for _, s in got), reverse=True), query
        assert boolean(query) == sorted(model.holders(query)), query
    for query, expect in BOOLEAN_QUERIES.items():
        want = expect(model.holders, universe)
        assert 0 < len(want) < len(universe), query
        assert boolean(query) == sorted(want), query


@library
def test_fixture_search_and_boolean_find_the_documents_that_hold_the_words(tmp_path):
    _, c = build(tmp_path, FIXTURE_DOCS)
    check_fixture_answers(lambda q: c.search(q, k=100), lambda q: list(c.boolean(q)))
    check_postings(c, FIXTURE_DOCS)
    zh = sorted(FIXTURE).index("08-zh.txt") + 1
    letter = sorted(FIXTURE).index("14-letter.txt") + 1
    assert [d for d, _ in c.search("é", k=100)] == [letter]
    assert zh not in c.boolean("é")
    # A term of two ideographs is their AND, wherever they stand.
    assert list(c.boolean("北京")) == list(c.boolean("北 京")) == \
        [zh, sorted(FIXTURE).index("09-zh-apart.txt") + 1]
    assert c.lookup("北京") is None and c.postings("北京") == []
    # Bytes are taken as they are: a Latin-1 byte ends the word before it.
    assert c.postings(b"caf\xe9") == c.postings("caf") != []
    assert c.lookup(b"\xe9") is None


@library
def test_fixture_from_the_command_line(tmp_path):
    from test_cli import run_cli

    folder = tmp_path / "tree"
    folder.mkdir()
    for name, text in FIXTURE.items():
        (folder / name).write_bytes(text if isinstance(text, bytes) else text.encode())
    out = tmp_path / "cli"
    status, _, stderr = run_cli("build", "--from-dir", folder, out, "f", "-q")
    assert status == 0, stderr
    assert (out / "f.wordrule").read_text() == f"utf-8 words {ref.UNICODE_VERSION}\n"

    def search(query):
        status, stdout, stderr = run_cli("search", out, "f", query, "-k", "100", "--ranking", "cosine")
        assert status == 0, stderr
        rows = [[p for p in line.split("  ") if p.strip()] for line in stdout.decode().splitlines()]
        return [(int(r[0]), float(r[2])) for r in rows]

    def boolean(query):
        status, stdout, stderr = run_cli("search", out, "f", query, "--boolean")
        assert status == 0, stderr
        return [int(line.split()[0]) for line in stdout.decode().splitlines()[1:]]

    check_fixture_answers(search, boolean, printed=True)
    c = qvindexer.Collection(out, "f")
    assert [doc for _, doc in c] == FIXTURE_DOCS


@library
def test_latin1_build_is_unchanged(tmp_path):
    directory, c = build(tmp_path, FIXTURE_DOCS, encoding="latin-1")
    assert not (directory / "c.wordrule").exists()
    # The byte 0xE9 is a Latin-1 letter of the word, not an ill-formed byte.
    assert c.postings(b"caf\xe9") == [(sorted(FIXTURE).index("10-bytes.txt") + 1, 1)]


# ---- stemming ----------------------------------------------------------------------


@library
def test_stemming_takes_ascii_keys_only(tmp_path):
    docs = ["network connections", "the CONNECTED graph", "connecting", "câbles et fils",
            "un câble", "CÂBLES", "\ufb01les", "a file", "files of the connection"]
    docs = [d.encode() for d in docs]
    _, c = build(tmp_path, docs, stem=1)
    forms = ["connections", "connected", "CONNECTING", "connection"]
    assert len({c.lookup(w)[0] for w in forms}) == 1
    assert list(c.boolean("connected")) == [1, 2, 3, 9]
    # Not stemmed, but folded: the plural finds the plural alone.
    assert c.lookup("câbles")[0] != c.lookup("câble")[0]
    assert c.postings("CÂBLES") == [(4, 1), (6, 1)]
    assert c.postings("câble") == [(5, 1)]
    # The ligature folds to ASCII, so its key is stemmed with the others.
    assert c.lookup("\ufb01les") == c.lookup("files")
    assert {7, 9} <= set(c.boolean("\ufb01les"))


@library
def test_stemmed_corpus_merges_ascii_keys_and_keeps_the_others(tmp_path):
    path = corpus_file("utf8/manfr.src")
    docs = path.read_bytes().split(SEP)[:150]
    _, c = build(tmp_path, docs, stem=1)
    lists, probes = inversion(docs, ref.word_pieces)
    query_of = {k: q for k, q in queries(lists, probes, ref.query_keys).items() if q is not None}
    groups = defaultdict(list)
    for key, query in query_of.items():
        found = c.lookup(query)
        assert found is not None, key
        groups[found[0]].append(key)
    wide = 0
    for ordinal, group in groups.items():
        merged = Counter()
        for key in group:
            merged.update(dict(lists[key]))
        assert c.postings(query_of[group[0]]) == sorted(merged.items()), group
        if not all(k.isascii() for k in group):
            assert len(group) == 1, group  # a key with a byte above ASCII stands alone
            wide += 1
    assert wide > 500 and len(groups) < len(lists)


# ---- class labels ------------------------------------------------------------------


@library
def test_class_labels(tmp_path):
    docs = ["Café Crème;Straße\u00a0Nord;МОСКВА река",
            "café crème  ;  nord;STRASSE;北京 大学",
            "cafe\u0301 CRÈME;москва РЕКА;label 12345",
            "北京\u2003大学;a\u200bb;\ufb01le (draft)"]
    docs = [d.encode() for d in docs] + [b"caf\xe9 cr\xe8me;x\xffy"]
    directory, c = build(tmp_path, docs, labels=True)
    assert (directory / "c.wordrule").read_text() == f"utf-8 labels {ref.UNICODE_VERSION}\n"
    _, unreachable = check_postings(c, docs, ref.labels, ref.label_keys)
    assert unreachable == []
    assert c.postings("CAFÉ CREME") == []
    assert c.postings("Café Crème") == [(1, 1), (2, 1), (3, 1)]
    assert c.postings("nord") == [(1, 1), (2, 1)]  # the no-break space ends a label
    assert c.lookup("Straße\u00a0Nord") is None
    assert c.postings("北京") == [(4, 1)] and c.postings("北京 大学") == [(2, 1)]
    assert c.postings("FILE (DRAFT)") == [(4, 1)]

    # Real text: each line of a manual page is one label or several.
    path = corpus_file("utf8/manfr.src", optional=True)
    if path:
        lines = [d.replace(b"\n", b";") for d in path.read_bytes().split(SEP)[:120]]
        _, c = build(tmp_path, lines, "lines", labels=True)
        lists, unreachable = check_postings(c, lines, ref.labels, ref.label_keys)
        assert len(lists) > 5000 and len(unreachable) <= len(lists) // 1000


# ---- documents with ill-formed bytes -----------------------------------------------


@library
def test_documents_with_ill_formed_bytes_read_back(tmp_path):
    docs = fuzz_documents(random.Random(5), 300)
    docs += [b"", b"\xff", b"\x80" * 40, b"caf\xe9", "é".encode() * 200, b"", b"\xe2\x82A",
             ("e" + "\u0301" * 300).encode(), b"x" * 600, b"1" * 23 + b"\xc3"]
    directory, c = build(tmp_path, docs)
    assert [doc for _, doc in c] == docs
    assert all(c.document(n) == doc for n, doc in enumerate(docs, 1))
    dictionary = TextDictionary()
    for doc in docs:
        dictionary.add(doc)
    dictionary.check(stats_figures(directory, "c"))
    lists, unreachable = check_postings(c, docs)
    # Pieces cut before a fifth digit or after 255 bytes of combining marks
    assert len(unreachable) < 10


# ---- the rule file -----------------------------------------------------------------


@library
@pytest.mark.parametrize("text, named", [
    (b"utf-9 words 15.0.0\n", "utf-9"),
    (b"utf-8 words 99.0.0\n", "99.0.0"),
    (b"", "wordrule"),
    (b"\x00\xff\xfe\n", "wordrule"),
])
def test_unknown_or_damaged_rule_file(tmp_path, text, named):
    directory, c = build(tmp_path, [b"caf\xc3\xa9 one", b"two"])
    assert c.postings("CAFÉ") == [(1, 1)]
    (directory / "c.wordrule").write_bytes(text)
    with pytest.raises(qvindexer.Error) as raised:
        qvindexer.Collection(directory, "c")
    assert named in raised.value.message
