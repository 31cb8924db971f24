"""makeNumIndex from Python: files, arguments, errors and clean-up."""
import os
import threading

import pytest

import qvindexer
S = b"\x02"
COLLECTION_SUFFIXES = [
    "invf", "invf.dict", "invf.idx", "text.idx", "trace", "invf.chunk", "invf.dict.blocked",
    "text", "text.idx.wgt", "weight", "invf.chunk.trans", "invf.dict.hash", "text.dict",
    "text.stats", "weight.approx", "numidx", "numidx2",
]


def build(tmp_path, source_bytes, name="n"):
    source = tmp_path / "src"
    source.write_bytes(source_bytes)
    assert qvindexer.makeNumIndex(str(source), str(tmp_path), name) is None
    return (tmp_path / f"{name}.numidx").read_bytes(), (tmp_path / f"{name}.numidx2").read_bytes()


@pytest.mark.parametrize(
    "source,values,documents",
    [
        (b"12;7\x025", b"5\x027\x0212\x02", b"2\x021\x021\x02"),
        (b"", b"", b""),
        (b"\x02", b"0\x02", b"1\x02"),
        (b"5;-3", b"-3\x025\x02", b"1\x021\x02"),
        (b"1;", b"1\x02", b"1\x02"),
        (b";;", b"0\x020\x02", b"1\x021\x02"),
    ],
)
def test_examples(tmp_path, source, values, documents):
    assert build(tmp_path, source) == (values, documents)


def test_arguments_by_keyword_and_of_every_path_kind(tmp_path):
    source = tmp_path / "src"
    source.write_bytes(b"2;1")
    qvindexer.makeNumIndex(source=source, dir=os.fsencode(tmp_path), name=b"k")
    assert (tmp_path / "k.numidx").read_bytes() == b"1\x022\x02"


@pytest.mark.parametrize(
    "call",
    [
        lambda: qvindexer.makeNumIndex("s", "d"),
        lambda: qvindexer.makeNumIndex("s", "d", "n", "extra"),
        lambda: qvindexer.makeNumIndex(1, "d", "n"),
        lambda: qvindexer.makeNumIndex("s", "d", name=None),
        lambda: qvindexer.makeNumIndex("s", "d", "n", stem=1),
    ],
)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_missing_source_leaves_the_collection(tmp_path):
    qvindexer.verbose(0)
    try:
        text = tmp_path / "docs.src"
        text.write_bytes(b"alpha beta\x02gamma")
        qvindexer.makeindex(str(text), str(tmp_path), "c")
    finally:
        qvindexer.verbose(1)
    for suffix in COLLECTION_SUFFIXES:
        (tmp_path / f"c.{suffix}").write_bytes(b"old")

    missing = str(tmp_path / "missing")
    with pytest.raises(Exception) as e:
        qvindexer.makeNumIndex(missing, str(tmp_path), "c")
    assert isinstance(e.value, qvindexer.Error)
    assert str(e.value) == f"Couldn't open file {missing}"
    assert e.value.message == str(e.value) and e.value.status == 1
    for suffix in COLLECTION_SUFFIXES:
        assert (tmp_path / f"c.{suffix}").read_bytes() == b"old", "a failed build changes nothing"
    assert (e.value.errno, e.value.filename) == (None, None)


def test_output_directory_is_not_created(tmp_path):
    source = tmp_path / "src"
    source.write_bytes(b"1")
    absent = tmp_path / "absent"
    with pytest.raises(qvindexer.Error) as e:
        qvindexer.makeNumIndex(str(source), str(absent), "n")
    assert str(e.value) == f"Couldn't write file {absent}/n.numidx"
    assert not absent.exists()


def test_values_beyond_32_bits_are_refused_with_their_entry(tmp_path):
    source = tmp_path / "src"
    source.write_bytes(b"1;2\x02-2147483649")
    with pytest.raises(qvindexer.Error) as e:
        qvindexer.makeNumIndex(str(source), str(tmp_path), "n")
    assert str(e.value) == (f"Entry 3 of file {source} holds 2147483649, "
                            "which is outside the signed 32-bit range")
    assert not (tmp_path / "n.numidx").exists()


def test_builds_from_threads(tmp_path):
    source = tmp_path / "src"
    source.write_bytes(S.join(b"%d;%d" % (i, -i) for i in range(2000)))
    errors = []

    def run(i):
        try:
            qvindexer.makeNumIndex(str(source), str(tmp_path), f"t{i}")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    expected = sorted([i for i in range(2000)] + [-i for i in range(2000)])
    for i in range(4):
        values = (tmp_path / f"t{i}.numidx").read_bytes().split(S)[:-1]
        assert [int(v) for v in values] == expected
