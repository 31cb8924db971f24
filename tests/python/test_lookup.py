"""Word lookups and posting lists of built collections, checked against an
inversion computed here from the source documents."""
import re
import struct
import threading
from collections import Counter, defaultdict

import pytest

import qvindexer


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


def stem_method(directory, name):
    data = (directory / f"{name}.invf.dict.blocked").read_bytes()
    return struct.unpack_from("<I", data, 4 + 8 * 4)[0]


def words(doc, table):
    """The inversion's words of a document: maximal runs of allowed bytes
    starting at a non-blank, cut at 255 bytes and before a fifth digit,
    without trailing blanks."""
    out, i, n = [], 0, len(doc)
    while i < n:
        if not table[doc[i]] or doc[i] == 0x20:
            i += 1
            continue
        j, digits = i, 0
        while j < n and j - i < 255 and table[doc[j]]:
            if 0x30 <= doc[j] <= 0x39:
                digits += 1
                if digits > 4:
                    break
            j += 1
        word = doc[i:j].rstrip(b" ")
        out.append(word)
        i += len(word)
    return out


def fold(word):
    return re.sub(rb"[A-Z]", lambda m: m.group().lower(), word)


def inversion(docs, table, folding):
    """word -> [(document, count)] for every word of the documents."""
    lists = defaultdict(list)
    for n, doc in enumerate(docs, 1):
        counts = Counter(fold(w) if folding else w for w in words(doc, table))
        for w, c in counts.items():
            lists[w].append((n, c))
    return lists


def build(tmp_path, docs, kind):
    src = tmp_path / "src"
    src.write_bytes(b"\x02".join(docs))
    directory = tmp_path / kind
    if kind == "class":
        qvindexer.makeClassIndex(str(src), str(directory), "c")
    else:
        qvindexer.makeindex(str(src), str(directory), "c", stem=int(kind[-1]))
    return directory


@pytest.fixture(params=["stem0", "stem1", "class"])
def collection(request, tmp_path, stdlib_source):
    _, docs = stdlib_source
    kind = request.param
    if kind == "class":  # labels: the text's lines, separated by ';'
        docs = [d.replace(b"\n", b";") for d in docs]
    directory = build(tmp_path, docs, kind)
    table = (directory / "c.chartab").read_bytes()
    return qvindexer.Collection(directory, "c"), docs, table, stem_method(directory, "c"), kind


def test_posting_lists_equal_an_inversion_of_the_source(collection):
    c, docs, table, method, kind = collection
    folding = bool(method & 1)
    expected = inversion(docs, table, folding)
    assert len(expected) > 1000
    checked = set()
    stems = {}
    for word, plist in expected.items():
        # With suffix stripping several words share a stem; only words it
        # leaves alone have a list of their own to compare whole.
        found = c.lookup(word)
        assert found is not None, word
        ordinal, documents, occurrences = found
        got = c.postings(word)
        if method & 2:
            stems.setdefault(ordinal, []).append(word)
            assert {d for d, _ in plist} <= {d for d, _ in got}, word
            continue
        assert got == plist, word
        assert (documents, occurrences) == (len(plist), sum(k for _, k in plist))
        checked.add(ordinal)
    if method & 2:
        # A stem's list is the merge of the lists of every word stemming to it.
        for ordinal, group in stems.items():
            merged = Counter()
            for w in group:
                merged.update(dict(expected[w]))
            assert c.postings(group[0]) == sorted(merged.items()), group
    else:
        assert len(checked) == len(expected)  # no two words share an ordinal
    if kind == "class":
        assert any(b" " in w for w in expected)


def test_absent_words_and_queries_that_are_not_one_word(collection):
    c, docs, table, method, kind = collection
    for query in ["qqqxyzzyqqq", b"qqqxyzzyqqq", "", ";;;", "12345", "x" * 300, "\u20ac"]:
        assert c.lookup(query) is None, query
        assert c.postings(query) == [], query
    with pytest.raises(TypeError):
        c.lookup(17)


def test_query_parsing_and_text_encoding(tmp_path):
    docs = [b"Caf\xe9 r\xe9sum\xe9 ABC", b"abc ab1234", b"\xe2\x82\xac"]
    c = qvindexer.Collection(build(tmp_path, docs, "stem0"), "c")
    assert c.postings("caf\u00e9") == c.postings(b"CAF\xe9") == [(1, 1)]
    assert c.postings("  abc, ") == [(1, 1), (2, 1)]  # non-word bytes around it are dropped
    assert c.postings("ab1234") == [(2, 1)]
    assert c.lookup("ab 1234") is None
    # The euro sign is not Latin-1: it is looked up as its UTF-8 bytes, all
    # three of them word bytes.
    assert c.postings("\u20ac") == [(3, 1)]


def test_lookup_ignores_the_process_wide_character_table(tmp_path):
    labels = tmp_path / "labels"
    labels.write_bytes(b"red car;blue\x02red car")
    qvindexer.makeClassIndex(str(labels), str(tmp_path / "k"), "k")
    plain = build(tmp_path, [b"red car", b"car"], "stem0")  # installs the plain table last
    k = qvindexer.Collection(tmp_path / "k", "k")
    assert k.postings("red car") == [(1, 1), (2, 1)]
    assert qvindexer.Collection(plain, "c").lookup("red car") is None


def test_damaged_files_raise_error(tmp_path, capfd):
    directory = build(tmp_path, [b"one two three", b"two"], "stem0")
    (directory / "c.chartab").write_bytes(b"\x01" * 10)
    with pytest.raises(qvindexer.Error, match=r"c\.chartab"):
        qvindexer.Collection(directory, "c").lookup("two")
    directory = build(tmp_path, [b"one two three", b"two"], "stem0")
    invf = directory / "c.invf"
    invf.write_bytes(invf.read_bytes()[:84])
    c = qvindexer.Collection(directory, "c")
    assert c.lookup("two") is not None
    capfd.readouterr()
    with pytest.raises(qvindexer.Error, match=r"c\.invf") as failure:
        c.postings("two")
    assert c.document(2) == b"two"  # the documents stay readable
    # A reader reports through the exception alone, without the prefix of
    # whichever command ran last.
    assert " : " not in failure.value.message
    assert capfd.readouterr().err == ""


def test_threads_share_one_collection(tmp_path, stdlib_source):
    _, docs = stdlib_source
    c = qvindexer.Collection(build(tmp_path, docs, "stem0"), "c")
    queries = ["self", "return", "import", "def", "none"]
    want = {q: c.postings(q) for q in queries}
    wrong = []

    def run():
        for _ in range(20):
            for q in queries:
                if c.postings(q) != want[q]:
                    wrong.append(q)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == [] and all(want.values())
