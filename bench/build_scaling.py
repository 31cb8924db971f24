"""Whole builds: how do they scale with the source and with threads, and
how do they compare?

Builds a collection from sources of real text (by default: the corpora's
many short entries, fortunes.src, repeated to ~100 MB; and all the corpora,
else the Python standard library's sources, repeated to ~100 MB and ~1 GB)
in fresh processes, and reports for each build: seconds, MB/s, peak memory
and the size of the collection (all files that remain). qvindexer builds
with each of --threads (default 1, 2, 4, 8) and with its default (the
machine's cores, up to 8); the files are the same for every count, which
the script checks. Beside them, in the same run: `LC_ALL=C wc -w` on the
same file, and tantivy (a stored text field, frequencies without
positions) on the same documents, with one writer thread and at its
default.

    .venv/bin/python -P bench/build_scaling.py [--short-mb 100] [--small-mb 100]
        [--large-mb 1000] [--threads 1,2,4,8] [--no-tantivy]
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from real_text import CORPORA, SEPARATOR as SEP, corpus_documents, stdlib_documents  # noqa: E402


def real_documents():
    return corpus_documents() or stdlib_documents()


def make_source(path, megabytes, docs):
    target = megabytes << 20
    written = 0
    with open(path, "wb") as out:
        first = True
        while written < target:
            for d in docs:
                if not first:
                    out.write(SEP)
                out.write(d)
                first = False
                written += len(d) + 1
                if written >= target:
                    break
    return written


CHILD_QV = """
import resource, sys, time, qvindexer
qvindexer.verbose(0)
threads = int(sys.argv[3]) if sys.argv[3] != "default" else None
t = time.time()
qvindexer.makeindex(sys.argv[1], sys.argv[2], "bench", threads=threads)
print(time.time() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""

CHILD_TANTIVY = """
import resource, sys, time, tantivy
SEP = b"\\x02"
schema_builder = tantivy.SchemaBuilder()
schema_builder.add_text_field("body", stored=True, index_option="freq")
schema = schema_builder.build()
t = time.time()
index = tantivy.Index(schema, path=sys.argv[2])
if sys.argv[3] == "default":
    writer = index.writer()
else:
    writer = index.writer(heap_size=200_000_000, num_threads=int(sys.argv[3]))
with open(sys.argv[1], "rb") as f:
    data = f.read()
for doc in data.split(SEP):
    writer.add_document(tantivy.Document(body=doc.decode("utf-8", "replace")))
writer.commit()
writer.wait_merging_threads()
print(time.time() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run_child(code, source, out, threads, env=None):
    result = subprocess.run([sys.executable, "-P", "-c", code, str(source), str(out), str(threads)],
                            capture_output=True, text=True, check=True,
                            env=dict(os.environ, **(env or {})))
    seconds, maxrss_kb = result.stdout.split()
    return float(seconds), int(maxrss_kb) / 1024


def dir_size(path):
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


def wc_seconds(source):
    t = time.time()
    subprocess.run(["wc", "-w", str(source)], env=dict(os.environ, LC_ALL="C"),
                   stdout=subprocess.DEVNULL, check=True)
    return time.time() - t


def collection_files(path):
    """Each file's digest. The perfect hash draws from the clock; the rest
    is the same for every thread count. Only digests are kept: a child
    process's peak memory counts this one's at the fork."""
    digests = {}
    for f in Path(path).iterdir():
        if f.name.endswith(".hash"):
            continue
        h = hashlib.sha256()
        with open(f, "rb") as stream:
            while block := stream.read(1 << 20):
                h.update(block)
        digests[f.name] = h.hexdigest()
    return digests


def short_documents():
    path = CORPORA / "fortunes.src"
    return path.read_bytes().split(SEP) if path.is_file() else []


def bench_source(tmp, label, mb, docs, thread_counts, have_tantivy):
    source = Path(tmp) / "source.src"
    size = make_source(source, mb, docs)
    wc_seconds(source)  # the file into the page cache, as for every builder after
    row = {"source": label, "mb": size / 2**20, "wc_s": wc_seconds(source), "qv": {}, "tv": {}}
    reference = None
    for threads in [*thread_counts, "default"]:
        out = Path(tmp) / f"qv-{threads}"
        seconds, memory = run_child(CHILD_QV, source, out, threads)
        row["qv"][str(threads)] = {"s": seconds, "mem_mb": memory}
        files = collection_files(out)
        if reference is None:
            reference = files
            row["qv_size"] = dir_size(out)
        elif files != reference:
            raise SystemExit(f"{label}: threads={threads} wrote other files than threads={thread_counts[0]}")
        shutil.rmtree(out)
    if have_tantivy:
        for threads in (1, "default"):
            tout = Path(tmp) / f"tantivy-{threads}"
            tout.mkdir()
            seconds, memory = run_child(CHILD_TANTIVY, source, tout, threads)
            row["tv"][str(threads)] = {"s": seconds, "mem_mb": memory}
            row["tv_size"] = dir_size(tout)
            shutil.rmtree(tout)
    source.unlink()
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--short-mb", type=int, default=100)
    ap.add_argument("--small-mb", type=int, default=100)
    ap.add_argument("--large-mb", type=int, default=1000)
    ap.add_argument("--threads", default="1,2,4,8")
    ap.add_argument("--no-tantivy", action="store_true")
    args = ap.parse_args()
    try:
        import tantivy  # noqa: F401
        have_tantivy = not args.no_tantivy
    except ImportError:
        have_tantivy = False
    thread_counts = [int(t) for t in args.threads.split(",")]

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        short = short_documents()
        if short and args.short_mb:
            rows.append(bench_source(tmp, "short entries", args.short_mb, short, thread_counts, have_tantivy))
        docs = real_documents()
        for mb in (args.small_mb, args.large_mb):
            if mb:
                rows.append(bench_source(tmp, "real text", mb, docs, thread_counts, have_tantivy))

    print(f"{'source':>14} {'MB':>6} {'builder':>16} {'s':>7} {'MB/s':>7} {'peak MB':>8}"
          f" {'/wc -w':>7} {'/tv 1':>7} {'/tv def':>7}")
    for r in rows:
        builds = [(f"qv threads={t}", v) for t, v in r["qv"].items()]
        builds += [(f"tantivy {t}", v) for t, v in r["tv"].items()]
        builds.append(("LC_ALL=C wc -w", {"s": r["wc_s"], "mem_mb": 0}))
        for name, v in builds:
            tv1 = r["tv"].get("1", {}).get("s")
            tvd = r["tv"].get("default", {}).get("s")
            print(f"{r['source']:>14} {r['mb']:6.0f} {name:>16} {v['s']:7.2f} {r['mb'] / v['s']:7.1f}"
                  f" {v['mem_mb']:8.0f} {v['s'] / r['wc_s']:7.2f}"
                  f" {v['s'] / tv1 if tv1 else float('nan'):7.2f} {v['s'] / tvd if tvd else float('nan'):7.2f}")
        if "tv_size" in r:
            print(f"{r['source']:>14} {r['mb']:6.0f} collection {r['qv_size'] / 2**20:.1f} MB,"
                  f" tantivy's index {r['tv_size'] / 2**20:.1f} MB: {r['qv_size'] / r['tv_size']:.2f}")
        one, most = r["qv"].get("1"), r["qv"].get(str(max(thread_counts)))
        if one and most:
            print(f"{r['source']:>14} {r['mb']:6.0f} threads={max(thread_counts)} is"
                  f" {one['s'] / most['s']:.2f} times as fast as threads=1")
    print(json.dumps(rows))


if __name__ == "__main__":
    main()
