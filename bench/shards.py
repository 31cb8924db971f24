"""A sharded build on local processes against one single-threaded
collection and against tantivy at its default threads, in one run; then
the search rate of the sharded collection against the single one.

The source is real text repeated to --mb megabytes (the larger of the
standard library's .py files and the shared corpora, as bench/real_text.py
picks). Every build runs in a fresh process: qvindexer's makeindex on one
thread (threads=1), build_shards with --shards shards on as many local
processes, and
tantivy's writer() at its defaults (stored text, frequencies, default
tokenizer). The queries are 1,000 ranked queries of 1 to 4 words (as
bench/search.py draws them), top 10; the sharded answers are checked
against the single collection's as they are timed.

    .venv/bin/python -P bench/shards.py [--mb 1000] [--shards 8] [--keep DIR]
"""
import argparse
import json
import shutil
import sys
import tempfile
from pathlib import Path

import qvindexer

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peers import CHILD_BUILD, PEAK_MB, Engines, dir_size, run_child  # noqa: E402
from real_text import largest_source, write_source  # noqa: E402
from search import best_rate, make_queries  # noqa: E402

CHILD_SHARDS = PEAK_MB + r"""
import qvindexer
qvindexer.verbose(0)
marks = []
start = time.perf_counter()
qvindexer.build_shards(job["source"], job["out"], "bench", job["shards"],
                       progress=lambda done, total: marks.append(time.perf_counter() - start),
                       **job["kwargs"])
# The steps report when the shards are built, merged, weighted and published.
print(json.dumps({"seconds": time.perf_counter() - start, "peak_mb": peak_mb(), "marks": marks}))
"""


def log(*what):
    print(*what, file=sys.stderr, flush=True)


def fresh(path):
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=1000, help="source size in MB")
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--encoding", default="latin-1", choices=("latin-1", "utf-8"))
    parser.add_argument("--no-tantivy", action="store_true")
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep what is built")
    args = parser.parse_args()

    tmp = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="qv-shards-"))
    tmp.mkdir(parents=True, exist_ok=True)
    try:
        label, docs = largest_source()
        source = tmp / "source.src"
        size, count = write_source(source, docs, args.mb << 20)
        log(f"source: {label} repeated, {size / 1e6:.0f} MB, {count} documents")

        engines = Engines(args.encoding)
        kwargs, env = engines.qv(1)
        single = run_child(CHILD_BUILD, {"engine": "qvindexer", "kwargs": kwargs,
                                         "source": str(source), "out": str(fresh(tmp / "single"))}, env)
        log(f"single: {single['seconds']:.1f} s")
        sharded = run_child(CHILD_SHARDS, {"source": str(source), "out": str(fresh(tmp / "sharded")),
                                           "shards": args.shards,
                                           "kwargs": {"encoding": args.encoding}})
        log(f"sharded: {sharded['seconds']:.1f} s")
        tantivy = None
        if not args.no_tantivy:
            tantivy = run_child(CHILD_BUILD, {"engine": "tantivy", "kwargs": {}, "source": str(source),
                                              "out": str(fresh(tmp / "tantivy"))})
            log(f"tantivy: {tantivy['seconds']:.1f} s")

        one = qvindexer.Collection(tmp / "single", "bench")
        many = qvindexer.Collection(tmp / "sharded", "bench")
        queries = make_queries(docs, args.queries, 7)
        for q in queries:
            want, got = one.search(q, 10), many.search(q, 10)
            if [d for d, _ in want] != [d for d, _ in got] or \
                    any(abs(a - b) > 1e-6 * abs(a) for (_, a), (_, b) in zip(want, got)):
                sys.exit(f"the sharded collection ranks {q!r} otherwise")
        single_rate = best_rate(lambda q: one.search(q, 10), queries, 3)
        sharded_rate = best_rate(lambda q: many.search(q, 10), queries, 3)

        mb = size / 1e6
        rows = [("qvindexer, one collection, " + engines.one_thread_label(), single),
                (f"qvindexer, {args.shards} shards on {args.shards} processes", sharded)]
        if tantivy:
            rows.append(("tantivy, writer() defaults", tantivy))
        print(f"\n### Build of {mb:.0f} MB ({label} repeated, {count} documents)\n")
        print("| build | s | MB/s | peak MB (parent) | sharded speed-up |")
        print("|---|---|---|---|---|")
        for name, r in rows:
            print(f"| {name} | {r['seconds']:.1f} | {mb / r['seconds']:.1f} | {r['peak_mb']:.0f} | "
                  f"{r['seconds'] / sharded['seconds']:.2f}x |")
        marks = sharded["marks"]
        print(f"\nsharded build: shards built {marks[0]:.2f} s, counts merged {marks[1] - marks[0]:.2f} s, "
              f"weighted again {marks[2] - marks[1]:.2f} s, published {marks[3] - marks[2]:.2f} s; "
              "peak MB of the sharded build is its parent's (each shard builds in a process of its own)")
        print(f"\nsizes: one collection {dir_size(tmp / 'single') / 1e6:.0f} MB, shards "
              f"{dir_size(tmp / 'sharded') / 1e6:.0f} MB"
              + (f", tantivy {dir_size(tmp / 'tantivy') / 1e6:.0f} MB" if tantivy else ""))
        print(f"\n### Ranked queries, top 10 ({len(queries)} queries of 1 to 4 words, same answers)\n")
        print("| collection | queries/s |")
        print("|---|---|")
        print(f"| one collection | {single_rate:.0f} |")
        print(f"| {args.shards} shards, searched on native threads at once | {sharded_rate:.0f} |")
        print(f"\nraw: {json.dumps({'single': single, 'sharded': sharded, 'tantivy': tantivy})}")
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
