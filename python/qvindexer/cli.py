"""The command line: ``qvindexer build | search | show | stats | add-skips``.

Every expected failure (a library error, a file that cannot be read, bad
arguments) ends with one line "qvindexer: ..." on standard error and a
non-zero status: 1 for a failed operation, 2 for bad arguments or a
malformed query, 130 for Ctrl-C.
"""

import argparse
import bz2
import codecs
import contextlib
import errno
import fnmatch
import gzip
import lzma
import os
import re
import shutil
import stat
import sys
import tempfile
import time
import zlib
from typing import NamedTuple

from . import _qvindexer as _native

PROG = "qvindexer"
SEPARATOR = _native.SEPARATOR.encode("latin-1")
# The characters of a result line's snippet when standard output is no
# terminal, and the fewest on a narrow terminal.
SNIPPET_WIDTH = 160
MIN_SNIPPET_WIDTH = 20
# Marks that the snippet's matched words come between, private-use
# characters that the line replaces by the bold switches or drops.
_MARK_BEFORE, _MARK_AFTER = "\ue000", "\ue001"
_BOLD_ON, _BOLD_OFF = "\x1b[1m", "\x1b[0m"
_BOOLEAN_OPERATORS = {"AND", "OR", "NOT", "(", ")"}


class UsageError(Exception):
    """Bad arguments, reported with status 2."""


# ---- output helpers ------------------------------------------------------------


def _fail(message):
    print(f"{PROG}: {message}", file=sys.stderr)


def _printable(text, blank=" "):
    """`text` with every character that a terminal would act on (control
    characters, lone surrogates) replaced by `blank`."""
    return "".join(c if c.isprintable() else blank for c in text)


def _docnames_path(directory, name):
    return os.path.join(directory, os.fsdecode(name) + ".docnames")


def read_docnames(directory, name):
    """The paths of the documents, in document order, or None when the
    collection was not built from a folder. Those of a sharded collection
    are its shards' in turn."""
    from . import shards
    parts = [name]
    if shards.is_sharded(directory, name):
        parts = [s["name"] for s in shards.read_manifest(directory, name)["shards"]]
    names = []
    for part in parts:
        try:
            with open(_docnames_path(directory, part), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return None
        names += [line.decode("utf-8", "surrogateescape") for line in data.split(b"\n")[:-1]]
    return names


@contextlib.contextmanager
def _library_stderr_captured():
    """While it lasts, what a build or report prints on file descriptor 2
    (a fatal error's line, which qvindexer.Error carries as well) goes to a
    temporary file, so that the command prints each failure once, in its
    own form; sys.stderr, and so the progress bar, still reach the real
    standard error."""
    sys.stderr.flush()
    try:
        saved = os.dup(2)
    except OSError:  # no standard error at all: nothing to keep apart
        yield
        return
    real = open(saved, "w", encoding=sys.stderr.encoding or "utf-8",
                errors="backslashreplace", closefd=True)
    python_stderr = sys.stderr
    with tempfile.TemporaryFile() as log:
        os.dup2(log.fileno(), 2)
        sys.stderr = real
        try:
            yield
        finally:
            real.flush()
            sys.stderr = python_stderr
            os.dup2(saved, 2)
            real.close()


# ---- progress --------------------------------------------------------------------


def _size(n):
    for unit in ("B", "KB", "MB", "GB"):
        if n < 1024 or unit == "GB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024


def _duration(seconds):
    seconds = int(seconds + 0.5)
    return f"{seconds // 60}:{seconds % 60:02d}"


class ProgressBar:
    """A one-line bar on standard error, fed as a build's progress
    callback: share done, bytes of the source done, rate and time left.
    sys.stderr is looked up at each call, since a build runs with the
    library's own standard error set aside."""

    def __init__(self, label=""):
        self.label = label
        self.start = None  # the first call's time: a build may stage its source first
        self.shown = False

    def __call__(self, done, total):
        if self.start is None:
            self.start = time.monotonic()
        elapsed = time.monotonic() - self.start
        width = shutil.get_terminal_size((80, 24)).columns
        fraction = done / total if total else 0.0
        # (No rate before a quarter second: it would be noise.)
        rate = done / elapsed if elapsed >= 0.25 else 0.0
        left = (total - done) / rate if rate > 0 else None
        facts = f" {fraction * 100:3.0f}%  {_size(done)} of {_size(total)}"
        facts += f"  {_size(rate)}/s" if rate else ""
        facts += f"  {_duration(left)} left" if left is not None and done < total else ""
        facts += f"  {_duration(elapsed)}" if done >= total else ""
        bar_width = max(10, min(40, width - len(self.label) - len(facts) - 4))
        filled = int(bar_width * fraction)
        line = f"{self.label}[{'#' * filled}{'.' * (bar_width - filled)}]{facts}"
        sys.stderr.write("\r" + line[: width - 1] + "\x1b[K")
        sys.stderr.flush()
        self.shown = True

    def clear(self):
        """Erases the bar, so that a line can be printed in its place; the
        next call draws it again."""
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            self.shown = False

    def close(self):
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.shown = False


# ---- build -----------------------------------------------------------------------

# Why a folder build leaves a file out, in the order its closing line counts
# them. Files too large or binary are left out by the build's own rules, and
# --quiet keeps them silent; the others are files it failed to read.
TOO_LARGE = "too large"
UNREADABLE = "unreadable"
DAMAGED = "damaged"
BINARY = "binary"
LINE_BREAK = "with a line break in its name"
SKIP_REASONS = (TOO_LARGE, UNREADABLE, DAMAGED, BINARY, LINE_BREAK)
CHOSEN_SKIPS = (TOO_LARGE, BINARY)

# A name's ending -> (the format's name, its reader over an open binary file).
DECOMPRESSORS = {".gz": ("gzip", gzip.open), ".bz2": ("bzip2", bz2.open), ".xz": ("xz", lzma.open)}

SNIFF_BYTES = 8192  # how much of a document the binary test looks at
COPY_BLOCK = 1 << 20  # a source that is not a regular file is copied in blocks of this size

_SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
_SIZE = re.compile(r"(\d+)\s*([KMG]?)", re.ASCII | re.IGNORECASE)
_ESCAPED_BYTE = re.compile("[\udc80-\udcff]")
_utf8_decoder = codecs.getincrementaldecoder("utf-8")


class Skipped(Exception):
    """A file that a folder build leaves out: `reason` is one of
    SKIP_REASONS, `detail` the words after its path in the warning."""

    def __init__(self, reason, detail):
        super().__init__(detail)
        self.reason = reason
        self.detail = detail


class NothingIndexed(Exception):
    """Every file of a folder build was left out. Raised from the build's
    stage, so that the build publishes nothing."""


class FolderFile(NamedTuple):
    rel: str  # the path relative to the folder, "/" between its parts
    path: str  # the path to open
    identity: tuple  # (device, inode, size, modification time) when the folder was listed

    @property
    def size(self):
        return self.identity[2]


def _identity(st):
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def thread_count(text):
    """The value of --threads: a whole number from 1 to 1024."""
    try:
        n = int(text)
    except ValueError:
        n = 0
    if not 1 <= n <= 1024:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of threads (1 to 1024)")
    return n


def max_size(text):
    """The value of --max-size: bytes, or a whole number with K, M or G
    (powers of 1024), no more than the longest document a build takes."""
    match = _SIZE.fullmatch(text.strip())
    if not match:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a size (a number of bytes, or one with K, M or G)")
    size = int(match[1]) * _SIZE_UNITS[match[2].upper()]
    if size > _native.MAX_DOCUMENT_BYTES:
        raise argparse.ArgumentTypeError(
            f"{text} is more than the longest document a build takes, "
            f"{_native.MAX_DOCUMENT_BYTES:,} bytes")
    return size


class SkipLog:
    """Counts the files a folder build leaves out, by reason, and warns of
    each on standard error, one line each; under `quiet` only of those it
    failed to read. `bar`, when given, is erased before a warning."""

    def __init__(self, quiet=False, bar=None):
        self.counts = dict.fromkeys(SKIP_REASONS, 0)
        self.quiet = quiet
        self.bar = bar

    def __call__(self, path, skipped):
        self.counts[skipped.reason] += 1
        if self.quiet and skipped.reason in CHOSEN_SKIPS:
            return
        if self.bar:
            self.bar.clear()
        _fail(f"skipping {_printable(os.fsdecode(path), '?')}: {skipped.detail}")

    def __str__(self):
        """The reasons that left a file out, with their counts, as in
        "1 too large, 2 binary"."""
        return ", ".join(f"{n:,} {reason}" for reason, n in self.counts.items() if n)


def folder_documents(folder, skip, include=(), exclude=()):
    """The FolderFile of every regular file below `folder`, by relative
    path. Symbolic links to directories are not followed; a link to a
    regular file counts as that file; anything else that is not a regular
    file (FIFOs, sockets, devices) is passed over unopened. With `include`
    patterns only files whose name matches one are taken; files and
    directories whose name matches an `exclude` pattern are left out.
    Names with a line break cannot stand in .docnames, and a directory
    below `folder` may be unreadable: each goes to `skip(path, Skipped)`."""
    found = []

    def matches(name, patterns):
        return any(fnmatch.fnmatchcase(name, p) for p in patterns)

    def walk(directory, relative):
        try:
            with os.scandir(directory) as listing:
                entries = list(listing)
        except OSError as e:
            if not relative:
                raise
            skip(directory + "/", Skipped(UNREADABLE, f"unreadable ({e.strerror})"))
            return
        for entry in entries:
            if matches(entry.name, exclude):
                continue
            rel = f"{relative}/{entry.name}" if relative else entry.name
            try:
                if entry.is_dir(follow_symlinks=False):
                    walk(entry.path, rel)
                elif include and not matches(entry.name, include):
                    continue
                elif entry.is_file(follow_symlinks=True):
                    if "\n" in rel or "\r" in rel:
                        skip(entry.path, Skipped(LINE_BREAK, "its name holds a line break"))
                    else:
                        found.append(FolderFile(rel, entry.path, _identity(entry.stat())))
            except OSError as e:  # gone or barred since the listing
                skip(entry.path, Skipped(UNREADABLE, f"unreadable ({e.strerror})"))

    walk(folder, "")
    found.sort()
    return found


def _compressed_suffix(rel):
    base = rel.rsplit("/", 1)[-1]
    for suffix in DECOMPRESSORS:
        if base.endswith(suffix) and len(base) > len(suffix):
            return suffix
    return None


def document_name(rel):
    """The name .docnames gives the file at `rel`: without the ending of a
    compressed file, whose document is its decompressed content."""
    suffix = _compressed_suffix(rel)
    return rel[: -len(suffix)] if suffix else rel


def ill_formed_utf8_bytes(sample, cut=False):
    """How many bytes of `sample` are not part of a well-formed UTF-8
    sequence. With `cut`, `sample` is the start of something longer, and a
    sequence its end cuts short is not counted."""
    # surrogateescape turns each such byte, and only those, into one lone
    # surrogate U+DC80..U+DCFF, which well-formed UTF-8 never decodes to.
    text = _utf8_decoder("surrogateescape").decode(sample, final=not cut)
    return len(_ESCAPED_BYTE.findall(text))


def binary_reason(document, encoding):
    """Why `document` looks binary, as the words of a warning, or None: a
    NUL byte in its first SNIFF_BYTES, or under UTF-8 more than half of
    them outside well-formed sequences."""
    sample = document[:SNIFF_BYTES]
    if b"\0" in sample:
        return f"binary (a NUL byte in its first {SNIFF_BYTES // 1024} KB)"
    if encoding == "utf-8":
        bad = ill_formed_utf8_bytes(sample, cut=len(document) > SNIFF_BYTES)
        if 2 * bad > len(sample):
            return f"binary ({bad:,} of its first {len(sample):,} bytes are not UTF-8)"
    return None


def _decompressed(f, suffix, limit):
    """At most `limit` + 1 bytes of the content of the compressed file `f`:
    enough to tell a content over the limit without holding all of it."""
    kind, reader = DECOMPRESSORS[suffix]
    try:
        with reader(f, "rb") as content:
            return content.read(limit + 1)
    except (EOFError, zlib.error, lzma.LZMAError) as e:
        raise Skipped(DAMAGED, f"damaged {kind} data ({e})") from None
    except OSError as e:
        if e.errno is not None:  # the read failed, not the data
            raise
        raise Skipped(DAMAGED, f"damaged {kind} data ({e})") from None


def read_document(file, limit, encoding="utf-8", keep_binary=False):
    """The bytes of the FolderFile `file` as one document: decompressed when
    its name ends as in DECOMPRESSORS, and at most `limit` of them. Raises
    Skipped when it is longer, cannot be read, is damaged, looks binary
    (unless `keep_binary`), or is no longer the file the folder listed."""
    try:
        # O_NONBLOCK: a FIFO put in the file's place since the listing does
        # not hang the open; the reads of a regular file ignore it.
        fd = os.open(file.path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        raise Skipped(UNREADABLE, f"unreadable ({e.strerror})") from None
    with open(fd, "rb") as f:
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise Skipped(UNREADABLE, "unreadable (no longer a regular file)")
            if _identity(st) != file.identity:
                raise Skipped(UNREADABLE, "unreadable (it changed after the folder was listed)")
            suffix = _compressed_suffix(file.rel)
            if suffix is None:
                if st.st_size > limit:
                    raise Skipped(TOO_LARGE, f"too large ({st.st_size:,} bytes, "
                                             f"the limit is {limit:,})")
                document = f.read(limit + 1)
            else:
                document = _decompressed(f, suffix, limit)
            if (_identity(os.fstat(fd)) != file.identity
                    or (suffix is None and len(document) != st.st_size)):
                raise Skipped(UNREADABLE, "unreadable (it changed while being read)")
        except OSError as e:
            raise Skipped(UNREADABLE, f"unreadable ({e.strerror or e})") from None
    if len(document) > limit:
        raise Skipped(TOO_LARGE, f"too large (over the limit of {limit:,} bytes "
                                 f"once decompressed)")
    if not keep_binary:
        reason = binary_reason(document, encoding)
        if reason:
            raise Skipped(BINARY, reason)
    return document


def write_folder_source(files, out, names, read, skip):
    """Writes every FolderFile of `files` that `read(file)` returns the bytes
    of to the open binary file `out` as one document, joined by SEPARATOR
    (a SEPARATOR byte inside a file becomes a blank), and its
    document_name to `names`, one a line; a Skipped that `read` raises goes
    to `skip(path, Skipped)`. Returns (documents, bytes written)."""
    documents = written = 0
    last = b""
    for file in files:
        try:
            document = read(file).replace(SEPARATOR, b" ")
        except Skipped as skipped:
            skip(file.path, skipped)
            continue
        if documents:
            out.write(SEPARATOR)
            written += 1
        out.write(document)
        written += len(document)
        names.write(document_name(file.rel).encode("utf-8", "surrogateescape") + b"\n")
        documents += 1
        last = document
    # A source that ends in an empty document needs one more separator, or
    # the driver would not count that document.
    if documents and not last:
        out.write(SEPARATOR)
        written += 1
    return documents, written


# ---- sharded collections ---------------------------------------------------------
# build --shards S [--scheduler ADDRESS] builds NAME as S shards; search, show
# and stats open NAME through qvindexer.Collection and qvindexer.stats, which
# read a sharded collection as one.


def _build_shards(source, args, progress, stage):
    """Builds NAME as shards from `source`, or, when `stage` is given, from
    what it writes (a folder's documents and their NAME.docnames, or a
    pipe's copy) into a hidden directory of DIR, which every worker sees."""
    if stage is None:
        return _build_shards_from(source, args, progress, None)
    created = not os.path.isdir(args.dir)
    os.makedirs(args.dir, exist_ok=True)
    area = tempfile.mkdtemp(prefix=f".{os.fsdecode(args.name)}.shards-source.", dir=args.dir)
    built = False
    try:
        source = stage(area)
        docnames = os.path.join(area, os.fsdecode(args.name) + ".docnames")
        _build_shards_from(source, args, progress, docnames if os.path.exists(docnames) else None)
        built = True
    finally:
        shutil.rmtree(area, ignore_errors=True)
        if created and not built:
            with contextlib.suppress(OSError):
                os.rmdir(args.dir)


def _build_shards_from(source, args, progress, docnames):
    from . import build_shards
    client = None
    if args.scheduler:
        try:
            from dask.distributed import Client
        except ImportError:
            raise UsageError("--scheduler needs Dask: pip install qvindexer[dask]") from None
        client = Client(args.scheduler)
    _native.verbose(1 if args.verbose else 0)
    capture = contextlib.nullcontext() if args.verbose else _library_stderr_captured()
    try:
        with capture:
            build_shards(source, args.dir, args.name, args.shards, stem=1 if args.stem else 0,
                         encoding=args.encoding, client=client, progress=progress, docnames=docnames,
                         positions=args.positions)
    finally:
        if client is not None:
            client.close()


def _open(args):
    from . import Collection
    return Collection(args.dir, args.name)


def _stats_report(args):
    from . import shards, stats
    if not (shards.is_sharded(args.dir, args.name) or
            os.path.exists(os.path.join(args.dir, os.fsdecode(args.name) + ".text"))):
        return None
    return stats(args.dir, args.name, exact=args.exact)


def _add_shard_options(build):
    build.add_argument("--shards", type=int, metavar="S",
                       help="build NAME as S shards (NAME.s0, ... and the manifest NAME.shards) "
                            "in parallel processes, searched as one collection")
    build.add_argument("--scheduler", metavar="ADDRESS",
                       help="with --shards: build on the Dask cluster of this scheduler, whose "
                            "workers must see DIR and SOURCE at the same paths")


def _run_build(source, args, progress, stage):
    if args.shards is not None:
        return _build_shards(source, args, progress, stage)
    build = _native.makeClassIndex if args.classes else _native.makeindex
    kwargs = {"encoding": args.encoding, "threads": args.threads, "positions": args.positions}
    if not args.classes:
        kwargs["stem"] = 1 if args.stem else 0
    _native.verbose(1 if args.verbose else 0)
    capture = contextlib.nullcontext() if args.verbose else _library_stderr_captured()
    with capture:
        build(source, args.dir, args.name, progress=progress, stage=stage, **kwargs)


def _build_from_folder(args, bar):
    """Builds from the files below args.from_dir, written as one source into
    the build's staging area with their .docnames; returns (documents,
    bytes of source, SkipLog). The folder is listed once the build holds
    its name, so that a build already running is reported at once."""
    if not os.path.isdir(args.from_dir):
        raise UsageError(f"{args.from_dir}: not a directory")
    reading_bar = ProgressBar(f"{args.name} reading ") if bar else None
    skips = SkipLog(args.quiet, reading_bar)
    limit = _native.MAX_DOCUMENT_BYTES if args.max_size is None else args.max_size
    done = total = 0
    shown_at = 0.0
    made = {}

    def read(file):
        nonlocal done, shown_at
        try:
            return read_document(file, limit, args.encoding, args.binary)
        finally:
            done += file.size
            now = time.monotonic()
            if reading_bar and (now - shown_at >= 0.1 or done == total):
                reading_bar(done, total)
                shown_at = now

    def stage(area):
        nonlocal total
        files = folder_documents(args.from_dir, skips, args.include, args.exclude)
        if not files:
            raise NothingIndexed(f"no regular files below {args.from_dir}")
        total = sum(file.size for file in files)
        source = os.path.join(area, "folder-source")  # no NAME.ext can be this name
        with open(source, "wb") as out, \
                open(os.path.join(area, os.fsdecode(args.name) + ".docnames"), "wb") as names:
            made["documents"], made["size"] = write_folder_source(files, out, names, read, skips)
        if reading_bar:
            reading_bar.close()
        if not made["documents"]:
            raise NothingIndexed(f"no file below {args.from_dir} could be indexed "
                                 f"(skipped {skips})")
        return source

    try:
        _run_build(None, args, bar, stage)
    finally:
        if reading_bar:
            reading_bar.close()
    return made["documents"], made["size"], skips


def _build_from_source(args, bar):
    """Builds from args.source: in place when it is a regular file, else
    (standard input, a pipe) from a copy in the build's staging area;
    returns the bytes of the source."""
    source = args.source
    if source != "-":
        st = os.stat(source)  # FileNotFoundError names it
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source)
        if stat.S_ISREG(st.st_mode):
            _run_build(source, args, bar, None)
            return os.path.getsize(source)
    copied = 0

    def stage(area):
        nonlocal copied
        copy = os.path.join(area, "piped-source")  # no NAME.ext can be this name
        with (open(0, "rb", closefd=False) if source == "-" else open(source, "rb")) as f, \
                open(copy, "wb") as out:
            shutil.copyfileobj(f, out, COPY_BLOCK)
            copied = out.tell()
        return copy

    _run_build(None, args, bar, stage)
    return copied


def cmd_build(args):
    if args.stem and args.classes:
        raise UsageError("--stem does not go with --class: labels are never stemmed")
    if args.from_dir is None:
        if args.include or args.exclude or args.max_size is not None or args.binary:
            raise UsageError("--include, --exclude, --max-size and --binary go with --from-dir")
        if len(args.paths) != 3:
            raise UsageError("build takes SOURCE DIR NAME (or --from-dir FOLDER DIR NAME)")
        args.source, args.dir, args.name = args.paths
    else:
        if len(args.paths) != 2:
            raise UsageError("build --from-dir FOLDER takes DIR NAME")
        args.dir, args.name = args.paths
    if not args.name or "/" in args.name:
        raise UsageError(f"NAME must be a plain file name, not {args.name!r}")
    if args.shards is not None and (args.shards < 1 or args.classes):
        raise UsageError("--shards takes S >= 1, and does not go with --class")
    if args.scheduler and args.shards is None:
        raise UsageError("--scheduler goes with --shards")

    show_bar = not args.quiet and not args.verbose and sys.stderr.isatty()
    bar = ProgressBar(f"{args.name} ") if show_bar else None
    start = time.monotonic()
    # A failed build removes its staging area, and DIR too when it made it.
    try:
        if args.from_dir is not None:
            documents, size, skips = _build_from_folder(args, bar)
        else:
            size = _build_from_source(args, bar)
            documents, skips = None, ""
    except NothingIndexed as e:
        _fail(e)
        return 1
    finally:
        if bar:
            bar.close()
    if not args.quiet:
        if documents is None:
            documents = len(_open(args))
        skipped = f"; skipped {skips}" if str(skips) else ""
        print(f"built {args.name} in {args.dir}: {documents} documents, {size:,} bytes of "
              f"source, {time.monotonic() - start:.2f} s{skipped}")
    return 0


# ---- reading -----------------------------------------------------------------------


def snippet_line(collection, n, query, width, bold=False):
    """The snippet of document n for `query` as one line of at most `width`
    characters: line breaks, tabs and other control characters as blanks,
    runs of blanks as one, the matched words bold when `bold` and unmarked
    otherwise. A query that snippets cannot read (a prefix the collection
    cannot search) shows the start of the document."""
    try:
        text = collection.snippet(n, query, width, (_MARK_BEFORE, _MARK_AFTER))
    except ValueError:
        text = collection.snippet(n, "", width, ("", ""))
    on, off = (_BOLD_ON, _BOLD_OFF) if bold else ("", "")
    shown = "".join(on if c == _MARK_BEFORE else off if c == _MARK_AFTER else c if c.isprintable()
                    else " " for c in text)
    return re.sub(" {2,}", " ", shown).strip()


def boolean_snippet_query(query):
    """The terms of a boolean query, without its operators and parentheses,
    as a query for snippets (a quoted phrase stays one piece)."""
    tokens = re.findall(r'"[^"]*"?|[()]|[^\s()"]+', query)
    return " ".join(t for t in tokens if t not in _BOOLEAN_OPERATORS)


def _document_line(collection, names, n, query, score=None, terminal=None):
    """A result line: number, name, score, snippet. On a terminal
    (`terminal`: its columns) the snippet fills the rest of the line, its
    matched words bold."""
    parts = [f"{n:7d}"]
    if names is not None:
        parts.append(_printable(names[n - 1], "?") if n <= len(names) else "?")
    if score is not None:
        parts.append(f"{score:.4f}")
    width = SNIPPET_WIDTH
    if terminal is not None:
        width = max(MIN_SNIPPET_WIDTH, terminal - len("  ".join(parts)) - 3)
    parts.append(snippet_line(collection, n, query, width, bold=terminal is not None))
    return "  ".join(parts)


def _terminal_columns():
    """The columns of standard output when it is a terminal, else None."""
    if not sys.stdout.isatty():
        return None
    return shutil.get_terminal_size().columns


def cmd_search(args):
    if args.k is not None and args.k < 1:
        raise UsageError("-k must be at least 1")
    names = read_docnames(args.dir, args.name)
    collection = _open(args)
    terminal = _terminal_columns()
    if args.boolean:
        try:
            found = collection.boolean(args.query)
        except ValueError as e:
            # A fault of the query's form has a position; a query the
            # collection cannot answer (a prefix too short, a phrase without
            # positions) has none.
            raise UsageError(f"malformed query: {e}" if hasattr(e, "position") else str(e)) from None
        count = len(found)
        shown = list(found) if args.k is None else list(found)[: args.k]
        cut = f" (the first {len(shown)} below)" if len(shown) < count else ""
        print(f"{count} document{'' if count == 1 else 's'}{cut}")
        terms = boolean_snippet_query(args.query)
        for n in shown:
            print(_document_line(collection, names, n, terms, terminal=terminal))
        return 0
    if args.k1 < 0:
        raise UsageError("--k1 must be at least 0")
    if not 0 <= args.b <= 1:
        raise UsageError("--b must be between 0 and 1")
    try:
        results = collection.search(args.query, 10 if args.k is None else args.k,
                                    ranking=args.ranking, k1=args.k1, b=args.b)
    except ValueError as e:
        raise UsageError(str(e)) from None
    if not results:
        print("no documents match", file=sys.stderr)
    for n, score in results:
        print(_document_line(collection, names, n, args.query, score, terminal))
    return 0


def cmd_show(args):
    collection = _open(args)
    count = len(collection)
    if not 1 <= args.number <= count:
        _fail(f"no document {args.number}: the collection has documents 1 to {count}")
        return 1
    text = collection.document(args.number)
    sys.stdout.flush()
    sys.stdout.buffer.write(text)
    sys.stdout.buffer.flush()
    return 0


def cmd_stats(args):
    with _library_stderr_captured():
        report = _stats_report(args)
    if report is None:
        _fail(f"no collection {args.name} in {args.dir}")
        return 1
    sys.stdout.write(report)
    return 0


def cmd_add_skips(args):
    if not os.path.exists(os.path.join(args.dir, os.fsdecode(args.name) + ".invf")):
        _fail(f"no collection {args.name} in {args.dir}")
        return 1
    with _library_stderr_captured():
        _native.add_skips(args.dir, args.name)
    return 0


# ---- the parser --------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    """Reports bad arguments in the command's one-line form."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


BUILD_HELP = """\
Builds the collection NAME in DIR from SOURCE, a file of documents
separated by the byte 0x02 (qvindexer.SEPARATOR). SOURCE may be "-"
(standard input), a pipe or a process substitution such as <(zcat
docs.src.gz): a build reads its source twice, so such a source is first
copied, in blocks, into the build's staging area in DIR.

With --from-dir, every regular file below FOLDER is one document, in the
order of the files' paths relative to FOLDER (sorted as text). Symbolic
links to directories are not followed; a link to a file counts as that
file; FIFOs, sockets and devices are never opened; --include and
--exclude choose files and directories by name. A file ending in .gz,
.bz2 or .xz is its decompressed content. A 0x02 byte inside a file is
replaced by a blank. The relative paths (without .gz, .bz2, .xz) are
kept in DIR/NAME.docnames, one a line in document order (UTF-8), and
search shows them.

A file is skipped, with a line on standard error naming it, when it is
longer than --max-size (once decompressed; at most and by default
{limit:,} bytes, the longest document a build takes), cannot be read, is
a damaged compressed file, or looks binary: a NUL byte in its first 8 KB
or, under UTF-8, more than half of those bytes outside well-formed UTF-8
(--binary keeps such files). The closing line counts the skipped files
by reason; --quiet keeps silent about files too large or binary, never
about a file that could not be read.

Text is read as UTF-8 unless --encoding latin-1 says otherwise: words are
found by Unicode's word boundaries (so "café", "Москва" and each Chinese
character are words) and folded, so that "STRASSE" finds "Straße" and a
decomposed "café" the precomposed one. Bytes that are not UTF-8 are kept
and read back, but are never part of a word.

The collection NAME already in DIR stays readable until the new one is
complete, and is then replaced in one step. On a terminal a progress bar
runs on standard error. Ctrl-C stops the build, removes the files it
made and leaves the old collection as it was.
"""


def make_parser():
    parser = _Parser(prog=PROG, description="Compressed full-text indexes: build a "
                     "collection, search it, read its documents.")
    from . import __version__
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    build = commands.add_parser(
        "build", help="build a collection",
        description=BUILD_HELP.format(limit=_native.MAX_DOCUMENT_BYTES),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage=f"{PROG} build [options] SOURCE DIR NAME\n"
              f"       {PROG} build [options] --from-dir FOLDER DIR NAME")
    build.add_argument("paths", nargs="*", metavar="SOURCE DIR NAME",
                       help="the source (a file, - for standard input, or a pipe; not with "
                            "--from-dir), the collection's directory and its name")
    build.add_argument("--from-dir", metavar="FOLDER",
                       help="index every regular file below FOLDER, one document each")
    build.add_argument("--include", action="append", default=[], metavar="GLOB",
                       help="with --from-dir: only files whose name matches GLOB (e.g. '*.py'; "
                            "may be repeated)")
    build.add_argument("--exclude", action="append", default=[], metavar="GLOB",
                       help="with --from-dir: leave out files and directories whose name "
                            "matches GLOB (may be repeated)")
    build.add_argument("--max-size", type=max_size, metavar="SIZE",
                       help="with --from-dir: skip files longer than SIZE bytes (K, M, G: "
                            "times 1024, 1024², 1024³), decompressed; default and most: the "
                            "longest document a build takes")
    build.add_argument("--binary", action="store_true",
                       help="with --from-dir: keep files that look binary")
    build.add_argument("--stem", action="store_true", help="stem words (default: fold case only)")
    build.add_argument("--class", dest="classes", action="store_true",
                       help="a collection of class labels separated by ';' (makeClassIndex); "
                            "no stemming")
    build.add_argument("--encoding", choices=("utf-8", "latin-1"), default="utf-8",
                       help="how the text is read: utf-8 (the default) finds Unicode words "
                            "and folds them; latin-1 takes each byte as a character")
    build.add_argument("--threads", type=thread_count, metavar="N",
                       help="threads the build may use (default: the machine's cores, up to "
                            "8); the collection is the same for every number")
    build.add_argument("--positions", action="store_true",
                       help="also keep word positions (NAME.invf.positions), which phrases "
                            "need")
    build.add_argument("-q", "--quiet", action="store_true",
                       help="no progress bar, no summary, no line for a file skipped as too "
                            "large or binary")
    build.add_argument("-v", "--verbose", action="store_true",
                       help="the library's own progress lines instead of the bar")
    _add_shard_options(build)
    build.set_defaults(func=cmd_build)

    search = commands.add_parser(
        "search", help="ranked or boolean search",
        description="Ranks the documents of collection NAME in DIR against QUERY (words, "
                    "\"phrases\" in quotes, prefixes such as comput*) by BM25 or the cosine "
                    "measure and prints the best: number, path (when the collection was "
                    "built from a folder), score and a snippet: the document's text around "
                    "the query's words, which are bold on a terminal. With "
                    "--boolean, QUERY is a boolean query (terms, AND, OR, NOT, "
                    "parentheses) and every matching document is printed after their count; "
                    "a term is a word, a \"phrase in quotes\" or a prefix such as comput* "
                    "(any key of the collection starting with it: at least 2 characters, at "
                    "most 1000 keys).")
    search.add_argument("dir", metavar="DIR")
    search.add_argument("name", metavar="NAME")
    search.add_argument("query", metavar="QUERY")
    search.add_argument("-k", type=int, metavar="N",
                        help="how many documents to print (ranked default 10; boolean: all)")
    search.add_argument("--boolean", action="store_true", help="QUERY is a boolean query")
    search.add_argument("--ranking", choices=("bm25", "cosine"), default="bm25",
                        help="how ranked results are scored (default bm25; bm25 needs the "
                             "lengths file that add-skips adds to older collections)")
    search.add_argument("--k1", type=float, default=1.2, metavar="K1",
                        help="BM25's term-frequency saturation, at least 0 (default 1.2)")
    search.add_argument("--b", type=float, default=0.75, metavar="B",
                        help="BM25's length normalisation, 0 to 1 (default 0.75)")
    search.set_defaults(func=cmd_search)

    show = commands.add_parser("show", help="write a document to standard output",
                               description="Writes the bytes of document N (from 1) of "
                                           "collection NAME in DIR to standard output.")
    show.add_argument("dir", metavar="DIR")
    show.add_argument("name", metavar="NAME")
    show.add_argument("number", metavar="N", type=int)
    show.set_defaults(func=cmd_show)

    stats = commands.add_parser("stats", help="the collection's statistics report",
                                description="Prints the statistics report of collection "
                                            "NAME in DIR: figures from its headers and "
                                            "the size of every file.")
    stats.add_argument("dir", metavar="DIR")
    stats.add_argument("name", metavar="NAME")
    stats.add_argument("-E", "--exact", action="store_true", help="sizes in bytes")
    stats.set_defaults(func=cmd_stats)

    add_skips = commands.add_parser(
        "add-skips", help="add the skips that speed up queries and BM25's lengths",
        description="Gives collection NAME in DIR, built without them, the query sidecars a "
                    "build writes itself: the skips and score bounds that let queries pass "
                    "over long lists (answers stay the same), and the documents' lengths in "
                    "index words that --ranking bm25 needs.")
    add_skips.add_argument("dir", metavar="DIR")
    add_skips.add_argument("name", metavar="NAME")
    add_skips.set_defaults(func=cmd_add_skips)
    return parser


def main(argv=None):
    """Runs the command line; returns the exit status."""
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="replace")
    try:
        args = make_parser().parse_args(argv)
        return args.func(args)
    except UsageError as e:
        _fail(e)
        return 2
    except KeyboardInterrupt:
        _fail("interrupted")
        return 130
    except _native.Error as e:
        _fail(e.message if getattr(e, "message", None) else e)
        return e.status if isinstance(getattr(e, "status", None), int) and e.status else 1
    except BrokenPipeError:
        # The reader went away (| head): nothing more to say, and nothing
        # to say it on.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except OSError as e:
        where = f"{os.fsdecode(e.filename)}: " if e.filename else ""
        _fail(f"{_printable(where, '?')}{e.strerror or e}")
        return 1
