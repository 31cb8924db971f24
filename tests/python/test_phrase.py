"""Collection.phrase on collections built with positions=True, against the
phrases counted here from the source documents (the index words of each
document in order, as test_lookup and utf8_reference find them); builds
without the option, which are unchanged and refuse phrases of two words."""
import json
import random
from collections import Counter, defaultdict

import pytest

import qvindexer
from conftest import SEPARATOR, corpus_file, stdlib_sources
from test_cli import run_cli
from test_lookup import words


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


def phrase_lists(sequences, n):
    """n-gram of keys -> [(document, occurrences)], overlapping ones
    counted, over the documents' key sequences."""
    lists = defaultdict(list)
    for d, seq in enumerate(sequences, 1):
        for gram, count in sorted(Counter(tuple(seq[i:i + n]) for i in range(len(seq) - n + 1)).items()):
            lists[gram].append((d, count))
    return lists


def check_phrases(c, pieces, keys_of_query, count=300, seed=5):
    """Draws `count` runs of 2 or 3 consecutive index words from the
    documents (`pieces`: each document's words, as the source spells them)
    and checks their phrase answers, and those of the runs reversed and
    with an absent word, against the counts of the key sequences."""
    sequences = [keys_of_query(b" ".join(p)) for p in pieces]
    assert all(len(s) == len(p) for s, p in zip(sequences, pieces))
    lists = {n: phrase_lists(sequences, n) for n in (2, 3)}
    rng = random.Random(seed)
    long_enough = [d for d, p in enumerate(pieces) if len(p) >= 3]
    found = 0
    for _ in range(count):
        d = rng.choice(long_enough)
        n = rng.choice((2, 3))
        i = rng.randrange(len(pieces[d]) - n + 1)
        run = pieces[d][i:i + n]
        keys = tuple(sequences[d][i:i + n])
        for query, want in ((b" ".join(run), lists[n][keys]),
                            (b" ".join(reversed(run)), lists[n].get(keys[::-1], [])),
                            (run[0] + b" qqqxyzzyqqq", [])):
            got = c.phrase(query)
            assert got == want, query
            found += bool(got)
    assert found >= count


@pytest.fixture(scope="module", params=["stem0", "stem1"])
def latin1(request, tmp_path_factory):
    docs = [p.read_bytes().replace(SEPARATOR, b" ") for p in stdlib_sources(40)]
    tmp = tmp_path_factory.mktemp(request.param)
    source = tmp / "src"
    source.write_bytes(SEPARATOR.join(docs))
    stem = int(request.param[-1])
    qvindexer.makeindex(source, tmp / "with", "c", stem, positions=True)
    qvindexer.makeindex(source, tmp / "without", "c", stem)
    return tmp, docs


def test_latin1_phrases_equal_counts_from_the_source(latin1):
    tmp, docs = latin1
    c = qvindexer.Collection(tmp / "with", "c")
    table = (tmp / "with" / "c.chartab").read_bytes()
    ordinals = {}

    def keys(text):
        out = []
        for w in words(text, table):
            if w not in ordinals:
                found = c.lookup(w)
                assert found is not None, w
                ordinals[w] = found[0]
            out.append(ordinals[w])
        return out

    check_phrases(c, [words(d, table) for d in docs], keys)


def test_builds_without_positions_are_unchanged_and_refuse_phrases(latin1):
    tmp, _ = latin1
    with_dir, without_dir = tmp / "with", tmp / "without"
    extra = {p.name for p in with_dir.iterdir()} - {p.name for p in without_dir.iterdir()}
    assert extra == {"c.invf.positions"}
    for p in without_dir.iterdir():
        assert p.read_bytes() == (with_dir / p.name).read_bytes(), p.name
    c = qvindexer.Collection(without_dir, "c")
    with pytest.raises(ValueError, match=r"c\.invf\.positions.*positions=True"):
        c.phrase("import os")
    # The message quotes the query in its own characters.
    with pytest.raises(ValueError, match="\"caf\u00e9 au lait\""):
        c.phrase(b"caf\xe9 au lait")
    # One word needs no positions: it is the word's postings.
    assert c.phrase("import") == c.postings("import") != []
    assert c.phrase("") == []


def test_utf8_phrases_equal_counts_from_the_source(tmp_path):
    import utf8_reference as ref
    if not (ref.data_directory() / "auxiliary" / "WordBreakProperty.txt").exists():
        pytest.skip("no Unicode data files")
    docs, size = [], 0
    for doc in corpus_file("utf8/manfr.src").read_bytes().split(SEPARATOR):
        if size > 2 << 20:
            break
        docs.append(doc)
        size += len(doc) + 1
    source = tmp_path / "src"
    source.write_bytes(SEPARATOR.join(docs))
    qvindexer.makeindex(source, tmp_path, "u", encoding="utf-8", positions=True)
    c = qvindexer.Collection(tmp_path, "u")
    # The index words are the pieces that give a key.
    pieces = [[ref.encode(p) if isinstance(p, str) else p for p in ref.word_pieces(d) if ref.fold(p)]
              for d in docs]
    check_phrases(c, pieces, ref.query_keys)


@pytest.mark.parametrize("build, docs, phrase, want", [
    ("index", [b"la la la", b"la di la la"], "la la", [(1, 2), (2, 1)]),
    ("index", [b"la la la", b"la di la la"], "la la la", [(1, 1)]),
    ("index", [b"la la la", b"la di la la"], "la", [(1, 3), (2, 3)]),
    ("index", [b"new York, NEW york.", b"york new"], "new york", [(1, 2)]),
    ("index", [b"new York, NEW york.", b"york new"], "York  new", [(1, 1), (2, 1)]),
    ("index", [b"a b c", b"a c b"], "a b zzz", []),
    ("index", [b"a b c", b"a c b"], ", ;", []),
    ("class", [b"red wine;white wine;red wine", b"white wine;red wine"], "white wine;red wine",
     [(1, 1), (2, 1)]),
])
def test_small_phrases(tmp_path, build, docs, phrase, want):
    source = tmp_path / "src"
    source.write_bytes(SEPARATOR.join(docs))
    if build == "class":
        qvindexer.makeClassIndex(source, tmp_path, "c", positions=True)
    else:
        qvindexer.makeindex(source, tmp_path, "c", positions=True)
    assert qvindexer.Collection(tmp_path, "c").phrase(phrase) == want


def test_command_line_and_shards_pass_the_option_on(tmp_path):
    source = corpus_file("fortunes.src")
    status, _, err = run_cli("build", source, tmp_path / "cli", "f", "--positions", "-q",
                             "--encoding", "latin-1")
    assert status == 0, err
    whole = qvindexer.Collection(tmp_path / "cli", "f")
    qvindexer.build_shards(source, tmp_path / "sharded", "f", 3, positions=True)
    manifest = json.loads((tmp_path / "sharded" / "f.shards").read_text())
    for phrase in ("of the", "it is a", "you will be"):
        joined = []
        for entry in manifest["shards"]:
            part = qvindexer.Collection(tmp_path / "sharded", entry["name"])
            joined += [(entry["first_document"] + d - 1, k) for d, k in part.phrase(phrase)]
        assert joined == whole.phrase(phrase) != [], phrase


def test_phrases_of_common_words_over_long_lists_equal_counts_from_the_source(tmp_path):
    """Fortunes: lists of thousands of postings, so phrases leap through
    the skip blocks of the inverted lists and the blocks of positions;
    once more without the skips, leaping through the positions alone."""
    source = corpus_file("fortunes.src")
    docs = source.read_bytes().split(SEPARATOR)
    qvindexer.makeindex(source, tmp_path, "f", positions=True)
    c = qvindexer.Collection(tmp_path, "f")
    assert len(c.postings("the")) > 50 * 128
    table = (tmp_path / "f.chartab").read_bytes()
    pieces = [words(d, table) for d in docs]
    ordinals = {}

    def keys(text):
        out = []
        for w in words(text, table):
            if w not in ordinals:
                ordinals[w] = c.lookup(w)[0]
            out.append(ordinals[w])
        return out

    sequences = [keys(b" ".join(p)) for p in pieces]
    lists = {n: phrase_lists(sequences, n) for n in (2, 3)}
    common = [b"of the", b"the the", b"in the", b"it is", b"to be", b"is a", b"of the world", b"the end of",
              b"you will be", b"a a", b"and the"]
    for without_skips in (False, True):
        if without_skips:
            (tmp_path / "f.invf.skips").unlink()
            c = qvindexer.Collection(tmp_path, "f")
        for phrase in common:
            want = lists[len(phrase.split())].get(tuple(keys(phrase)), [])
            assert c.phrase(phrase) == want, phrase
        assert sum(len(c.phrase(p)) for p in common) > 5000
        check_phrases(c, pieces, keys, count=100, seed=7)
