"""What word positions cost: builds with positions=True beside builds
without.

For each source (the Python standard library's .py files, one document
each; the shared corpora *.src repeated to --mb MB), builds the collection
with and without positions, the order turning each round, and prints one
Markdown table: the best time of --runs builds of each, the extra time
and its share, and the size of NAME.invf.positions as a share of the
source and of NAME.invf.

    .venv/bin/python -P bench/positions_build.py [--mb 100] [--runs 3] [--stem 1] [--threads N]
"""
import argparse
import shutil
import sysconfig
import tempfile
import time
from pathlib import Path

import qvindexer

SEP = qvindexer.SEPARATOR.encode()
CORPORA = Path(__file__).resolve().parents[1].parent / "shared" / "corpora"


def stdlib_source(path):
    root = Path(sysconfig.get_paths()["stdlib"])
    docs = [p.read_bytes().replace(SEP, b" ") for p in sorted(root.glob("*.py"))]
    path.write_bytes(SEP.join(docs))
    return path


def corpora_source(path, megabytes):
    docs = [d for f in sorted(CORPORA.glob("*.src")) for d in f.read_bytes().split(SEP) if d]
    target, size, out = megabytes << 20, 0, []
    while size < target:
        for d in docs:
            out.append(d)
            size += len(d) + 1
            if size >= target:
                break
    path.write_bytes(SEP.join(out))
    return path


def timed_build(source, directory, stem, positions, threads):
    shutil.rmtree(directory, ignore_errors=True)
    start = time.perf_counter()
    qvindexer.makeindex(source, directory, "c", stem, encoding="latin-1", positions=positions,
                        threads=threads)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mb", type=int, default=100, help="size of the repeated corpora (default 100)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--stem", type=int, default=1)
    parser.add_argument("--threads", type=int, default=None, help="build threads (default: the build's)")
    args = parser.parse_args()
    qvindexer.verbose(0)
    print("| source | MB | build s | with positions s | extra | positions / source | positions / .invf |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        sources = [("stdlib .py", stdlib_source(tmp / "stdlib.src")),
                   (f"corpora x{args.mb} MB", corpora_source(tmp / "corpora.src", args.mb))]
        for label, source in sources:
            best = {False: float("inf"), True: float("inf")}
            for run in range(args.runs):
                for positions in ((False, True) if run % 2 == 0 else (True, False)):
                    best[positions] = min(best[positions],
                                          timed_build(source, tmp / f"c{int(positions)}", args.stem, positions,
                                                      args.threads))
            size = source.stat().st_size
            positions_bytes = (tmp / "c1" / "c.invf.positions").stat().st_size
            invf_bytes = (tmp / "c1" / "c.invf").stat().st_size
            extra = best[True] - best[False]
            print(f"| {label} | {size / 2**20:.1f} | {best[False]:.2f} | {best[True]:.2f} | "
                  f"{extra:+.2f} s ({100 * extra / best[False]:+.0f}%) | {100 * positions_bytes / size:.1f}% | "
                  f"{100 * positions_bytes / invf_bytes:.0f}% |")


if __name__ == "__main__":
    main()
