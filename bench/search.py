"""Ranked queries per second: Collection.search beside tantivy.

Builds one collection from the largest real source at hand (the Python
standard library's .py files, one document per file, or the corpora when
they are larger), and a tantivy index of the same documents (one writer
thread, stored text, frequencies without positions, BM25 as tantivy does it
by default). Then runs the same 1,000 queries of 1 to 4 words, drawn with a
fixed seed from the words of the source (so common words come often), for
the top 10 on each, one thread, and prints one table.

    .venv/bin/python -P bench/search.py [--queries 1000] [--rounds 3]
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
from real_text import SEPARATOR as SEP, largest_source  # noqa: E402


def make_queries(docs, count, seed):
    """Queries of 1 to 4 lower-case words, each a random word occurrence of
    the source (letters only, so that neither engine's query syntax is hit)."""
    rng = random.Random(seed)
    occurrences = []
    for d in rng.sample(docs, min(len(docs), 400)):
        occurrences.extend(w.lower() for w in re.findall(rb"[A-Za-z]{2,}", d))
    return [" ".join(w.decode() for w in rng.choices(occurrences, k=rng.randint(1, 4)))
            for _ in range(count)]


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
    args = ap.parse_args()
    try:
        import tantivy
    except ImportError:
        tantivy = None
        print("tantivy is not installed: qvindexer alone", file=sys.stderr)

    source_name, docs = largest_source()
    queries = make_queries(docs, args.queries, args.seed)
    qvindexer.verbose(0)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "source.src"
        src.write_bytes(SEP.join(docs))
        start = time.perf_counter()
        qvindexer.makeindex(str(src), str(Path(tmp) / "qv"), "bench")
        qv_build = time.perf_counter() - start
        c = qvindexer.Collection(Path(tmp) / "qv", "bench")
        matched = sum(bool(c.search(q, 10)) for q in queries)
        rows.append(("qvindexer (cosine)", qv_build, best_rate(lambda q: c.search(q, 10), queries, args.rounds),
                     matched))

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

            def tv_search(q):
                return searcher.search(index.parse_query(q, ["body"]), 10).hits

            matched = sum(bool(tv_search(q)) for q in queries)
            rows.append(("tantivy (BM25)", tv_build, best_rate(tv_search, queries, args.rounds), matched))

    mb = sum(len(d) for d in docs) / 2**20
    print(f"{len(docs)} documents, {mb:.1f} MB ({source_name}); {len(queries)} queries of 1-4 words, top 10,"
          f" best of {args.rounds} rounds, one thread")
    print(f"{'engine':<20} {'build s':>8} {'queries/s':>10} {'matched':>8} {'qps / qv':>9}")
    for name, build_s, qps, matched in rows:
        print(f"{name:<20} {build_s:8.2f} {qps:10.0f} {matched:8d} {qps / rows[0][2]:9.2f}")


if __name__ == "__main__":
    main()
