"""The real text the benchmark scripts use: the shared corpora, when they
are present, and the Python standard library's own .py files, one a
document, as the demo indexes them."""
import sysconfig
from pathlib import Path

SEPARATOR = b"\x02"
CORPORA = Path(__file__).resolve().parent.parent.parent / "shared" / "corpora"


def stdlib_documents():
    root = Path(sysconfig.get_paths()["stdlib"])
    return [p.read_bytes().replace(SEPARATOR, b" ") for p in sorted(root.rglob("*.py"))
            if p.is_file() and "site-packages" not in p.parts and p.stat().st_size < 1 << 20]


def corpus_documents():
    docs = []
    for corpus in sorted(CORPORA.glob("*.src")):
        docs.extend(corpus.read_bytes().split(SEPARATOR))
    return docs


def largest_source():
    """(label, documents) of the larger of the two."""
    candidates = [("python stdlib **/*.py", stdlib_documents()), ("corpora", corpus_documents())]
    return max(candidates, key=lambda c: sum(len(d) for d in c[1]))
