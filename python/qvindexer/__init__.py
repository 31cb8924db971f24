"""qvindexer: compressed full-text indexes.

Build a collection from a file of documents separated by SEPARATOR::

    import qvindexer
    qvindexer.verbose(0)
    qvindexer.makeindex("docs.src", "collections", "docs", stem=1, encoding="utf-8")

With encoding="utf-8" words are Unicode words, folded so that "STRASSE"
finds "Straße"; the default, "latin-1", takes each byte as a character, as
collections of earlier versions do. Every build call returns None; a
failure raises qvindexer.Error, whose `message` is the line the library
printed and `status` the exit status of the failing command; where a
system call failed, `errno` and `filename` say which and on what file.

A build writes into a staging area of its own and replaces the collection
of that name in one step once it is complete: until then the old one stays
whole and readable, and a failed or stopped build leaves it as it was.

A numeric index sorts the integers attached to documents (";" between
those of one document, SEPARATOR between documents)::

    qvindexer.makeNumIndex("years.txt", "collections", "years")

A built collection is read, searched and summarised with::

    c = qvindexer.Collection("collections", "docs")
    c.document(1)                       # the bytes of document 1
    c.search("compressed text", k=5)    # [(document, score), ...], best first
    c.boolean("text AND NOT image")     # an intSet of document numbers
    print(qvindexer.stats("collections", "docs"))

A build also writes the skips that let queries pass over long lists;
qvindexer.add_skips("collections", "docs") adds them to a collection built
without them.

A build may take `progress=callback`, called as callback(done_bytes,
total_bytes); Ctrl-C, or an exception from the callback, stops it, and
the collection is left as it was. The same is at hand on the command line: ``qvindexer
build | search | show | stats`` (or ``python -m qvindexer``).

Sets of document numbers come from the module qvindexer.intSet (also
importable as the top-level module intSet)::

    s = qvindexer.intSet.makeIntSet()
    s.insert(3)
"""

import sys as _sys
from importlib import metadata as _metadata

from ._qvindexer import (Collection, Error, MAX_DOCUMENT_BYTES, SEPARATOR, add_skips, intSet,
                         makeClassIndex, makeindex, makeNumIndex, stats, verbose)

# The native module object stands for the submodule, so that
# "import qvindexer.intSet" finds it too.
_sys.modules.setdefault(__name__ + ".intSet", intSet)

try:
    __version__ = _metadata.version(__name__)
except _metadata.PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"

__all__ = ["Collection", "Error", "MAX_DOCUMENT_BYTES", "SEPARATOR", "add_skips", "intSet", "makeindex", "makeClassIndex", "makeNumIndex",
           "stats", "verbose"]
