"""Queries per second: Collection.search and Collection.boolean beside tantivy.

Builds one collection from the largest real source at hand (the Python
standard library's .py files, one document per file, or the corpora when
they are larger), and a tantivy index of the same documents (one writer
thread, stored text, frequencies without positions, BM25 as tantivy does it
by default). Then runs, one thread, the same 1,000 queries of 1 to 4 words,
drawn with a fixed seed from the words of the source (so common words come
often), for the top 10 on each, and 1,000 queries of two words joined by
AND, returning every match. The collection answers twice: with its skip
file, and with that file moved away (full decoding of every list). Prints
one table, and the skip file's size beside the inverted file's.

    .venv/bin/python -P bench/search.py [--queries 1000] [--rounds 3] [--source corpora]

--source corpora takes the shared corpora whatever their size: many short
documents, so long lists, where the skips matter most.
"""
import argparse
import random
import re
import sys
import tempfile
import time
from pathlib import Path

import qvindexer

sys.path.insert(0, str(Path(__file__).resolve().parent))
from real_text import SEPARATOR as SEP, corpus_documents, largest_source  # noqa: E402

# The collection's file of skips and score bounds.
SKIPS_SUFFIX = ".invf.skips"


def make_queries(docs, count, seed):
    """Queries of 1 to 4 lower-case words, each a random word occurrence of
    the source (letters only, so that neither engine's query syntax is hit)."""
    rng = random.Random(seed)
    occurrences = []
    for d in rng.sample(docs, min(len(docs), 400)):
        occurrences.extend(w.lower() for w in re.findall(rb"[A-Za-z]{2,}", d))
    return [" ".join(w.decode() for w in rng.choices(occurrences, k=rng.randint(1, 4)))
            for _ in range(count)]


def make_and_queries(docs, count, seed):
    """Pairs of words drawn as make_queries draws them, as (qvindexer's
    "a AND b", tantivy's "+a +b")."""
    rng = random.Random(seed + 1)
    occurrences = []
    for d in rng.sample(docs, min(len(docs), 400)):
        occurrences.extend(w.lower().decode() for w in re.findall(rb"[A-Za-z]{2,}", d))
    pairs = [rng.choices(occurrences, k=2) for _ in range(count)]
    return [f"{a} AND {b}" for a, b in pairs], [f"+{a} +{b}" for a, b in pairs]


def best_rate(run, queries, rounds):
    for q in queries[:100]:  # warm the caches
        run(q)
    best = 0.0
    for _ in range(rounds):
        start = time.perf_counter()
        for q in queries:
            run(q)
        best = max(best, len(queries) / (time.perf_counter() - start))
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--source", choices=("largest", "corpora"), default="largest")
    args = ap.parse_args()
    try:
        import tantivy
    except ImportError:
        tantivy = None
        print("tantivy is not installed: qvindexer alone", file=sys.stderr)

    source_name, docs = largest_source() if args.source == "largest" else ("corpora", corpus_documents())
    queries = make_queries(docs, args.queries, args.seed)
    and_queries, tv_and_queries = make_and_queries(docs, args.queries, args.seed)
    qvindexer.verbose(0)
    rows = []
    sizes = ""
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "source.src"
        src.write_bytes(SEP.join(docs))
        start = time.perf_counter()
        qvindexer.makeindex(str(src), str(Path(tmp) / "qv"), "bench")
        qv_build = time.perf_counter() - start
        skips = Path(tmp) / "qv" / ("bench" + SKIPS_SUFFIX)
        invf = Path(tmp) / "qv" / "bench.invf"
        if skips.exists():
            sizes = (f"skip file {skips.stat().st_size / 2**20:.2f} MB, inverted file"
                     f" {invf.stat().st_size / 2**20:.2f} MB ({skips.stat().st_size / invf.stat().st_size:.3f})")
        moved = Path(tmp) / "skips.away"
        for label, present in (("no skips", False), ("skips", True)):
            if not present and skips.exists():
                skips.rename(moved)
            if present and moved.exists():
                moved.rename(skips)
            if present and not skips.exists():
                continue
            c = qvindexer.Collection(Path(tmp) / "qv", "bench")
            matched = sum(bool(c.search(q, 10)) for q in queries)
            and_matched = sum(len(c.boolean(q)) for q in and_queries)
            rows.append((f"qvindexer ({label})", qv_build,
                         best_rate(lambda q: c.search(q, 10), queries, args.rounds), matched,
                         best_rate(c.boolean, and_queries, args.rounds), and_matched))
            del c

        if tantivy:
            schema_builder = tantivy.SchemaBuilder()
            schema_builder.add_text_field("body", stored=True, index_option="freq")
            schema = schema_builder.build()
            (Path(tmp) / "tv").mkdir()
            start = time.perf_counter()
            index = tantivy.Index(schema, path=str(Path(tmp) / "tv"))
            writer = index.writer(heap_size=200_000_000, num_threads=1)
            for d in docs:
                writer.add_document(tantivy.Document(body=d.decode("utf-8", "replace")))
            writer.commit()
            writer.wait_merging_threads()
            index.reload()
            tv_build = time.perf_counter() - start
            searcher = index.searcher()
            every = len(docs)

            def tv_search(q):
                return searcher.search(index.parse_query(q, ["body"]), 10).hits

            def tv_and(q):
                return searcher.search(index.parse_query(q, ["body"]), every).hits

            matched = sum(bool(tv_search(q)) for q in queries)
            and_matched = sum(len(tv_and(q)) for q in tv_and_queries)
            rows.append(("tantivy (BM25)", tv_build, best_rate(tv_search, queries, args.rounds), matched,
                         best_rate(tv_and, tv_and_queries, args.rounds), and_matched))

    mb = sum(len(d) for d in docs) / 2**20
    print(f"{len(docs)} documents, {mb:.1f} MB ({source_name}); {len(queries)} queries of 1-4 words, top 10,"
          f" and {len(and_queries)} two-word AND queries, every match; best of {args.rounds} rounds, one thread")
    if sizes:
        print(sizes)
    print(f"{'engine':<22} {'build s':>8} {'top-10 q/s':>11} {'matched':>8} {'AND q/s':>9} {'AND docs':>9}"
          f" {'top-10 / qv':>12} {'AND / qv':>9}")
    base = rows[0]
    for name, build_s, qps, matched, and_qps, and_docs in rows:
        print(f"{name:<22} {build_s:8.2f} {qps:11.0f} {matched:8d} {and_qps:9.0f} {and_docs:9d}"
              f" {qps / base[2]:12.2f} {and_qps / base[4]:9.2f}")


if __name__ == "__main__":
    main()
