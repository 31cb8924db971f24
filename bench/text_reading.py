"""Opening a collection and reading its documents, beside tantivy.

For each collection given as DIR/NAME (built beforehand, e.g. with
``qvindexer build``), or, when none is given, for collections built here
of the Python standard library's .py files (one document a file) and of
each shared corpus, in a fresh interpreter each time:

- opening: the wall time of Collection(dir, name) and the growth of the
  process's resident memory (VmRSS) it causes, then the time of the first
  document after opening and of the first ranked query, and of the same
  query again (what the first one pays for opening is the difference);
- reading: the rate of reading every document, in MB of document bytes
  per second (best of --rounds), by iteration over the collection.

With --tantivy the documents of each collection are also put into a
tantivy index (stored text, frequencies) and read back by doc address, for
the same rate beside ours and our rate as a share of it.

    .venv/bin/python -P bench/text_reading.py [DIR/NAME...] [--rounds 3] [--tantivy]
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

# Runs in a child interpreter, so that every opening starts from the same
# process state; prints one JSON line.
OPEN_PROBE = r"""
import json, sys, time
import qvindexer

def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])

d, name, query = sys.argv[1], sys.argv[2], sys.argv[3]
before = rss_kb()
t0 = time.perf_counter()
c = qvindexer.Collection(d, name)
t1 = time.perf_counter()
after = rss_kb()
first = c.document(max(1, len(c) // 2))
t2 = time.perf_counter()
c.search(query, 10)
t3 = time.perf_counter()
c.search(query, 10)
t4 = time.perf_counter()
print(json.dumps({"open_ms": (t1 - t0) * 1e3, "open_mb": (after - before) / 1024,
                  "first_doc_ms": (t2 - t1) * 1e3, "first_query_ms": (t3 - t2) * 1e3,
                  "again_ms": (t4 - t3) * 1e3, "docs": len(c)}))
"""

READ_PROBE = r"""
import json, sys, time
import qvindexer

d, name, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
c = qvindexer.Collection(d, name)
best, total = 0.0, 0
for _ in range(rounds):
    t0 = time.perf_counter()
    total = 0
    for _, text in c:
        total += len(text)
    best = max(best, total / (time.perf_counter() - t0))
print(json.dumps({"read_mbs": best / 2**20, "bytes": total, "docs": len(c)}))
"""


def probe(code, *args):
    out = subprocess.run([sys.executable, "-c", code, *map(str, args)], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def tantivy_rate(dir_, name, rounds):
    import time

    import qvindexer
    import tantivy

    c = qvindexer.Collection(dir_, name)
    schema_builder = tantivy.SchemaBuilder()
    schema_builder.add_text_field("body", stored=True, index_option="freq")
    schema = schema_builder.build()
    with tempfile.TemporaryDirectory() as tmp:
        index = tantivy.Index(schema, path=tmp)
        writer = index.writer(heap_size=200_000_000, num_threads=1)
        for _, text in c:
            writer.add_document(tantivy.Document(body=text.decode("utf-8", "replace")))
        writer.commit()
        writer.wait_merging_threads()
        index.reload()
        searcher = index.searcher()
        addresses = [a for _, a in searcher.search(tantivy.Query.all_query(), len(c)).hits]
        best = 0.0
        for _ in range(rounds):
            t0 = time.perf_counter()
            total = 0
            for a in addresses:
                total += len(searcher.doc(a)["body"][0])
            best = max(best, total / (time.perf_counter() - t0))
        return best / 2**20


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("collections", nargs="*", metavar="DIR/NAME")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--query", default="compressed index")
    ap.add_argument("--tantivy", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        run(args.collections or build_default(Path(tmp)), args)


def build_default(tmp):
    import qvindexer

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from real_text import CORPORA, SEPARATOR, stdlib_documents

    sources = [("stdlib", SEPARATOR.join(stdlib_documents()))]
    sources += [(p.stem, p.read_bytes()) for p in sorted(CORPORA.glob("*.src"))]
    qvindexer.verbose(0)
    built = []
    for name, data in sources:
        src = tmp / f"{name}.src"
        src.write_bytes(data)
        qvindexer.makeindex(str(src), str(tmp), name)
        built.append(str(tmp / name))
    return built


def run(collections, args):
    print(f"{'collection':<22} {'docs':>8} {'open ms':>8} {'open MB':>8} {'1st doc ms':>10} "
          f"{'1st query ms':>12} {'again ms':>8} {'read MB/s':>10}" +
          (f" {'tantivy MB/s':>12} {'ours/tantivy':>12}" if args.tantivy else ""))
    for collection in collections:
        path = Path(collection)
        dir_, name = str(path.parent), path.name
        o = probe(OPEN_PROBE, dir_, name, args.query)
        r = probe(READ_PROBE, dir_, name, args.rounds)
        line = (f"{name:<22} {o['docs']:8d} {o['open_ms']:8.1f} {o['open_mb']:8.1f} {o['first_doc_ms']:10.2f} "
                f"{o['first_query_ms']:12.2f} {o['again_ms']:8.2f} {r['read_mbs']:10.0f}")
        if args.tantivy:
            theirs = tantivy_rate(dir_, name, args.rounds)
            line += f" {theirs:12.0f} {r['read_mbs'] / theirs:12.2f}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
