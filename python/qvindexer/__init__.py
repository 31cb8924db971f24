"""qvindexer: compressed full-text indexes.

Build a collection from a file of documents separated by SEPARATOR::

    import qvindexer
    qvindexer.verbose(0)
    qvindexer.makeindex("docs.src", "collections", "docs", stem=1)

Every build call returns None; a failure raises qvindexer.Error, whose
`message` is the line the library printed and `status` the exit status of
the failing command.
"""

from ._qvindexer import Error, SEPARATOR, makeClassIndex, makeindex, verbose

__all__ = ["Error", "SEPARATOR", "makeindex", "makeClassIndex", "verbose"]
