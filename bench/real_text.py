"""The real text the benchmark scripts use: the shared corpora, when they
are present, and the Python standard library's own .py files, one a
document, as the demo indexes them. Beside them, text beyond Latin-1: the
UTF-8 corpora (French and German man pages) and the man pages that
Debian's manpages-ru and manpages-ja install, one page a document; and
write_source, which repeats documents to a source of a given size."""
import gzip
import sysconfig
from pathlib import Path

SEPARATOR = b"\x02"
CORPORA = Path(__file__).resolve().parent.parent.parent / "shared" / "corpora"
UTF8_CORPORA = CORPORA / "utf8"
# Where Debian's manpages-<language> packages put their pages.
MAN_ROOT = Path("/usr/share/man")


def stdlib_documents():
    root = Path(sysconfig.get_paths()["stdlib"])
    return [p.read_bytes().replace(SEPARATOR, b" ") for p in sorted(root.rglob("*.py"))
            if p.is_file() and "site-packages" not in p.parts and p.stat().st_size < 1 << 20]


def named_corpora():
    """(name, documents) of each corpus, in the order of their names."""
    return [(corpus.stem, corpus.read_bytes().split(SEPARATOR)) for corpus in sorted(CORPORA.glob("*.src"))]


def corpus_documents():
    return [d for _, docs in named_corpora() for d in docs]


def largest_source():
    """(label, documents) of the larger of the two."""
    candidates = [("python stdlib **/*.py", stdlib_documents()), ("corpora", corpus_documents())]
    return max(candidates, key=lambda c: sum(len(d) for d in c[1]))


def utf8_corpus_documents(name):
    """The documents of the UTF-8 corpus `name` ("manfr", "mande"); [] when it is absent."""
    path = UTF8_CORPORA / f"{name}.src"
    if not path.is_file():
        return []
    docs = path.read_bytes().split(SEPARATOR)
    if docs and docs[-1] == b"":
        docs.pop()  # a separator at the very end makes no document
    return docs


def manpage_documents(language):
    """The installed man pages of `language` ("ru", "ja"), troff as written,
    one page a document; [] when none are installed. Links and the one-line
    pages that only include another (".so") are left out, so that a page
    counts once."""
    docs = []
    for path in sorted((MAN_ROOT / language).glob("man*/*.gz")):
        if path.is_symlink() or not path.is_file():
            continue
        page = gzip.decompress(path.read_bytes())
        if page.startswith(b".so ") and page.count(b"\n") <= 1:
            continue
        docs.append(page.replace(SEPARATOR, b" "))
    return docs


def write_source(path, docs, target_bytes):
    """Writes `docs` to `path`, separated by SEPARATOR and repeated from the
    first once they run out, up to the first document that reaches
    `target_bytes`. Returns (bytes written, documents written)."""
    written = count = 0
    with open(path, "wb") as out:
        while docs and written < target_bytes:
            for d in docs:
                if count:
                    out.write(SEPARATOR)
                    written += 1
                out.write(d)
                written += len(d)
                count += 1
                if written >= target_bytes:
                    break
    return written, count
