"""qvindexer beside tantivy (and `LC_ALL=C wc -w`), side by side in one run.

Sources: the Python standard library's .py files (one document a file,
long documents), each corpus of ../shared/corpora (fortunes: many short
entries; jargon), and real text repeated to --large-mb megabytes (all of
them together). For each source, every engine builds from the same file,
each build in a fresh process (time and peak memory):

- build: qvindexer on one thread against tantivy with one writer thread
  and against `wc -w`; qvindexer at its default against tantivy at its
  default; on the large source, 8 threads against 1 and the peak memory
  beside the build's memory limit.
- query: 1,000 ranked queries of 1 to 4 words (fixed seed, drawn as
  bench/search.py draws them), top 10, against tantivy's top 10; 1,000
  two-word AND queries returning every match (Collection.boolean("a AND
  b"), an intSet) against tantivy's conjunction collecting every hit
  (TopDocs with the query's own hit count as its limit) and counting them
  (Count, with a top 1).
- read: every document through iteration and through Collection.document
  against tantivy's searcher.doc of every address, in order.
- size: all files of the collection against tantivy's index directory
  (the one-writer-thread index, which the queries and reads use too).

And, on a large folder (--folder; default /usr/share/doc) built by
`python -m qvindexer build --from-dir` (site-packages and __pycache__ left
out):
- open: the time and added peak memory of opening, of the first ranked
  query and of the first document, each engine in fresh processes.

tantivy: stored text, frequencies without positions, default tokenizer,
BM25; text handed over decoded as UTF-8 (bad bytes replaced).

    .venv/bin/python -P bench/peers.py [--only build,query,read,size,open]
        [--sources stdlib,fortunes,jargon,large] [--large-mb 1000] [--folder DIR]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from importlib import metadata
from pathlib import Path

import qvindexer

sys.path.insert(0, str(Path(__file__).resolve().parent))
from build_scaling import dir_size, wc_seconds  # noqa: E402
from real_text import SEPARATOR as SEP, named_corpora, stdlib_documents, write_source  # noqa: E402
from search import best_rate, make_and_queries, make_queries  # noqa: E402

SECTIONS = ("build", "query", "read", "size", "open")
# What bounds a build's memory today: the inversion's buffer that the
# pipeline gives the first driver run (-m 32, in MB).
BUILD_MEMORY_LIMIT_MB = 32
TANTIVY_ONE_THREAD_HEAP = 200_000_000

# The peak resident memory of a child: VmHWM, since ru_maxrss survives an
# exec on Linux and would report the parent's size when that is larger.
PEAK_MB = r"""
import json, resource, sys, time
job = json.loads(sys.argv[1])

def peak_mb():
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
"""

# One build in a fresh process; prints its seconds and peak memory. The
# source is read in blocks, so that tantivy's side holds no more of it than
# qvindexer's does.
CHILD_BUILD = PEAK_MB + r"""

def documents(path):
    rest = b""
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            parts = (rest + block).split(b"\x02")
            rest = parts.pop()
            yield from parts
    yield rest

if job["engine"] == "qvindexer":
    import qvindexer
    qvindexer.verbose(0)
    start = time.perf_counter()
    qvindexer.makeindex(job["source"], job["out"], "bench", **job["kwargs"])
else:
    import tantivy
    schema_builder = tantivy.SchemaBuilder()
    schema_builder.add_text_field("body", stored=True, index_option="freq")
    schema = schema_builder.build()
    start = time.perf_counter()
    index = tantivy.Index(schema, path=job["out"])
    writer = index.writer(**job["kwargs"])
    for doc in documents(job["source"]):
        writer.add_document(tantivy.Document(body=doc.decode("utf-8", "replace")))
    writer.commit()
    writer.wait_merging_threads()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_mb": peak_mb()}))
"""

# Opening a built collection or index in a fresh process, then its first
# ranked query and its first document; prints milliseconds and the peak
# memory added after the import.
CHILD_OPEN = PEAK_MB + r"""
if job["engine"] == "qvindexer":
    import qvindexer
    base = peak_mb()
    t0 = time.perf_counter()
    c = qvindexer.Collection(job["dir"], job["name"])
    t1 = time.perf_counter()
    c.search(job["query"], 10)
    t2 = time.perf_counter()
    c.document(1)
    t3 = time.perf_counter()
else:
    import tantivy
    base = peak_mb()
    t0 = time.perf_counter()
    index = tantivy.Index.open(job["dir"])
    searcher = index.searcher()
    t1 = time.perf_counter()
    searcher.search(index.parse_query(job["query"], ["body"]), 10).hits
    t2 = time.perf_counter()
    searcher.doc(tantivy.DocAddress(0, 0)).get_first("body")
    t3 = time.perf_counter()
print(json.dumps({"open_ms": (t1 - t0) * 1e3, "query_ms": (t2 - t1) * 1e3,
                  "doc_ms": (t3 - t2) * 1e3, "added_mb": peak_mb() - base}))
"""


def log(*what):
    print(*what, file=sys.stderr, flush=True)


def run_child(code, job, env=None):
    child_env = {k: v for k, v in os.environ.items() if k != "QV_PASS_THREADS"}
    child_env.update(env or {})
    result = subprocess.run([sys.executable, "-P", "-c", code, json.dumps(job)], capture_output=True,
                            text=True, env=child_env)
    if result.returncode:
        sys.exit(f"child {job} failed:\n{result.stderr}")
    return json.loads(result.stdout.splitlines()[-1])


class Engines:
    """How each engine is asked to build on one thread, by default, on n threads."""

    def __init__(self, encoding):
        self.base = {"encoding": encoding} if encoding else {}

    def qv(self, threads=None):
        """(kwargs, env) of a qvindexer build: threads None is the default."""
        return (self.base if threads is None else dict(self.base, threads=threads)), {}


def build(engine, kwargs, env, source, out, rounds):
    """The fastest of `rounds` builds into `out`, and the largest peak."""
    runs = []
    for _ in range(rounds):
        if out.exists():
            shutil.rmtree(out)
        out.mkdir(parents=True)
        runs.append(run_child(CHILD_BUILD, {"engine": engine, "kwargs": kwargs, "source": str(source),
                                            "out": str(out)}, env))
    return {"seconds": min(r["seconds"] for r in runs), "peak_mb": max(r["peak_mb"] for r in runs)}


def measure_source(label, docs, tmp, sections, engines, args, tantivy):
    """Every figure of one source: a dict of the tables' cells."""
    row = {"source": label, "docs": len(docs)}
    source = tmp / "source.src"
    if label == "large":
        row["bytes"], row["docs"] = write_source(source, docs, args.large_mb << 20)
    else:
        source.write_bytes(SEP.join(docs))
        row["bytes"] = source.stat().st_size
    mb = row["bytes"] / 2**20
    log(f"{label}: {row['docs']} documents, {mb:.1f} MB")
    qv_dir, tv_dir = tmp / "qv", tmp / "tv"
    row["wc_s"] = min(wc_seconds(source) for _ in range(2))  # the first also warms the page cache

    # Small sources build in a fraction of a second: the best of a few runs.
    rounds = (3 if row["bytes"] < 100 << 20 else 1) if "build" in sections else 1
    one_writer = {"heap_size": TANTIVY_ONE_THREAD_HEAP, "num_threads": 1}
    row["qv_default"] = build("qvindexer", *engines.qv(), source, qv_dir, rounds)
    if tantivy:
        row["tv_one"] = build("tantivy", one_writer, {}, source, tv_dir, rounds)
    if "build" in sections:
        scratch = tmp / "scratch"
        row["qv_one"] = build("qvindexer", *engines.qv(1), source, scratch, rounds)
        eight = engines.qv(8) if label == "large" else None
        if eight:
            row["qv_eight"] = build("qvindexer", *eight, source, scratch, rounds)
        if tantivy:
            row["tv_default"] = build("tantivy", {}, {}, source, scratch, rounds)
        shutil.rmtree(scratch)
    log(f"{label}: built")

    if "size" in sections:
        row["qv_size"] = dir_size(qv_dir)
        if tantivy:
            row["tv_size"] = dir_size(tv_dir)
    if "query" in sections or "read" in sections:
        measure_reads(row, docs, qv_dir, tv_dir, sections, args, tantivy)
    return row


def measure_reads(row, docs, qv_dir, tv_dir, sections, args, tantivy):
    c = qvindexer.Collection(qv_dir, "bench")
    if tantivy:
        index = tantivy.Index.open(str(tv_dir))
        searcher = index.searcher()
        row["tv_segments"] = searcher.num_segments
    if "query" in sections:
        ranked = make_queries(docs, args.queries, args.seed)
        conjunctions = make_and_queries(docs, args.queries, args.seed - 1)[0]
        row["qv_ranked_qps"] = best_rate(lambda q: c.search(q, 10), ranked, args.rounds)
        row["qv_and_qps"] = best_rate(c.boolean, conjunctions, args.rounds)
        row["qv_and_hits"] = sum(len(c.boolean(q)) for q in conjunctions) / len(conjunctions)
        log(f"{row['source']}: qvindexer queries done")
        if tantivy:
            parse = index.parse_query
            row["tv_ranked_qps"] = best_rate(lambda q: searcher.search(parse(q, ["body"]), 10).hits,
                                             ranked, args.rounds)
            counts = [searcher.search(parse(q, ["body"]), 1, count=True).count for q in conjunctions]
            row["tv_and_hits"] = sum(counts) / len(counts)
            row["tv_and_count_qps"] = best_rate(lambda q: searcher.search(parse(q, ["body"]), 1).count,
                                                conjunctions, args.rounds)
            row["tv_and_all_qps"] = best_rate(
                lambda qn: searcher.search(parse(qn[0], ["body"]), max(qn[1], 1), count=False).hits,
                list(zip(conjunctions, counts)), args.rounds)
            log(f"{row['source']}: tantivy queries done")
    if "read" in sections:
        def best_seconds(read):
            """Seconds of one read(): the best of args.rounds rounds, each
            repeating it for at least about half a second."""
            start = time.perf_counter()
            read()
            repeats = max(1, int(0.5 / (time.perf_counter() - start)))
            best = float("inf")
            for _ in range(args.rounds if repeats > 1 or row["bytes"] < 200 << 20 else 1):
                start = time.perf_counter()
                for _ in range(repeats):
                    read()
                best = min(best, (time.perf_counter() - start) / repeats)
            return best

        def iterate():
            for _ in c:
                pass

        def by_number():
            document = c.document
            for n in range(1, len(c) + 1):
                document(n)

        row["qv_iter_s"] = best_seconds(iterate)
        row["qv_doc_s"] = best_seconds(by_number)
        if tantivy:
            hits = searcher.search(tantivy.Query.all_query(), searcher.num_docs, count=False).hits
            addresses = sorted((a for _, a in hits), key=lambda a: (a.segment_ord, a.doc))

            def tv_read():
                doc = searcher.doc
                for a in addresses:
                    doc(a).get_first("body")

            row["tv_doc_s"] = best_seconds(tv_read)
        log(f"{row['source']}: reads done")


def measure_opening(folder, tmp, args, tantivy):
    """Opening figures of the collection of `folder` (and of a tantivy
    index of the same documents, read back from the collection)."""
    coll_dir = tmp / "folder"
    start = time.perf_counter()
    subprocess.run([sys.executable, "-P", "-m", "qvindexer", "build", "--from-dir", str(folder), "-q",
                    "--exclude", "site-packages", "--exclude", "__pycache__", str(coll_dir), "folder"],
                   check=True)
    row = {"folder": str(folder), "build_s": time.perf_counter() - start, "qv_size": dir_size(coll_dir)}
    c = qvindexer.Collection(coll_dir, "folder")
    row["docs"] = len(c)
    step = max(1, len(c) // 400)
    sample, total = [], 0
    writer = None
    if tantivy:
        schema_builder = tantivy.SchemaBuilder()
        schema_builder.add_text_field("body", stored=True, index_option="freq")
        (tmp / "tvfolder").mkdir()
        index = tantivy.Index(schema_builder.build(), path=str(tmp / "tvfolder"))
        writer = index.writer(heap_size=TANTIVY_ONE_THREAD_HEAP, num_threads=1)
    for n, text in c:
        total += len(text)
        if n % step == 0:
            sample.append(text)
        if writer:
            writer.add_document(tantivy.Document(body=text.decode("utf-8", "replace")))
    if writer:
        writer.commit()
        writer.wait_merging_threads()
        row["tv_size"] = dir_size(tmp / "tvfolder")
    del c
    row["bytes"] = total
    query = next(q for q in make_queries(sample, 100, args.seed) if " " in q)
    row["query"] = query
    jobs = {"qv": {"engine": "qvindexer", "dir": str(coll_dir), "name": "folder", "query": query}}
    if tantivy:
        jobs["tv"] = {"engine": "tantivy", "dir": str(tmp / "tvfolder"), "query": query}
    for key, job in jobs.items():
        runs = [run_child(CHILD_OPEN, job) for _ in range(args.rounds)]
        row[key] = {m: min(r[m] for r in runs) for m in runs[0]}
    return row


# ---- tables ------------------------------------------------------------------

def table(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in r) + " |" for r in rows]
    return "\n".join(lines)


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def num(x, fmt=".2f"):
    return "-" if x is None else format(x, fmt)


def report(rows, opening, engines, args, tantivy):
    out = []
    g = dict.get
    mb = {r["source"]: r["bytes"] / 2**20 for r in rows}
    if any("qv_one" in r for r in rows):
        out.append("### Build, one thread (qvindexer threads=1, tantivy num_threads=1)\n")
        out.append(table(
            ["source", "MB", "docs", "qv s", "tantivy s", "wc -w s", "tantivy/qv (goal >= 1.5)", "qv/wc (goal <= 4)"],
            [[r["source"], f"{mb[r['source']]:.1f}", r["docs"], num(r["qv_one"]["seconds"]),
              num(g(r, "tv_one", {}).get("seconds")), num(r["wc_s"]),
              ratio(g(r, "tv_one", {}).get("seconds"), r["qv_one"]["seconds"]),
              ratio(r["qv_one"]["seconds"], r["wc_s"])] for r in rows if "qv_one" in r]))
        out.append("\n### Default build (qvindexer default, tantivy writer() defaults)\n")
        out.append(table(
            ["source", "qv s", "qv peak MB", "tantivy s", "tantivy peak MB", "tantivy/qv (goal >= 2)"],
            [[r["source"], num(r["qv_default"]["seconds"]), num(r["qv_default"]["peak_mb"], ".0f"),
              num(g(r, "tv_default", {}).get("seconds")), num(g(r, "tv_default", {}).get("peak_mb"), ".0f"),
              ratio(g(r, "tv_default", {}).get("seconds"), r["qv_default"]["seconds"])]
             for r in rows if "qv_one" in r]))
        large = [r for r in rows if r["source"] == "large" and "qv_one" in r]
        if large:
            r = large[0]
            eight = r.get("qv_eight")
            out.append(f"\n### The large source ({mb['large']:.0f} MB): threads and peak memory\n")
            out.append(table(
                ["build", "s", "peak MB", "memory limit MB (the inversion's buffer)"],
                [["qv 1 thread", num(r["qv_one"]["seconds"]), num(r["qv_one"]["peak_mb"], ".0f"),
                  args.memory_limit_mb],
                 ["qv default", num(r["qv_default"]["seconds"]), num(r["qv_default"]["peak_mb"], ".0f"),
                  args.memory_limit_mb],
                 ["qv 8 threads", num(g(eight or {}, "seconds")), num(g(eight or {}, "peak_mb"), ".0f"),
                  args.memory_limit_mb]]))
            out.append("\n8 threads against 1 (goal >= 4): "
                       + (ratio(r["qv_one"]["seconds"], eight["seconds"]) if eight else "-"))
    if any("qv_ranked_qps" in r for r in rows):
        out.append(f"\n### Queries per second ({args.queries} queries a set, best of {args.rounds} rounds,"
                   " one thread)\n")
        out.append("Ranked: 1 to 4 words, top 10 (qvindexer cosine, tantivy BM25). AND: two words, every match"
                   " (qvindexer an intSet; tantivy TopDocs of the hit count, and Count).\n")
        out.append(table(
            ["source", "qv ranked", "tantivy ranked", "qv/tantivy (goal >= 1.5)", "qv AND", "tantivy AND all",
             "qv/tantivy all (goal >= 1)", "tantivy AND count", "qv/tantivy count", "hits/AND qv", "tantivy"],
            [[r["source"], num(r["qv_ranked_qps"], ".0f"), num(g(r, "tv_ranked_qps"), ".0f"),
              ratio(r["qv_ranked_qps"], g(r, "tv_ranked_qps")), num(r["qv_and_qps"], ".0f"),
              num(g(r, "tv_and_all_qps"), ".0f"), ratio(r["qv_and_qps"], g(r, "tv_and_all_qps")),
              num(g(r, "tv_and_count_qps"), ".0f"), ratio(r["qv_and_qps"], g(r, "tv_and_count_qps")),
              num(r["qv_and_hits"], ".0f"), num(g(r, "tv_and_hits"), ".0f")]
             for r in rows if "qv_ranked_qps" in r]))
    if any("qv_iter_s" in r for r in rows):
        out.append("\n### Reading every document (documents/s, MB/s of source text)\n")
        body = []
        for r in rows:
            if "qv_iter_s" not in r:
                continue
            n, m = r["docs"], mb[r["source"]]
            tv = g(r, "tv_doc_s")
            body.append([r["source"], f"{n / r['qv_iter_s']:.0f}", f"{m / r['qv_iter_s']:.1f}",
                         f"{n / r['qv_doc_s']:.0f}", f"{m / r['qv_doc_s']:.1f}",
                         num(tv and n / tv, ".0f"), num(tv and m / tv, ".1f"),
                         ratio(tv, r["qv_iter_s"])])
        out.append(table(["source", "qv iter docs/s", "MB/s", "qv document(n) docs/s", "MB/s",
                          "tantivy doc docs/s", "MB/s", "qv iter/tantivy (goal >= 1 on long docs)"], body))
    if any("qv_size" in r for r in rows):
        out.append("\n### Sizes (all files of the collection; tantivy's one-writer-thread index)\n")
        out.append(table(["source", "source MB", "qv MB", "tantivy MB", "qv/tantivy (goal <= 0.8)"],
                         [[r["source"], f"{mb[r['source']]:.1f}", f"{r['qv_size'] / 2**20:.1f}",
                           num(g(r, "tv_size") and r["tv_size"] / 2**20, ".1f"), ratio(r["qv_size"], g(r, "tv_size"))]
                          for r in rows if "qv_size" in r]))
    if opening:
        o = opening
        out.append(f"\n### Opening the collection of {o['folder']} ({o['docs']} files, {o['bytes'] / 2**20:.0f} MB"
                   f" indexed, built in {o['build_s']:.1f} s by `qvindexer build --from-dir`); fresh processes,"
                   f" best of {args.rounds}; first query \"{o['query']}\"\n")
        body = []
        for key, name, size in (("qv", "qvindexer", o["qv_size"]), ("tv", "tantivy", o.get("tv_size"))):
            if key in o:
                f = o[key]
                body.append([name, f"{f['open_ms']:.1f}", f"{f['query_ms']:.2f}", f"{f['doc_ms']:.2f}",
                             f"{f['added_mb']:.1f}", num(size and size / 2**20, ".1f")])
        out.append(table(["engine", "open ms (goal <= 20)", "first query ms", "first document ms",
                          "added peak MB (goal <= 30)", "size MB"], body))
    return "\n".join(out)


def default_folder():
    """/usr/share/doc (Debian's, some 170 MB of text), else the standard library's folder."""
    doc = Path("/usr/share/doc")
    return doc if doc.is_dir() else Path(sysconfig.get_paths()["stdlib"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", default=",".join(SECTIONS), help="sections: " + ",".join(SECTIONS))
    ap.add_argument("--sources", default="stdlib,fortunes,jargon,large",
                    help="stdlib, the corpora by name, large")
    ap.add_argument("--large-mb", type=int, default=1000)
    ap.add_argument("--folder", type=Path, default=default_folder(),
                    help="the large folder of the opening figures (default: %(default)s)")
    ap.add_argument("--encoding", choices=("latin-1", "utf-8"), help="qvindexer's (default: makeindex's)")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--memory-limit-mb", type=int, default=BUILD_MEMORY_LIMIT_MB)
    args = ap.parse_args()
    sections = set(args.only.split(","))
    if sections - set(SECTIONS):
        ap.error(f"unknown sections: {', '.join(sorted(sections - set(SECTIONS)))}")
    try:
        import tantivy
    except ImportError:
        tantivy = None
        log("tantivy is not installed (make bench installs it): qvindexer alone")

    qvindexer.verbose(0)
    engines = Engines(args.encoding)
    available = {"stdlib": stdlib_documents, **{name: (lambda d=docs: d) for name, docs in named_corpora()}}
    wanted = args.sources.split(",")
    unknown = [s for s in wanted if s != "large" and s not in available]
    if unknown:
        ap.error(f"unknown sources: {', '.join(unknown)} (at hand: {', '.join(available)}, large)")
    rows, opening = [], None
    with tempfile.TemporaryDirectory() as tmp:
        if sections - {"open"}:
            for label in wanted:
                if label == "large":
                    docs = [d for make in available.values() for d in make()]
                else:
                    docs = available[label]()
                work = Path(tmp) / label
                work.mkdir()
                rows.append(measure_source(label, docs, work, sections, engines, args, tantivy))
                shutil.rmtree(work)
        if "open" in sections:
            work = Path(tmp) / "open"
            work.mkdir()
            opening = measure_opening(args.folder, work, args, tantivy)

    versions = f"qvindexer {qvindexer.__version__}" + (f", tantivy {metadata.version('tantivy')}" if tantivy else "")
    print(f"## qvindexer beside tantivy ({versions}; {os.cpu_count()} cores;"
          f" {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})\n")
    print(report(rows, opening, engines, args, tantivy))
    print("\n<!-- " + json.dumps({"rows": rows, "opening": opening}) + " -->")


if __name__ == "__main__":
    main()
