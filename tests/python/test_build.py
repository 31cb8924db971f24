"""The build entry points: arguments, results, the character table, clean-up."""
import errno
import os
import threading

import pytest

import qvindexer
from conftest import runs_beside

COLLECTION_SUFFIXES = [
    "invf", "invf.dict", "invf.idx", "text.idx", "trace", "invf.chunk", "invf.dict.blocked",
    "text", "text.idx.wgt", "weight", "invf.chunk.trans", "invf.dict.hash", "text.dict",
    "text.stats", "weight.approx", "numidx", "numidx2",
]


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines


def test_module_surface():
    assert qvindexer.SEPARATOR == "\x02" and isinstance(qvindexer.SEPARATOR, str)
    assert issubclass(qvindexer.Error, Exception)
    err = qvindexer.Error("text", 3)
    assert isinstance(err, Exception)


@pytest.mark.parametrize(
    "call",
    [
        lambda: qvindexer.makeindex(1, "d", "n"),
        lambda: qvindexer.makeindex("s", "d"),
        lambda: qvindexer.makeindex("s", "d", "n", stem="yes"),
        lambda: qvindexer.makeindex("s", "d", "n", 0, 1),
        lambda: qvindexer.makeClassIndex("s", "d", "n", stem=1),
        lambda: qvindexer.makeClassIndex("s", "d", None),
        lambda: qvindexer.verbose("loud"),
        lambda: qvindexer.verbose(),
    ],
)
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def chartab(directory, name):
    data = (directory / f"{name}.chartab").read_bytes()
    assert len(data) == 256 and set(data) <= {0, 1}
    return data


@pytest.mark.parametrize("kind", [str, bytes, os.fspath, lambda p: p])
def test_paths_of_every_kind(tmp_path, kind):
    source = tmp_path / "in.src"
    source.write_bytes(b"alpha\x02beta")
    out = tmp_path / "coll"
    to_arg = (lambda p: os.fsencode(p)) if kind is bytes else kind
    assert qvindexer.makeindex(to_arg(source), to_arg(out), to_arg("c"), stem=1) is None
    assert sum(chartab(out, "c")) == 126


def test_class_index_installs_the_label_table(tmp_path):
    source = tmp_path / "in.src"
    source.write_bytes(b"red wine; white wine")
    assert qvindexer.makeClassIndex(source=str(source), dir=str(tmp_path), name="labels") is None
    table = chartab(tmp_path, "labels")
    assert table[ord(" ")] == 1 and table[ord(";")] == 0 and table[ord("_")] == 1
    # A later makeindex installs its own table again.
    qvindexer.makeindex(str(source), str(tmp_path), "words")
    assert chartab(tmp_path, "words")[ord(" ")] == 0


def test_earlier_collection_files_are_removed_and_directory_reused(tmp_path):
    source = tmp_path / "in.src"
    source.write_bytes(b"x")
    for suffix in COLLECTION_SUFFIXES:
        (tmp_path / f"c.{suffix}").write_bytes(b"stale")
    (tmp_path / "c.other").write_bytes(b"kept")
    qvindexer.makeindex(str(source), str(tmp_path), "c")
    for suffix in COLLECTION_SUFFIXES:
        path = tmp_path / f"c.{suffix}"
        assert not path.exists() or path.read_bytes() != b"stale", suffix
    assert (tmp_path / "c.other").read_bytes() == b"kept"


def test_verbosity_zero_prints_nothing(tmp_path, capfd):
    source = tmp_path / "in.src"
    source.write_bytes(b"a\x02b")
    qvindexer.makeindex(str(source), str(tmp_path), "c")
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_builds_from_threads_are_serialised(tmp_path):
    source = tmp_path / "in.src"
    source.write_bytes(b"a\x02b\x02c")
    errors = []

    def build(i):
        try:
            qvindexer.makeindex(str(source), str(tmp_path / f"d{i}"), "c")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=build, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for i in range(4):
        assert sum(chartab(tmp_path / f"d{i}", "c")) == 126


def test_missing_source_raises_error_and_the_process_builds_again(tmp_path, stdlib_source):
    missing = tmp_path / "no-such.src"
    with pytest.raises(qvindexer.Error) as info:
        qvindexer.makeindex(str(missing), str(tmp_path / "c"), "c")
    assert info.value.message == f"qv_passes : Cannot open {missing}: No such file or directory"
    assert info.value.status == 1
    assert (info.value.errno, info.value.filename) == (errno.ENOENT, str(missing))
    assert isinstance(info.value, Exception)
    assert not (tmp_path / "c").exists(), "the directory that the failed build made goes with it"
    # Nothing is left locked or half-set: the next build succeeds.
    source, _ = stdlib_source
    qvindexer.makeindex(str(source), str(tmp_path / "c"), "c")
    assert (tmp_path / "c" / "c.invf.dict").exists()


def test_other_threads_run_during_a_build(tmp_path, stdlib_source):
    source, _ = stdlib_source
    big = tmp_path / "big.src"
    data = source.read_bytes()
    big.write_bytes(b"\x02".join([data] * 8))

    def build():
        qvindexer.makeindex(str(big), str(tmp_path / "c"), "c", stem=1)

    assert runs_beside(build, attempts=5), "the build held the GIL"
    assert (tmp_path / "c" / "c.invf.dict").exists()


def test_error_text_is_the_printed_line(tmp_path):
    with pytest.raises(qvindexer.Error) as info:
        qvindexer.makeindex(str(tmp_path / "none"), str(tmp_path), "c")
    assert str(info.value) == info.value.message
