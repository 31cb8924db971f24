"""Compressed text size and read-back time, beside per-document zlib and zstd.

Builds a collection of the largest real source at hand (a shared corpus or
the Python standard library's .py files joined by the separator, whichever
is larger), or of the file given, then prints one table: the collection's ".text" (and with its
dictionary ".text.dict") as a percentage of the input and the time to read
every document back through qvindexer.Collection, beside zlib level 9 and
zstd level 19 (without and with a dictionary trained on the same documents)
compressing and decompressing each document on its own.

    .venv/bin/python bench/text_compression.py [source-file]

Needs the package qvindexer and, for the zstd rows, zstandard in the
environment. With QV_BUILD_DIR naming a native build, the text is built by
its command executables (the text passes and the build's own dictionary
choice, -S) instead of a whole makeindex, and once more with the complete
dictionary (-C) for the smallest text that a word-by-word code can give.
"""
import os
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import qvindexer

sys.path.insert(0, str(Path(__file__).resolve().parent))
from real_text import SEPARATOR, largest_source  # noqa: E402
ZSTD_DICT_SIZE = 112640  # zstd's own default dictionary size


def documents_of(data):
    docs = data.split(SEPARATOR)
    if docs and docs[-1] == b"" and data.endswith(SEPARATOR):
        docs.pop()  # a separator at the very end makes no document
    return docs


def build_text(src, directory, kind="-S"):
    commands = os.environ.get("QV_BUILD_DIR")
    if not commands:
        qvindexer.makeindex(str(src), str(directory), "b")
        return
    directory.mkdir()
    for args in (["qv_passes", "-T1"], ["qv_compression_dict", kind], ["qv_passes", "-T2"]):
        extra = [str(src)] if args[0] == "qv_passes" else []
        subprocess.run([str(Path(commands, args[0])), "-f", "b", "-d", str(directory)] + args[1:] + extra,
                       check=True, stderr=subprocess.DEVNULL)


def best_of(runs, work):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        work()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    if len(sys.argv) > 1:
        name, data = Path(sys.argv[1]).name, Path(sys.argv[1]).read_bytes()
    else:
        name, docs = largest_source()
        data = SEPARATOR.join(docs)
    docs = documents_of(data)
    total = sum(len(d) for d in docs)
    rows = []

    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp, "bench.src")
        src.write_bytes(data)
        qvindexer.verbose(0)
        build_text(src, Path(tmp, "coll"))
        text = Path(tmp, "coll", "b.text").stat().st_size
        dictionary = Path(tmp, "coll", "b.text.dict").stat().st_size
        coll = qvindexer.Collection(Path(tmp, "coll"), "b")
        assert len(coll) == len(docs)
        assert all(coll.document(n) == d for n, d in enumerate(docs, 1))

        def read_all():
            for _ in coll:
                pass

        rows.append(("qvindexer .text", text, None, best_of(3, read_all)))
        rows.append(("qvindexer .text + .text.dict", text + dictionary, None, None))
        if os.environ.get("QV_BUILD_DIR"):
            # The complete dictionary codes every token by its own frequency:
            # the smallest text a word-by-word code of this collection can give.
            build_text(src, Path(tmp, "complete"), "-C")
            rows.append(("qvindexer .text, complete dictionary", Path(tmp, "complete", "b.text").stat().st_size,
                         None, None))

    packed = [zlib.compress(d, 9) for d in docs]
    rows.append(("zlib -9 per document", sum(map(len, packed)), None,
                 best_of(3, lambda: [zlib.decompress(p) for p in packed])))

    try:
        import zstandard
    except ImportError:
        zstandard = None
    if zstandard is not None:
        cctx = zstandard.ZstdCompressor(level=19)
        packed = [cctx.compress(d) for d in docs]
        dctx = zstandard.ZstdDecompressor()
        rows.append(("zstd -19 per document", sum(map(len, packed)), None,
                     best_of(3, lambda: [dctx.decompress(p) for p in packed])))
        trained = zstandard.train_dictionary(ZSTD_DICT_SIZE, [d for d in docs if d])
        cctx = zstandard.ZstdCompressor(level=19, dict_data=trained)
        packed = [cctx.compress(d) for d in docs]
        dctx = zstandard.ZstdDecompressor(dict_data=trained)
        size = sum(map(len, packed))
        dict_bytes = len(trained.as_bytes())
        rows.append(("zstd -19 per document, trained dictionary", size, dict_bytes,
                     best_of(3, lambda: [dctx.decompress(p) for p in packed])))
        rows.append(("zstd -19 ... + its dictionary", size + dict_bytes, None, None))

    print(f"source: {name}, {len(docs)} documents, {total} bytes")
    print(f"{'method':44} {'bytes':>10} {'% input':>8} {'read all (s)':>13} {'MB/s':>8}")
    for label, size, extra, seconds in rows:
        read = f"{seconds:13.3f}" if seconds is not None else f"{'':13}"
        speed = f"{total / seconds / 1e6:8.1f}" if seconds else f"{'':8}"
        note = f"  (dictionary {extra} bytes)" if extra else ""
        print(f"{label:44} {size:10d} {100.0 * size / total:8.2f} {read} {speed}{note}")
    by_label = {label: size for label, size, _, _ in rows}
    trained = by_label.get("zstd -19 per document, trained dictionary")
    if trained:
        print(f"ratio .text / zstd with dictionary: {rows[0][1] / trained:.3f}; "
              f"both with their dictionaries: {rows[1][1] / by_label['zstd -19 ... + its dictionary']:.3f}")

if __name__ == "__main__":
    main()
