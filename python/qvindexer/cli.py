"""The command line: ``qvindexer build | search | show | stats``.

Every expected failure (a library error, a file that cannot be read, bad
arguments) ends with one line "qvindexer: ..." on standard error and a
non-zero status: 1 for a failed operation, 2 for bad arguments or a
malformed query, 130 for Ctrl-C.
"""

import argparse
import contextlib
import fnmatch
import os
import shutil
import sys
import tempfile
import time

from . import _qvindexer as _native

PROG = "qvindexer"
SEPARATOR = _native.SEPARATOR.encode("latin-1")
FIRST_LINE_WIDTH = 80


class UsageError(Exception):
    """Bad arguments, reported with status 2."""


# ---- output helpers ------------------------------------------------------------


def _fail(message):
    print(f"{PROG}: {message}", file=sys.stderr)


def _printable(text, blank=" "):
    """`text` with every character that a terminal would act on (control
    characters, lone surrogates) replaced by `blank`."""
    return "".join(c if c.isprintable() else blank for c in text)


def first_line(document, width=FIRST_LINE_WIDTH):
    """The first line of `document` (bytes) that holds more than blanks,
    trimmed, decoded as UTF-8 with replacement, cut to `width` columns."""
    for raw in document.splitlines():
        line = _printable(raw.decode("utf-8", "replace")).strip()
        if line:
            return line if len(line) <= width else line[: width - 3] + "..."
    return ""


def _docnames_path(directory, name):
    return os.path.join(directory, os.fsdecode(name) + ".docnames")


def read_docnames(directory, name):
    """The paths of the documents, in document order, or None when the
    collection was not built from a folder."""
    try:
        with open(_docnames_path(directory, name), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    return [line.decode("utf-8", "surrogateescape") for line in data.split(b"\n")[:-1]]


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
        self.start = time.monotonic()
        self.shown = False

    def __call__(self, done, total):
        elapsed = time.monotonic() - self.start
        width = shutil.get_terminal_size((80, 24)).columns
        fraction = done / total if total else 0.0
        rate = done / elapsed if elapsed > 0 else 0.0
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

    def close(self):
        if self.shown:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.shown = False


# ---- build -----------------------------------------------------------------------


def folder_documents(folder, include=(), exclude=()):
    """(relative path, full path) of every regular file below `folder`, by
    relative path. Symbolic links to directories are not followed; a link
    to a regular file counts as that file; anything else that is not a
    regular file is skipped. With `include` patterns only files whose name
    matches one are taken; files and directories whose name matches an
    `exclude` pattern are left out. Names with a line break cannot stand
    in .docnames and are skipped with a warning."""
    found = []

    def matches(name, patterns):
        return any(fnmatch.fnmatchcase(name, p) for p in patterns)

    def walk(directory, relative):
        with os.scandir(directory) as entries:
            for entry in entries:
                if matches(entry.name, exclude):
                    continue
                rel = f"{relative}/{entry.name}" if relative else entry.name
                if entry.is_dir(follow_symlinks=False):
                    walk(entry.path, rel)
                elif include and not matches(entry.name, include):
                    continue
                elif entry.is_file(follow_symlinks=True):
                    if "\n" in rel or "\r" in rel:
                        _fail(f"skipping {_printable(rel, '?')!s}: its name holds a line break")
                    else:
                        found.append((rel, entry.path))

    walk(folder, "")
    found.sort()
    return found


def write_folder_source(files, out):
    """Writes the files to the open binary file `out` as one document each,
    joined by SEPARATOR (a SEPARATOR byte inside a file becomes a blank);
    returns the bytes written."""
    written = 0
    for i, (_, path) in enumerate(files):
        if i:
            out.write(SEPARATOR)
            written += 1
        with open(path, "rb") as f:
            data = f.read().replace(SEPARATOR, b" ")
        out.write(data)
        written += len(data)
    # A source that ends in an empty document needs one more separator, or
    # the driver would not count that document.
    if files and not data:
        out.write(SEPARATOR)
        written += 1
    return written


def _remove_quietly(path):
    with contextlib.suppress(FileNotFoundError):
        os.remove(path)


def _run_build(source, args, progress):
    build = _native.makeClassIndex if args.classes else _native.makeindex
    kwargs = {"encoding": args.encoding}
    if not args.classes:
        kwargs["stem"] = 1 if args.stem else 0
    _native.verbose(1 if args.verbose else 0)
    capture = contextlib.nullcontext() if args.verbose else _library_stderr_captured()
    with capture:
        build(source, args.dir, args.name, progress=progress, **kwargs)


def cmd_build(args):
    if args.stem and args.classes:
        raise UsageError("--stem does not go with --class: labels are never stemmed")
    if (args.include or args.exclude) and args.from_dir is None:
        raise UsageError("--include and --exclude go with --from-dir")
    if args.from_dir is not None:
        if len(args.paths) != 2:
            raise UsageError("build --from-dir FOLDER takes DIR NAME")
        source = None
        args.dir, args.name = args.paths
    else:
        if len(args.paths) != 3:
            raise UsageError("build takes SOURCE DIR NAME (or --from-dir FOLDER DIR NAME)")
        source, args.dir, args.name = args.paths
    if not args.name or "/" in args.name:
        raise UsageError(f"NAME must be a plain file name, not {args.name!r}")

    docnames = _docnames_path(args.dir, args.name)
    _remove_quietly(docnames)  # whatever is built now, old paths would lie
    show_bar = not args.quiet and not args.verbose and sys.stderr.isatty()
    bar = ProgressBar(f"{args.name} ") if show_bar else None
    start = time.monotonic()
    temporary = None
    created_dir = False
    try:
        if source is None:
            if not os.path.isdir(args.from_dir):
                raise UsageError(f"{args.from_dir}: not a directory")
            files = folder_documents(args.from_dir, args.include, args.exclude)
            if not files:
                _fail(f"no regular files below {args.from_dir}")
                return 1
            if not os.path.isdir(args.dir):
                os.mkdir(args.dir)
                created_dir = True
            fd, temporary = tempfile.mkstemp(dir=args.dir, prefix=f".{args.name}.", suffix=".src")
            with os.fdopen(fd, "wb") as out:
                size = write_folder_source(files, out)
            _run_build(temporary, args, bar)
            with open(docnames, "wb") as out:
                out.write(b"".join(rel.encode("utf-8", "surrogateescape") + b"\n"
                                   for rel, _ in files))
            documents = len(files)
        else:
            if not os.path.exists(source):
                raise FileNotFoundError(2, "No such file or directory", source)
            _run_build(source, args, bar)
            size = os.path.getsize(source)
            documents = None
    finally:
        if bar:
            bar.close()
        if temporary:
            _remove_quietly(temporary)
        if created_dir and not os.path.exists(docnames):
            with contextlib.suppress(OSError):
                os.rmdir(args.dir)  # only when the failed build left it empty
    if not args.quiet:
        if documents is None:
            documents = len(_native.Collection(args.dir, args.name))
        print(f"built {args.name} in {args.dir}: {documents} documents, {size:,} bytes of "
              f"source, {time.monotonic() - start:.2f} s")
    return 0


# ---- reading -----------------------------------------------------------------------


def _document_line(collection, names, n, score=None):
    parts = [f"{n:7d}"]
    if names is not None:
        parts.append(_printable(names[n - 1], "?") if n <= len(names) else "?")
    if score is not None:
        parts.append(f"{score:.4f}")
    parts.append(first_line(collection.document(n)))
    return "  ".join(parts)


def cmd_search(args):
    if args.k is not None and args.k < 1:
        raise UsageError("-k must be at least 1")
    names = read_docnames(args.dir, args.name)
    collection = _native.Collection(args.dir, args.name)
    if args.boolean:
        try:
            found = collection.boolean(args.query)
        except ValueError as e:
            raise UsageError(f"malformed query: {e}") from None
        count = len(found)
        shown = list(found) if args.k is None else list(found)[: args.k]
        cut = f" (the first {len(shown)} below)" if len(shown) < count else ""
        print(f"{count} document{'' if count == 1 else 's'}{cut}")
        for n in shown:
            print(_document_line(collection, names, n))
        return 0
    results = collection.search(args.query, 10 if args.k is None else args.k)
    if not results:
        print("no documents match", file=sys.stderr)
    for n, score in results:
        print(_document_line(collection, names, n, score))
    return 0


def cmd_show(args):
    collection = _native.Collection(args.dir, args.name)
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
    if not os.path.exists(os.path.join(args.dir, os.fsdecode(args.name) + ".text")):
        _fail(f"no collection {args.name} in {args.dir}")
        return 1
    with _library_stderr_captured():
        report = _native.stats(args.dir, args.name, exact=args.exact)
    sys.stdout.write(report)
    return 0


# ---- the parser --------------------------------------------------------------------


class _Parser(argparse.ArgumentParser):
    """Reports bad arguments in the command's one-line form."""

    def error(self, message):
        raise UsageError(f"{message} (see {self.prog} --help)")


BUILD_HELP = f"""\
Builds the collection NAME in DIR from SOURCE, a file of documents
separated by the byte 0x02 (qvindexer.SEPARATOR).

With --from-dir, every regular file below FOLDER is one document, in the
order of the files' paths relative to FOLDER (sorted as text). Symbolic
links to directories are not followed; a link to a file counts as that
file; --include and --exclude choose files and directories by name. A
0x02 byte inside a file is replaced by a blank. The relative paths
are kept in DIR/NAME.docnames, one a line in document order (UTF-8), and
search shows them.

Text is read as UTF-8 unless --encoding latin-1 says otherwise: words are
found by Unicode's word boundaries (so "café", "Москва" and each Chinese
character are words) and folded, so that "STRASSE" finds "Straße" and a
decomposed "café" the precomposed one. Bytes that are not UTF-8 are kept
and read back, but are never part of a word.

On a terminal a progress bar runs on standard error. Ctrl-C stops the
build and removes the files it made.
"""


def make_parser():
    parser = _Parser(prog=PROG, description="Compressed full-text indexes: build a "
                     "collection, search it, read its documents.")
    from . import __version__
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    build = commands.add_parser(
        "build", help="build a collection", description=BUILD_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        usage=f"{PROG} build [options] SOURCE DIR NAME\n"
              f"       {PROG} build [options] --from-dir FOLDER DIR NAME")
    build.add_argument("paths", nargs="*", metavar="SOURCE DIR NAME",
                       help="the source file (not with --from-dir), the collection's "
                            "directory and its name")
    build.add_argument("--from-dir", metavar="FOLDER",
                       help="index every regular file below FOLDER, one document each")
    build.add_argument("--include", action="append", default=[], metavar="GLOB",
                       help="with --from-dir: only files whose name matches GLOB (e.g. '*.py'; "
                            "may be repeated)")
    build.add_argument("--exclude", action="append", default=[], metavar="GLOB",
                       help="with --from-dir: leave out files and directories whose name "
                            "matches GLOB (may be repeated)")
    build.add_argument("--stem", action="store_true", help="stem words (default: fold case only)")
    build.add_argument("--class", dest="classes", action="store_true",
                       help="a collection of class labels separated by ';' (makeClassIndex); "
                            "no stemming")
    build.add_argument("--encoding", choices=("utf-8", "latin-1"), default="utf-8",
                       help="how the text is read: utf-8 (the default) finds Unicode words "
                            "and folds them; latin-1 takes each byte as a character")
    build.add_argument("-q", "--quiet", action="store_true", help="no progress bar, no summary")
    build.add_argument("-v", "--verbose", action="store_true",
                       help="the library's own progress lines instead of the bar")
    build.set_defaults(func=cmd_build)

    search = commands.add_parser(
        "search", help="ranked or boolean search",
        description="Ranks the documents of collection NAME in DIR against the words of "
                    "QUERY by the cosine measure and prints the best: number, path (when "
                    "the collection was built from a folder), score and first line. With "
                    "--boolean, QUERY is a boolean query (terms, AND, OR, NOT, "
                    "parentheses) and every matching document is printed after their count.")
    search.add_argument("dir", metavar="DIR")
    search.add_argument("name", metavar="NAME")
    search.add_argument("query", metavar="QUERY")
    search.add_argument("-k", type=int, metavar="N",
                        help="how many documents to print (ranked default 10; boolean: all)")
    search.add_argument("--boolean", action="store_true", help="QUERY is a boolean query")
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
