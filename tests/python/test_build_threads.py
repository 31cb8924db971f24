"""Builds on several threads write the files of a one-thread build, to the
byte, and fail as it fails."""
import errno

import pytest

import qvindexer
from conftest import SEPARATOR, corpus_file, stdlib_sources
from test_publication import small_disk, write_source  # noqa: F401 (a fixture)


pytestmark = pytest.mark.usefixtures("quiet")  # no progress lines

THREADS = (2, 3, 8)


def files_of(directory):
    # The perfect hash draws from the clock; the rest must match.
    return {p.name: p.read_bytes() for p in directory.iterdir() if not p.name.endswith(".hash")}


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """Real text in many short documents, empty documents (first and last
    too) and one of the longest a build takes."""
    parts = [b"", corpus_file("jargon.src").read_bytes()[:600_000], b"", b"",
             corpus_file("utf8/manfr.src").read_bytes()[:600_000]]
    longest = bytearray(b"word " * (qvindexer.MAX_DOCUMENT_BYTES // 5 + 1))[:qvindexer.MAX_DOCUMENT_BYTES]
    parts += [bytes(longest), corpus_file("fortunes.src").read_bytes()[:400_000], b""]
    path = tmp_path_factory.mktemp("threads_source") / "s.src"
    path.write_bytes(SEPARATOR.join(parts))
    return path


BUILDS = [
    ("latin-1 folded", qvindexer.makeindex, {"stem": 0}),
    ("latin-1 stemmed", qvindexer.makeindex, {"stem": 1}),
    ("utf-8 folded", qvindexer.makeindex, {"stem": 0, "encoding": "utf-8"}),
    ("utf-8 stemmed", qvindexer.makeindex, {"stem": 1, "encoding": "utf-8"}),
    ("classes", qvindexer.makeClassIndex, {}),
    ("utf-8 classes", qvindexer.makeClassIndex, {"encoding": "utf-8"}),
]


@pytest.mark.parametrize("name,build,options", BUILDS, ids=[b[0] for b in BUILDS])
def test_every_thread_count_writes_the_files_of_one(tmp_path, source, name, build, options):
    build(source, tmp_path / "1", "c", threads=1, **options)
    want = files_of(tmp_path / "1")
    assert "c.invf" in want and "c.text" in want
    for threads in THREADS:
        build(source, tmp_path / str(threads), "c", threads=threads, **options)
        got = files_of(tmp_path / str(threads))
        assert sorted(got) == sorted(want)
        assert [n for n in want if got[n] != want[n]] == [], f"threads={threads}"
    # The default (the machine's cores, up to 8) too.
    build(source, tmp_path / "default", "c", **options)
    assert files_of(tmp_path / "default") == files_of(tmp_path / "8")


def test_a_full_disk_fails_as_on_one_thread(small_disk, tmp_path):  # noqa: F811
    big = write_source(tmp_path / "big.src", stdlib_sources()[:200])
    small = write_source(tmp_path / "small.src", stdlib_sources()[:3])
    qvindexer.makeindex(small, small_disk, "c", stem=1)
    before = {p.name: p.read_bytes() for p in small_disk.iterdir()}
    messages = []
    for threads in (1, 2, 8):
        with pytest.raises(qvindexer.Error) as info:
            qvindexer.makeindex(big, small_disk, "c", stem=1, threads=threads)
        assert info.value.errno == errno.ENOSPC
        messages.append(info.value.message)
        # Nothing left behind: the old collection as it was, no staging area.
        assert {p.name: p.read_bytes() for p in small_disk.iterdir()} == before
    assert messages == [messages[0]] * len(messages)


@pytest.mark.parametrize("threads,error", [
    (0, ValueError), (-1, ValueError), (1025, ValueError), ("2", TypeError), (2.0, TypeError),
    (True, TypeError),
])
def test_threads_must_be_a_positive_int(tmp_path, threads, error):
    src = write_source(tmp_path / "s.src", stdlib_sources()[:2])
    for build in (qvindexer.makeindex, qvindexer.makeClassIndex):
        with pytest.raises(error):
            build(src, tmp_path, "c", threads=threads)
    assert list(tmp_path.iterdir()) == [src]


def test_the_command_line_takes_threads(tmp_path, source):
    from test_cli import assert_one_error_line, run_cli

    for threads in ("1", "3"):
        status, stdout, stderr = run_cli("build", source, tmp_path / threads, "c", "--threads", threads, "-q")
        assert status == 0, stderr
    assert files_of(tmp_path / "3") == files_of(tmp_path / "1")
    for bad in ("0", "x", "1025"):
        status, stdout, stderr = run_cli("build", source, tmp_path / "bad", "c", "--threads", bad)
        assert status == 2 and stdout == b""
        assert_one_error_line(stderr)
        assert "number of threads" in stderr
    assert not (tmp_path / "bad").exists()
