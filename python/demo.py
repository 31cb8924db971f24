"""Index the Python standard library's own sources and show what was built."""
import os
import shutil
import sysconfig
import time
from pathlib import Path

import qvindexer

OUT = Path("demo-out")


def make_source(path):
    """One standard-library .py file, one document, joined by SEPARATOR."""
    root = Path(sysconfig.get_paths()["stdlib"])
    files = sorted(
        p for p in root.rglob("*.py")
        if p.is_file() and "site-packages" not in p.parts and p.stat().st_size < 1 << 20
    )
    sep = qvindexer.SEPARATOR.encode()
    with open(path, "wb") as out:
        for i, f in enumerate(files):
            if i:
                out.write(sep)
            out.write(f.read_bytes().replace(sep, b" "))
    return len(files)


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    OUT.mkdir()
    source = OUT / "stdlib.src"
    count = make_source(source)
    print(f"source: {count} documents, {source.stat().st_size:,} bytes in {source}")
    qvindexer.verbose(1)
    start = time.time()
    qvindexer.makeindex(str(source), str(OUT / "collection"), "stdlib", stem=1)
    print(f"built in {time.time() - start:.2f} s; the collection's files:")
    for f in sorted((OUT / "collection").iterdir()):
        print(f"  {f.name:28} {f.stat().st_size:>12,} bytes")

    # Every document comes back from the compressed text byte for byte.
    collection = qvindexer.Collection(str(OUT / "collection"), "stdlib")
    originals = source.read_bytes().split(qvindexer.SEPARATOR.encode())
    start = time.time()
    same = sum(doc == originals[n - 1] for n, doc in collection)
    print(f"read back {len(collection)} documents in {time.time() - start:.2f} s: "
          f"{same} identical to the source")
    first = collection.document(1).decode("utf-8", "replace").splitlines()[:3]
    print("document 1 begins:", *first, sep="\n    ")


if __name__ == "__main__":
    main()
