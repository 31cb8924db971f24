"""Whole builds under the UTF-8 word rule beside the Latin-1 one.

Builds, in fresh processes, a collection of each of these sources with
encoding "latin-1" and with encoding "utf-8":

    English prose  the shared corpora (*.src)              repeated to
    English code   the Python standard library's .py files  --english-mb
    Russian        the man pages of Debian's manpages-ru    repeated to
    Japanese       the man pages of Debian's manpages-ja    --mb each, so
    French         the shared corpus utf8/manfr.src         that fixed costs
    German         the shared corpus utf8/mande.src         do not dominate

and prints one Markdown table: the best time of --runs builds with each
encoding, the utf-8 build's MB/s, its time over the latin-1 build's on the
same source, its seconds per MB over the English prose utf-8 build's (the
code's when there is no prose), and the size of the compressed text
(.text) and of the whole collection (every file that remains) under utf-8
over latin-1. English comes twice because the word rules part most on
program text: Unicode's word boundaries keep "foo_bar", "os.path" and
"x2.5" whole, so code has far more distinct words under utf-8 than under
latin-1, prose hardly more. Each round builds every source with both
encodings, the order of the two turning each round, so that a change in the
machine's load reaches all the figures alike. Targets: English utf-8 /
latin-1 at most 1.15; Russian and Japanese seconds per MB at most 1.5
times English's. A source that is not installed is reported as skipped.

    .venv/bin/python -P bench/utf8_build.py [--english-mb 40] [--mb 30] [--runs 5]

With a qvindexer whose makeindex takes no `encoding`, both builds of each
pair are latin-1 (said above the table), so that the script still runs.
"""
import argparse
import json
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import qvindexer

sys.path.insert(0, str(Path(__file__).resolve().parent))
from real_text import (corpus_documents, manpage_documents, stdlib_documents,  # noqa: E402
                       utf8_corpus_documents, write_source)

NAME = "bench"

# (label, documents, what to install when there are none, probe). A utf-8
# build must find its probe, a word of the text in a form that only the
# Unicode folding brings to the text's own: upper case beyond ASCII, and
# half-width katakana (NFKC makes them the common ones).
SOURCES = (
    ("English prose", corpus_documents, "corpora *.src", None),
    ("English code", stdlib_documents, None, None),
    ("Russian", lambda: manpage_documents("ru"), "Debian package manpages-ru", "ФАЙЛ"),
    ("Japanese", lambda: manpage_documents("ja"), "Debian package manpages-ja", "ﾌｧｲﾙ"),
    ("French", lambda: utf8_corpus_documents("manfr"), "corpus utf8/manfr.src", "RÉPERTOIRE"),
    ("German", lambda: utf8_corpus_documents("mande"), "corpus utf8/mande.src", "ÜBER"),
)
TARGET_TIME_RATIO = 1.15  # English, utf-8 over latin-1
TARGET_PER_MB = 1.5       # Russian and Japanese seconds per MB over English's, both utf-8

# The build alone is timed. After it: the documents read back (is the
# collection whole?), the encoding the collection says it has ("-" for a
# qvindexer that does not say) and the documents that hold the probe.
CHILD = """
import resource, sys, time, qvindexer
source, out, encoding, probe = sys.argv[1:5]
options = {} if encoding == "-" else {"encoding": encoding}
qvindexer.verbose(0)
start = time.perf_counter()
qvindexer.makeindex(source, out, "%s", **options)
seconds = time.perf_counter() - start
peak = max(resource.getrusage(who).ru_maxrss for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN))
collection = qvindexer.Collection(out, "%s")
hits = len(collection.boolean(probe.encode())) if probe else 0
print(seconds, peak, len(collection), getattr(collection, "encoding", "-"), hits)
""" % (NAME, NAME)


def takes_encoding(tmp):
    """Whether this qvindexer's makeindex builds utf-8 collections."""
    src = Path(tmp, "probe.src")
    src.write_bytes(b"probe")
    try:
        qvindexer.verbose(0)
        qvindexer.makeindex(str(src), str(Path(tmp, "probe")), NAME, encoding="utf-8")
    except TypeError:
        return False
    finally:
        shutil.rmtree(Path(tmp, "probe"), ignore_errors=True)
        src.unlink()
    return True


def build(source, out, encoding, probe):
    """One build: seconds, peak memory in MB, documents read back, the
    collection's own encoding, documents holding the probe, .text bytes and
    the collection's bytes."""
    result = subprocess.run([sys.executable, "-P", "-c", CHILD, str(source), str(out), encoding, probe or ""],
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"build of {source.name} ({encoding}) failed:\n{result.stderr}")
    seconds, maxrss_kb, documents, own_encoding, hits = result.stdout.split()
    text = Path(out, NAME + ".text").stat().st_size
    whole = sum(f.stat().st_size for f in Path(out).rglob("*") if f.is_file())
    shutil.rmtree(out)
    return {"seconds": float(seconds), "peak_mb": int(maxrss_kb) / 1024, "documents": int(documents),
            "encoding": own_encoding, "probe_hits": int(hits), "text": text, "whole": whole}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--english-mb", type=float, default=40, help="size of the English source")
    ap.add_argument("--mb", type=float, default=30, help="size of each other language's source")
    ap.add_argument("--runs", type=int, default=5, help="builds of each source with each encoding")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        # "-": makeindex called without `encoding`, which is latin-1.
        utf8, latin1 = ("utf-8", "latin-1") if takes_encoding(tmp) else ("-", "-")
        sources, skipped = [], []
        for label, documents, needs, probe in SOURCES:
            docs = documents()
            if not docs:
                skipped.append((label, needs))
                continue
            path = Path(tmp, label.lower() + ".src")
            mb = args.english_mb if label.startswith("English") else args.mb
            size, count = write_source(path, docs, int(mb * 2**20))
            sources.append({"source": label, "path": path, "probe": probe, "bytes": size, "documents": count,
                            "distinct_documents": min(count, len(docs))})

        best = {}
        for run in range(args.runs):
            order = ("latin-1", "utf-8") if run % 2 == 0 else ("utf-8", "latin-1")
            for s in sources:
                for slot in order:
                    encoding = utf8 if slot == "utf-8" else latin1
                    b = build(s["path"], Path(tmp, "coll"), encoding, s["probe"])
                    what = f"{s['source']} ({encoding})"
                    if b["documents"] != s["documents"]:
                        sys.exit(f"{what}: {b['documents']} documents read back of {s['documents']}")
                    if encoding != "-" and b["encoding"] not in ("-", encoding):
                        sys.exit(f"{what}: the collection says it is {b['encoding']}")
                    if encoding == "utf-8" and s["probe"] and not b["probe_hits"]:
                        sys.exit(f"{what}: no document holds {s['probe']}")
                    key = (s["source"], slot)
                    if key not in best or b["seconds"] < best[key]["seconds"]:
                        best[key] = b

    rows = []
    for s in sources:
        l1, u8 = best[(s["source"], "latin-1")], best[(s["source"], "utf-8")]
        mb = s["bytes"] / 2**20
        rows.append({"source": s["source"], "mb": mb, "documents": s["documents"],
                     "distinct_documents": s["distinct_documents"],
                     "latin1_s": l1["seconds"], "utf8_s": u8["seconds"],
                     "latin1_peak_mb": l1["peak_mb"], "utf8_peak_mb": u8["peak_mb"],
                     "latin1_text": l1["text"], "utf8_text": u8["text"],
                     "latin1_whole": l1["whole"], "utf8_whole": u8["whole"],
                     "probe": s["probe"], "utf8_probe_hits": u8["probe_hits"],
                     "utf8_s_per_mb": u8["seconds"] / mb})
    english = next((r for r in rows if r["source"].startswith("English")), None)

    if utf8 == "-":
        print("this qvindexer's makeindex takes no `encoding`: the utf-8 columns are latin-1 builds\n")
    print(f"best of {args.runs} builds with each encoding; ratios are utf-8 over latin-1 on the same"
          f" source, but for s/MB ÷ {english['source'] if english else 'English'}: the utf-8 build's"
          " seconds per MB over that source's utf-8 build's\n")
    print("| source | MB | docs | latin-1 s | utf-8 s | utf-8 MB/s | time utf-8/latin-1"
          f" | s/MB ÷ {english['source'] if english else 'English'} | .text % of source"
          " | .text utf-8/latin-1 | collection utf-8/latin-1 | peak MB utf-8 |")
    print("|" + "---|" * 12)
    for r in rows:
        relative = f"{r['utf8_s_per_mb'] / english['utf8_s_per_mb']:.2f}" if english else "-"
        print(f"| {r['source']} | {r['mb']:.1f} | {r['documents']} | {r['latin1_s']:.2f} | {r['utf8_s']:.2f}"
              f" | {r['mb'] / r['utf8_s']:.1f} | {r['utf8_s'] / r['latin1_s']:.3f} | {relative}"
              f" | {100 * r['utf8_text'] / (r['mb'] * 2**20):.1f} | {r['utf8_text'] / r['latin1_text']:.3f}"
              f" | {r['utf8_whole'] / r['latin1_whole']:.3f} | {r['utf8_peak_mb']:.0f} |")
    for label, needs in skipped:
        print(f"| {label} | skipped: no {needs} |" + " |" * 10)
    print()

    def verdict(value, target):
        return f"{value:.3f} (target at most {target})" + ("" if value <= target else " OVER")

    for r in rows:
        if r["source"].startswith("English"):
            print(f"{r['source']}, time utf-8 / latin-1: {verdict(r['utf8_s'] / r['latin1_s'], TARGET_TIME_RATIO)}")
        elif english and r["source"] in ("Russian", "Japanese"):
            print(f"{r['source']}, s/MB over {english['source']}'s (utf-8):"
                  f" {verdict(r['utf8_s_per_mb'] / english['utf8_s_per_mb'], TARGET_PER_MB)}")
    print(json.dumps({"utf8_builds": utf8 != "-", "per_mb_reference": english and english["source"], "rows": rows,
                      "skipped": [label for label, _ in skipped]}))


if __name__ == "__main__":
    main()
