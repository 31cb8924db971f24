"""Reading a built collection's documents back: qvindexer.Collection."""
import threading

import pytest

import qvindexer


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


@pytest.fixture
def built(tmp_path, stdlib_source):
    """A finished collection of real text, with a few awkward documents."""
    path, docs = stdlib_source
    every_byte = bytes(b for b in range(256) if b != 2)
    docs = [b""] + docs[:20] + [b"", b"", b"x" * 3000, every_byte] + docs[20:]
    path.write_bytes(b"\x02".join(docs))
    qvindexer.makeindex(str(path), str(tmp_path / "coll"), "c", stem=1)
    return tmp_path / "coll", docs


def test_every_document_comes_back(built):
    directory, docs = built
    c = qvindexer.Collection(directory, "c")
    assert len(c) == len(docs)
    assert not (directory / "c.text.idx").exists()  # offsets come from the weighted index
    for n, doc in enumerate(docs, 1):
        assert c.document(n) == doc
    assert list(c) == list(enumerate(docs, 1))


def test_document_numbers_outside_the_collection(built):
    directory, docs = built
    c = qvindexer.Collection(str(directory), b"c")
    for n in (0, -1, len(docs) + 1, 2**40):
        with pytest.raises(IndexError):
            c.document(n)
    with pytest.raises(TypeError):
        c.document("1")


def test_missing_and_damaged_files_raise_error(built, tmp_path):
    directory, _ = built
    with pytest.raises(qvindexer.Error) as missing:
        qvindexer.Collection(tmp_path, "nothing")
    assert "nothing.text" in missing.value.message and missing.value.status == 1
    text = directory / "c.text"
    text.write_bytes(text.read_bytes()[:-1])
    with pytest.raises(qvindexer.Error, match=r"c\.text"):
        qvindexer.Collection(directory, "c")


def test_threads_read_one_collection_at_once(built):
    directory, docs = built
    c = qvindexer.Collection(directory, "c")
    wrong = []

    def read(offset):
        for n in range(1 + offset, len(docs) + 1, 4):
            if c.document(n) != docs[n - 1]:
                wrong.append(n)

    threads = [threading.Thread(target=read, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
