"""Index the Python standard library's own sources with the command line,
show the statistics report, search the collection, and check that every
document reads back as it was."""
import shlex
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import qvindexer

OUT = Path("demo-out")
COLLECTION = OUT / "collection"
NAME = "stdlib"


def qvindexer_cli(*args):
    """Runs `python -m qvindexer args`; standard error stays the terminal's,
    so that a build's progress bar shows."""
    command = [sys.executable, "-m", "qvindexer", *map(str, args)]
    print("$ qvindexer", shlex.join(map(str, args)), flush=True)
    subprocess.run(command, check=True)
    print(flush=True)


def main():
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    shutil.rmtree(OUT, ignore_errors=True)
    OUT.mkdir()

    start = time.time()
    qvindexer_cli("build", "--from-dir", stdlib, COLLECTION, NAME, "--stem", "--include", "*.py",
                  "--exclude", "site-packages", "--exclude", "__pycache__")
    built = time.time() - start
    qvindexer_cli("stats", COLLECTION, NAME)
    qvindexer_cli("search", COLLECTION, NAME, "compressed archive file", "-k", "5")
    qvindexer_cli("search", COLLECTION, NAME, "socket AND (timeout OR deadline) AND NOT ssl",
                  "--boolean", "-k", "5")

    # Every document comes back from the compressed text byte for byte.
    names = (COLLECTION / f"{NAME}.docnames").read_bytes().split(b"\n")[:-1]
    collection = qvindexer.Collection(COLLECTION, NAME)
    sep = qvindexer.SEPARATOR.encode()
    start = time.time()
    same = sum(doc == (stdlib / names[n - 1].decode("utf-8", "surrogateescape"))
               .read_bytes().replace(sep, b" ") for n, doc in collection)
    print(f"built in {built:.2f} s; read back {len(collection)} documents in "
          f"{time.time() - start:.2f} s: {same} identical to their files")
    if same != len(collection) or len(names) != len(collection):
        sys.exit("some documents did not come back as they were")


if __name__ == "__main__":
    main()
