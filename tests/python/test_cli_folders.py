"""Folder builds over folders as people have them (files too large,
unreadable, compressed, damaged, binary, FIFOs), and builds from standard
input and pipes: what the command line indexes, skips and says."""
import bz2
import gzip
import lzma
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import tracemalloc
import zlib
from pathlib import Path

import pytest

import qvindexer
from qvindexer import cli

from conftest import corpus_file

SEP = qvindexer.SEPARATOR.encode()
NOBODY = 65534  # Debian's nobody and nogroup


def run_cli(*args, input=None, reader=None, cwd=None):
    """(status, stdout bytes, stderr text) of `python -m qvindexer args`;
    `reader`, from private_dir, runs it without the right to read a file
    of mode 000."""
    env = dict(os.environ, PYTHONIOENCODING="utf-8", PYTHONDONTWRITEBYTECODE="1")
    reader = reader or {}
    p = subprocess.run([*reader.get("prefix", []), sys.executable, "-m", "qvindexer",
                        *map(os.fspath, args)],
                       input=input, capture_output=True, timeout=120, env=env, cwd=cwd,
                       **reader.get("popen", {}))
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def corpus_documents(name, count, lo=200, hi=3000):
    """`count` documents of a corpus file, each of lo to hi bytes."""
    docs = corpus_file(name).read_bytes().split(SEP)
    return [d for d in docs if lo <= len(d) <= hi][:count]


def png_bytes(side=12):
    """A real PNG image: signature, IHDR, one IDAT of noise, IEND."""
    def chunk(kind, data):
        crc = zlib.crc32(kind + data)
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", crc)
    noise = random.Random(7)
    rows = b"".join(b"\0" + bytes(noise.randrange(256) for _ in range(side * 3))
                    for _ in range(side))
    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def not_utf8_noise(n=1000):
    """Bytes without NUL, almost none of them well-formed UTF-8."""
    noise = random.Random(3)
    return bytes(noise.choice(b"\x80\x9f\xbf\xc0\xf8\xfe\xff") for _ in range(n))


# Exits 0 when qvindexer imports and the file of mode 000 argv[1] cannot be read.
_PROBE = """\
import sys, qvindexer.cli
try:
    open(sys.argv[1]).close()
except PermissionError:
    sys.exit(0)
sys.exit(3)
"""


def _unprivileged_reader(base):
    """How to run the CLI in `base` so that a file of mode 000 cannot be
    read: as root (who reads anything), as user nobody, to whom `base` is
    then given; when nobody cannot reach this interpreter, as root without
    the capabilities that pass over file modes. None when neither works."""
    nobody = {"popen": {"user": NOBODY, "group": NOBODY, "extra_groups": []}}
    no_override = {"prefix": ["setpriv", "--inh-caps=-dac_override,-dac_read_search",
                              "--bounding-set=-dac_override,-dac_read_search"]}
    candidates = [nobody, no_override] if os.geteuid() == 0 else [{}]
    closed = base / "closed"
    closed.write_bytes(b"")
    closed.chmod(0)
    try:
        for reader in candidates:
            if os.geteuid() == 0:
                owner = NOBODY if reader is nobody else 0
                os.chown(base, owner, owner)
            try:
                probe = subprocess.run([*reader.get("prefix", []), sys.executable, "-c", _PROBE,
                                        closed], cwd=base, capture_output=True,
                                       **reader.get("popen", {}))
            except OSError:  # no setpriv
                continue
            if probe.returncode == 0:
                return reader
        return None
    finally:
        closed.unlink()


@pytest.fixture
def private_dir():
    """A temporary folder, and the `reader` of run_cli that cannot read a
    file of mode 000 in it."""
    base = Path(tempfile.mkdtemp(prefix="qv-folders-"))
    try:
        reader = _unprivileged_reader(base)
        if reader is None:
            pytest.skip("no way here to run the CLI without the right to read a file")
        yield base, reader
    finally:
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def awkward_tree(private_dir):
    """A folder with one file of every kind a real one holds, and what a
    build with --max-size 4K should make of it: the documents (relative
    name, bytes) in order, and the warning of every skipped file."""
    base, reader = private_dir
    root = base / "tree"
    (root / "docs").mkdir(parents=True)
    text = corpus_documents("fortunes.src", 4)
    french = corpus_documents("utf8/manfr.src", 1, 1000, 2000)
    marked = {name: doc + b"\n" + name.encode() + b"\n"
              for name, doc in zip(["gzwordmark", "bzwordmark", "xzwordmark"], text[1:])}
    files = {
        "a-plain.txt": text[0],
        "docs/changelog.gz": gzip.compress(marked["gzwordmark"]),
        "docs/manual.txt.bz2": bz2.compress(marked["bzwordmark"]),
        "docs/NEWS.xz": lzma.compress(marked["xzwordmark"]),
        "docs/big.txt": b"\n".join(corpus_documents("fortunes.src", 40))[:5000],
        "docs/huge.log.gz": gzip.compress(b"\n".join(text) * 40),
        "docs/broken.gz": gzip.compress(text[0])[:-20],
        "image.png": png_bytes(),
        "noise.dat": not_utf8_noise(),
        "secret.txt": text[0],
        "zz-fran\u00e7ais.txt": french[0],
    }
    for rel, data in files.items():
        (root / rel).write_bytes(data)
    (root / "secret.txt").chmod(0)
    os.mkfifo(root / "docs" / "pipe")  # opened, it would hang the build
    documents = [("a-plain.txt", text[0]), ("docs/NEWS", marked["xzwordmark"]),
                 ("docs/changelog", marked["gzwordmark"]),
                 ("docs/manual.txt", marked["bzwordmark"]), ("zz-fran\u00e7ais.txt", french[0])]
    warnings = {
        "docs/big.txt": "too large (5,000 bytes, the limit is 4,096)",
        "docs/huge.log.gz": "too large (over the limit of 4,096 bytes once decompressed)",
        "docs/broken.gz": "damaged gzip data (Compressed file ended before the end-of-stream "
                          "marker was reached)",
        "image.png": "binary (a NUL byte in its first 8 KB)",
        "noise.dat": "binary (1,000 of its first 1,000 bytes are not UTF-8)",
        "secret.txt": "unreadable (Permission denied)",
    }
    warnings = {rel: f"qvindexer: skipping {root}/{rel}: {why}" for rel, why in warnings.items()}
    return root, base, reader, documents, warnings


def test_folder_build_skips_what_it_cannot_index(awkward_tree):
    root, base, reader, documents, warnings = awkward_tree
    out = base / "coll"
    status, stdout, stderr = run_cli("build", "--from-dir", root, out, "t", "--max-size", "4K",
                                     reader=reader, cwd=base)
    assert status == 0, stderr
    assert sorted(stderr.splitlines()) == sorted(warnings.values())
    size = sum(len(d) for _, d in documents) + len(documents) - 1
    assert re.fullmatch(rf"built t in {re.escape(str(out))}: {len(documents)} documents, "
                        rf"{size:,} bytes of source, \d+\.\d\d s; "
                        r"skipped 2 too large, 1 unreadable, 1 damaged, 2 binary\n",
                        stdout.decode()), stdout
    assert (out / "t.docnames").read_text("utf-8").splitlines() == [name for name, _ in documents]
    assert [d for _, d in qvindexer.Collection(out, "t")] == [d for _, d in documents]
    # Nothing of the staged source stays beside the collection.
    assert all(f.startswith("t.") for f in os.listdir(out)), os.listdir(out)

    # --quiet: no summary, and no word of files left out by the build's
    # own rules; a file it failed to read is still reported.
    status, stdout, stderr = run_cli("build", "--from-dir", root, out, "q", "--max-size", "4K",
                                     "-q", reader=reader, cwd=base)
    assert (status, stdout) == (0, b"")
    assert sorted(stderr.splitlines()) == sorted(warnings[rel] for rel in ("docs/broken.gz",
                                                                            "secret.txt"))


def test_compressed_files_are_searched_and_shown_decompressed(awkward_tree):
    root, base, reader, documents, _ = awkward_tree
    out = base / "coll"
    assert run_cli("build", "--from-dir", root, out, "t", "--max-size", "4K",
                   reader=reader, cwd=base)[0] == 0
    for mark, name in [("gzwordmark", "docs/changelog"), ("bzwordmark", "docs/manual.txt"),
                       ("xzwordmark", "docs/NEWS")]:
        status, stdout, stderr = run_cli("search", out, "t", mark, "--boolean")
        assert status == 0, stderr
        head, line = stdout.decode().splitlines()
        number, path = line.split()[:2]
        assert (head, path) == ("1 document", name)
        status, shown, _ = run_cli("show", out, "t", number)
        assert (status, shown) == (0, dict(documents)[name])


@pytest.mark.parametrize("flags, kept", [
    ([], []),
    (["--binary"], ["image.png", "noise.dat"]),
    (["--encoding", "latin-1"], ["noise.dat"]),  # no NUL: text to a Latin-1 reader
])
def test_binary_files_kept_on_request(tmp_path, flags, kept):
    root = tmp_path / "tree"
    root.mkdir()
    files = {"image.png": png_bytes(), "noise.dat": not_utf8_noise(),
             "text.txt": corpus_documents("fortunes.src", 1)[0]}
    for rel, data in files.items():
        (root / rel).write_bytes(data)
    status, stdout, stderr = run_cli("build", "--from-dir", root, tmp_path / "c", "t", *flags)
    assert status == 0, stderr
    names = sorted(kept + ["text.txt"])
    assert (tmp_path / "c" / "t.docnames").read_text("utf-8").splitlines() == names
    assert [d for _, d in qvindexer.Collection(tmp_path / "c", "t")] == \
        [files[n].replace(SEP, b" ") for n in names]
    skipped = 2 - len(kept)
    assert stdout.decode().endswith(f" s; skipped {skipped} binary\n" if skipped else " s\n")


def test_failed_folder_build_keeps_the_old_collection(tmp_path):
    good, bad = tmp_path / "good", tmp_path / "bad"
    good.mkdir()
    bad.mkdir()
    (good / "a.txt").write_bytes(b"zebra text")
    (bad / "image.png").write_bytes(png_bytes())
    out = tmp_path / "c"
    assert run_cli("build", "--from-dir", good, out, "t")[0] == 0
    before = {f: (out / f).read_bytes() for f in os.listdir(out)}
    status, stdout, stderr = run_cli("build", "--from-dir", bad, out, "t")
    assert (status, stdout) == (1, b"")
    assert stderr.splitlines() == [
        f"qvindexer: skipping {bad}/image.png: binary (a NUL byte in its first 8 KB)",
        f"qvindexer: no file below {bad} could be indexed (skipped 1 binary)"]
    assert {f: (out / f).read_bytes() for f in os.listdir(out)} == before


# ---- what read_document makes of one file ---------------------------------------------


def _listed(path):
    return cli.folder_documents(str(path.parent), skip=None, include=[path.name])[0]


@pytest.mark.parametrize("change, detail", [
    (os.remove, "unreadable (No such file or directory)"),
    (lambda p: p.write_bytes(p.read_bytes() + b" and more"),
     "unreadable (it changed after the folder was listed)"),
    (lambda p: (os.remove(p), os.mkfifo(p)), "unreadable (no longer a regular file)"),
])
def test_file_changed_since_the_listing_is_skipped(tmp_path, change, detail):
    path = tmp_path / "f.txt"
    path.write_bytes(b"text as listed")
    listed = _listed(path)
    change(path)
    with pytest.raises(cli.Skipped) as skipped:
        cli.read_document(listed, 1000)
    assert (skipped.value.reason, skipped.value.detail) == (cli.UNREADABLE, detail)


@pytest.mark.parametrize("name, data, kind", [
    ("cut.gz", gzip.compress(b"some text " * 50)[:-30], "gzip"),
    ("bad-crc.gz", gzip.compress(b"some text")[:-8] + b"\0\0\0\0" + struct.pack("<I", 9), "gzip"),
    ("not-gzip.gz", b"plain text in disguise", "gzip"),
    ("cut.bz2", bz2.compress(b"some text " * 50)[:-10], "bzip2"),
    ("not-bzip2.bz2", b"plain text in disguise", "bzip2"),
    ("cut.xz", lzma.compress(b"some text " * 50)[:-10], "xz"),
    ("not-xz.xz", b"plain text in disguise", "xz"),
])
def test_damaged_compressed_files(tmp_path, name, data, kind):
    (tmp_path / name).write_bytes(data)
    with pytest.raises(cli.Skipped) as skipped:
        cli.read_document(_listed(tmp_path / name), 1 << 20)
    assert skipped.value.reason == cli.DAMAGED
    assert skipped.value.detail.startswith(f"damaged {kind} data (")


@pytest.mark.parametrize("suffix, compress", [(".gz", gzip.compress), (".bz2", bz2.compress),
                                              (".xz", lzma.compress)])
def test_decompression_stops_past_the_limit(tmp_path, suffix, compress):
    limit = 1 << 20
    path = tmp_path / ("bomb" + suffix)
    # 64 MB in a few KB: sixteen streams of 4 MB each, one after the other,
    # as each of these formats allows.
    path.write_bytes(compress(b"a" * (4 << 20)) * 16)
    listed = _listed(path)
    tracemalloc.start()
    try:
        with pytest.raises(cli.Skipped) as skipped:
            cli.read_document(listed, limit)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert skipped.value.reason == cli.TOO_LARGE
    assert peak < 16 << 20  # (xz's decoder alone holds 8 MB)
    # At the limit exactly, the document is taken whole, across streams.
    path.write_bytes(compress(b"a" * (limit - 10)) + compress(b"b" * 10))
    assert cli.read_document(_listed(path), limit) == b"a" * (limit - 10) + b"b" * 10


def test_document_names_lose_only_a_compressed_ending():
    cases = {"a/changelog.Debian.gz": "a/changelog.Debian", "x.tar.xz": "x.tar",
             "b.bz2": "b", "dir.gz/file": "dir.gz/file", "a/.gz": "a/.gz",
             "notes.GZ": "notes.GZ", "plain.txt": "plain.txt", "gz": "gz"}
    assert {rel: cli.document_name(rel) for rel in cases} == cases


# ---- the binary test ---------------------------------------------------------------------


def reference_ill_formed(data, cut):
    """Bytes of `data` outside well-formed UTF-8 sequences, by the table of
    well-formed byte sequences in the Unicode standard (chapter 3)."""
    second = {**{b: (0x80, 0xBF, 2) for b in range(0xC2, 0xE0)},
              0xE0: (0xA0, 0xBF, 3), 0xED: (0x80, 0x9F, 3), 0xF0: (0x90, 0xBF, 4),
              0xF4: (0x80, 0x8F, 4),
              **{b: (0x80, 0xBF, 3) for b in [*range(0xE1, 0xED), 0xEE, 0xEF]},
              **{b: (0x80, 0xBF, 4) for b in range(0xF1, 0xF4)}}
    i = bad = 0
    while i < len(data):
        if data[i] < 0x80:
            i += 1
            continue
        lo, hi, length = second.get(data[i], (1, 0, 1))
        good = 1
        while good < length and i + good < len(data):
            ok = lo <= data[i + good] <= hi if good == 1 else 0x80 <= data[i + good] <= 0xBF
            if not ok:
                break
            good += 1
        if length > 1 and good == length:
            i += length
        elif length > 1 and i + good == len(data) and cut:
            i = len(data)  # a sequence the end of the sample cuts short
        else:
            bad += 1
            i += 1
    return bad


def test_ill_formed_utf8_count_matches_the_standard_table():
    pieces = [b"a", b"text ", "\u00e9".encode(), "\u4e2d".encode(), "\U0001f600".encode(),
              b"\x80", b"\xbf", b"\xc0\xaf", b"\xc1\xbf", b"\xe0\x80\xaf", b"\xe0\xa0",
              b"\xed\xa0\x80", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf4\x8f",
              b"\xf5", b"\xff", b"\xe4\xb8", b"\xf0\x9f\x98"]
    rng = random.Random(11)
    for _ in range(3000):
        sample = b"".join(rng.choice(pieces) for _ in range(rng.randrange(1, 12)))
        for cut in (False, True):
            assert cli.ill_formed_utf8_bytes(sample, cut) == reference_ill_formed(sample, cut), \
                (sample, cut)


@pytest.mark.parametrize("document, encoding, binary", [
    (b"", "utf-8", False),
    (b"a" * 8191 + b"\0", "utf-8", True),  # a NUL at the last byte looked at
    (b"a" * 8192 + b"\0", "utf-8", False),  # and one past it
    (b"a" * 8191 + b"\0", "latin-1", True),
    (b"\xff" * 4096 + b"a" * 4096, "utf-8", False),  # half not UTF-8 is not more than half
    (b"\xff" * 4097 + b"a" * 4095, "utf-8", True),
    (b"\xff" * 4097 + b"a" * 4095, "latin-1", False),
    (("\u4e2d" * 3000).encode(), "utf-8", False),  # 8 KB end in the middle of a character
    (b"\xe4\xb8", "utf-8", True),  # the end of a short file is not a cut
    ("caf\u00e9 cr\u00e8me, d\u00e9j\u00e0 vu ".encode("latin-1") * 20, "utf-8", False),
])
def test_binary_reason(document, encoding, binary):
    assert (cli.binary_reason(document, encoding) is not None) == binary


# ---- sources that are not regular files ----------------------------------------------


@pytest.fixture
def corpus_source(tmp_path):
    docs = corpus_documents("fortunes.src", 300, 1, 10_000)
    path = tmp_path / "src"
    path.write_bytes(SEP.join(docs))
    return path, docs


@pytest.mark.parametrize("how", ["file", "stdin from a pipe", "stdin from a file",
                                 "/dev/stdin", "process substitution"])
def test_source_through_a_pipe(tmp_path, corpus_source, how):
    source, docs = corpus_source
    out = tmp_path / "c"
    data = source.read_bytes()
    if how == "file":
        status, stdout, stderr = run_cli("build", source, out, "n")
    elif how == "stdin from a pipe":
        status, stdout, stderr = run_cli("build", "-", out, "n", input=data)
    elif how == "/dev/stdin":
        status, stdout, stderr = run_cli("build", "/dev/stdin", out, "n", input=data)
    elif how == "stdin from a file":
        with open(source, "rb") as f:
            p = subprocess.run([sys.executable, "-m", "qvindexer", "build", "-", out, "n"],
                               stdin=f, capture_output=True, timeout=120)
        status, stdout, stderr = p.returncode, p.stdout, p.stderr.decode()
    else:
        p = subprocess.run(["bash", "-c", 'exec "$0" -m qvindexer build <(cat "$1") "$2" n',
                            sys.executable, source, out], capture_output=True, timeout=120)
        status, stdout, stderr = p.returncode, p.stdout, p.stderr.decode()
    assert status == 0, stderr
    assert stdout.decode().startswith(f"built n in {out}: {len(docs)} documents, "
                                      f"{len(data):,} bytes of source, ")
    assert [d for _, d in qvindexer.Collection(out, "n")] == docs
    assert all(f.startswith("n.") for f in os.listdir(out)), os.listdir(out)


@pytest.mark.parametrize("args, words", [
    (["--max-size", "12Q"], "'12Q' is not a size"),
    (["--max-size", "1.5M"], "'1.5M' is not a size"),
    (["--max-size", "-1"], "not a size"),
    (["--max-size", "4G"], f"longest document a build takes, {cli._native.MAX_DOCUMENT_BYTES:,}"),
    (["--max-size", str(cli._native.MAX_DOCUMENT_BYTES + 1)], "longest document a build takes"),
])
def test_max_size_errors(tmp_path, args, words):
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a").write_bytes(b"text")
    status, stdout, stderr = run_cli("build", "--from-dir", tmp_path / "tree", tmp_path / "c",
                                     "n", *args)
    assert (status, stdout) == (2, b"")
    assert len(stderr.splitlines()) == 1 and stderr.startswith("qvindexer: ") and words in stderr
    assert not (tmp_path / "c").exists()


@pytest.mark.parametrize("flag", [["--max-size", "1K"], ["--binary"]])
def test_folder_flags_need_a_folder(tmp_path, flag):
    (tmp_path / "src").write_bytes(b"one")
    status, _, stderr = run_cli("build", tmp_path / "src", tmp_path / "c", "n", *flag)
    assert status == 2 and "go with --from-dir" in stderr and len(stderr.splitlines()) == 1


@pytest.mark.parametrize("text, size", [("4096", 4096), ("4K", 4096), ("4k", 4096),
                                        ("2M", 2 << 20), ("0", 0), (" 2 M ", 2 << 20)])
def test_max_size_values(text, size):
    assert cli.max_size(text) == size
