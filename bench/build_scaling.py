"""Whole builds: does makeindex scale linearly, and how does it compare?

Builds a collection from a ~100 MB and a ~1 GB source of real text (the
corpora when present, else the Python standard library's sources, repeated)
in fresh processes, and reports for each: time per MB, peak memory, and the
size of the collection (all files that remain). qvindexer builds twice:
as it runs by default, with the inversion pass of each driver run on a
thread of its own, and with QV_PASS_THREADS=1 on one thread. Beside them,
in the same run: `LC_ALL=C wc -w` on the same file, and tantivy (one
writer thread, a stored text field, frequencies without positions) on the
same documents.

    .venv/bin/python -P bench/build_scaling.py [--small-mb 100] [--large-mb 1000]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from real_text import SEPARATOR as SEP, corpus_documents, stdlib_documents  # noqa: E402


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
t = time.time()
qvindexer.makeindex(sys.argv[1], sys.argv[2], "bench")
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
writer = index.writer(heap_size=200_000_000, num_threads=1)
with open(sys.argv[1], "rb") as f:
    data = f.read()
for doc in data.split(SEP):
    writer.add_document(tantivy.Document(body=doc.decode("utf-8", "replace")))
writer.commit()
writer.wait_merging_threads()
print(time.time() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def run_child(code, source, out, env=None):
    result = subprocess.run([sys.executable, "-P", "-c", code, str(source), str(out)],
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--small-mb", type=int, default=100)
    ap.add_argument("--large-mb", type=int, default=1000)
    ap.add_argument("--no-tantivy", action="store_true")
    args = ap.parse_args()
    try:
        import tantivy  # noqa: F401
        have_tantivy = not args.no_tantivy
    except ImportError:
        have_tantivy = False

    docs = real_documents()
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for mb in (args.small_mb, args.large_mb):
            source = Path(tmp) / f"source{mb}.src"
            size = make_source(source, mb, docs)
            out = Path(tmp) / f"qv{mb}"
            wc_seconds(source)  # the file into the page cache, as for every builder after
            qv1_s, qv1_mem = run_child(CHILD_QV, source, out, {"QV_PASS_THREADS": "1"})
            shutil.rmtree(out)
            qv_s, qv_mem = run_child(CHILD_QV, source, out)
            row = {"mb": size / 2**20, "qv_s": qv_s, "qv_mem_mb": qv_mem,
                   "qv1_s": qv1_s, "qv1_mem_mb": qv1_mem,
                   "qv_size": dir_size(out), "wc_s": wc_seconds(source)}
            shutil.rmtree(out)
            if have_tantivy:
                tout = Path(tmp) / f"tantivy{mb}"
                tout.mkdir()
                tv_s, tv_mem = run_child(CHILD_TANTIVY, source, tout)
                row.update(tv_s=tv_s, tv_mem_mb=tv_mem, tv_size=dir_size(tout))
                shutil.rmtree(tout)
            source.unlink()
            rows.append(row)

    # qv: the default build (two threads); qv1: one thread.
    print(f"{'source MB':>10} {'qv s':>7} {'s/MB':>7} {'peak MB':>7} {'qv1 s':>7} {'qv1 MB':>7}"
          f" {'coll MB':>8} {'wc -w s':>7} {'qv/wc':>6} {'qv1/wc':>6}"
          + (f" {'tantivy s':>9} {'tv MB':>7} {'qv/tv':>6} {'qv1/tv':>6} {'size qv/tv':>10}"
             if have_tantivy else ""))
    for r in rows:
        line = (f"{r['mb']:10.0f} {r['qv_s']:7.2f} {r['qv_s'] / r['mb']:7.4f} {r['qv_mem_mb']:7.0f}"
                f" {r['qv1_s']:7.2f} {r['qv1_mem_mb']:7.0f} {r['qv_size'] / 2**20:8.1f} {r['wc_s']:7.2f}"
                f" {r['qv_s'] / r['wc_s']:6.2f} {r['qv1_s'] / r['wc_s']:6.2f}")
        if have_tantivy:
            line += (f" {r['tv_s']:9.2f} {r['tv_size'] / 2**20:7.1f} {r['qv_s'] / r['tv_s']:6.2f}"
                     f" {r['qv1_s'] / r['tv_s']:6.2f} {r['qv_size'] / r['tv_size']:10.2f}")
        print(line)
    small, large = rows
    for key, label in (("qv", "two threads"), ("qv1", "one thread")):
        growth = (large[key + "_s"] / large["mb"]) / (small[key + "_s"] / small["mb"])
        memory = large[key + "_mem_mb"] / small[key + "_mem_mb"]
        print(f"{label}: time per MB, large / small: {growth:.2f} (linear if at most 1.20);"
              f" peak memory, large / small: {memory:.2f} (target at most 1.5)")
    print(json.dumps(rows))


if __name__ == "__main__":
    main()
