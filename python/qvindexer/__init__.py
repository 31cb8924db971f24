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
    c.search('"compressed text" index*', ranking="bm25")  # a phrase, a prefix
    c.boolean("text AND NOT image")     # an intSet of document numbers
    print(qvindexer.stats("collections", "docs"))

search ranks by the cosine measure (ranking="cosine") or by BM25
(ranking="bm25", with k1 and b); its query takes words, "phrases" in
quotes and prefixes such as index*.

A build also writes the skips that let queries pass over long lists, and
the documents' lengths in index words that BM25 needs;
qvindexer.add_skips("collections", "docs") adds both to a collection built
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

import bisect as _bisect

from . import _qvindexer
from . import shards as _shards
from ._qvindexer import (Error, MAX_DOCUMENT_BYTES, SEPARATOR, add_skips, intSet,
                         makeClassIndex, makeindex, makeNumIndex, verbose)
from .shards import build_shards

# The native module object stands for the submodule, so that
# "import qvindexer.intSet" finds it too.
_sys.modules.setdefault(__name__ + ".intSet", intSet)



class Collection(_qvindexer.Collection):
    __doc__ = _qvindexer.Collection.__doc__ + """

A sharded collection (one that build_shards made: DIR/NAME.shards) opens
as a ShardedCollection, which reads and searches its shards as one
collection; with client=, a dask.distributed Client, its searches run on
the cluster's workers."""

    def __new__(cls, dir, name, *, client=None):
        if cls is Collection and _shards.is_sharded(dir, name):
            return ShardedCollection.__new__(ShardedCollection, dir, name, client=client)
        return super().__new__(cls)

    def __init__(self, dir, name, *, client=None):
        if client is not None:
            raise TypeError("client= is for sharded collections")
        super().__init__(dir, name)


class ShardedCollection(Collection):
    """The shards of DIR/NAME.shards read as one collection: document
    numbers, counts, N and scores are those of a single collection of all
    their documents. Shards are searched by parallel threads, or, with
    client=, as tasks on a Dask cluster whose workers keep them open."""

    def __new__(cls, dir, name, *, client=None):
        return _qvindexer.Collection.__new__(cls)

    def __init__(self, dir, name, *, client=None):  # the native state stays unopened
        self._dir, self._name, self._client = dir, name, client
        self._manifest, self._parts = _shards.open_parts(dir, name)
        self._firsts = [p.first_document for p in self._parts]
        self._offsets = [p.first_number - 1 for p in self._parts]

    @property
    def shards(self):
        """The names of the shards, in document order."""
        return [p.name for p in self._parts]

    @property
    def encoding(self):
        return self._parts[0].collection.encoding

    @property
    def num_of_docs(self):
        return self._manifest["num_of_docs"]

    def __len__(self):
        return self._manifest["documents"]

    def document(self, n):
        n = n.__index__()
        if not 1 <= n <= len(self):
            raise IndexError(f"document number out of range 1..{len(self)}")
        part = self._parts[_bisect.bisect_right(self._firsts, n) - 1]
        return part.collection.document(n - part.first_document + 1)

    def snippet(self, n, query, width=160, mark=("[", "]")):
        part, local = _shards.part_of(self._parts, self._firsts, n, len(self))
        return part.collection.snippet(local, query, width, mark)

    def __iter__(self):
        for part in self._parts:
            for n, text in part.collection:
                yield n + part.first_document - 1, text

    def lookup(self, word):
        word = _shards.query_bytes(word, self.encoding)
        for part in self._parts:
            found = part.index.lookup(word)
            if found is not None:
                return found
        return None

    def postings(self, word):
        word = _shards.query_bytes(word, self.encoding)
        return [(d + part.first_number - 1, c) for part in self._parts
                for d, c in part.collection.postings(word)]

    def search(self, text, k=10, ranking="cosine", k1=1.2, b=0.75):
        k = k.__index__()
        if k < 1:
            raise ValueError("k must be at least 1")
        _shards.check_ranking(ranking, k1, b)
        query = _shards.query_bytes(text, self.encoding)
        if self._client is None:
            # One call searches every shard, on native threads beside this one.
            return _qvindexer._search_shards([p.index for p in self._parts], self._offsets, query,
                                            min(k, 1 << 62), ranking, k1, b)
        each = min(k, max(p.num_of_docs for p in self._parts) or 1)
        build = self._manifest["build"]
        # The whole's figures that no shard holds alone, from the shards
        # opened here: the mean length in index words, each phrase's documents.
        average = _shards.average_words(self._parts, self.num_of_docs) if ranking == "bm25" else 0.0
        phrases = _shards.phrase_documents(self._parts, query)
        futures = [self._client.submit(_shards._worker_search, self._dir, p.name, build, query,
                                       each, ranking, k1, b, average, phrases, pure=False)
                   for p in self._parts]
        found = self._client.gather(futures)
        return _shards.merge_ranked(
            [[(d + p.first_number - 1, score) for d, score in f] for p, f in zip(self._parts, found)],
            k)

    def boolean(self, query):
        found = []
        for part in self._parts:
            offset = part.first_number - 1
            found.extend(d + offset for d in part.collection.boolean(query))
        return _qvindexer._intset_of(found)

    def prefix_keys(self, prefix):
        """The keys of every shard starting with the prefix, their counts
        summed over the shards; ValueError as for one collection, or when
        the shards together have more than 1000 such keys."""
        merged = {}
        for part in self._parts:
            for key, documents, occurrences in part.collection.prefix_keys(prefix):
                d, o = merged.get(key, (0, 0))
                merged[key] = (d + documents, o + occurrences)
        if len(merged) > 1000:
            shown = prefix if isinstance(prefix, str) else prefix.decode(self.encoding, "replace")
            raise ValueError(f"prefix '{shown}*' stands for more than 1000 keys")
        return [(key, d, o) for key, (d, o) in sorted(merged.items())]

    def stats(self, exact=False):
        """The statistics report of each shard, then the totals."""
        return _shards.sharded_stats(self._dir, self._name, exact)


def stats(dir, name, exact=False):
    return (_shards.sharded_stats(dir, name, exact) if _shards.is_sharded(dir, name)
            else _qvindexer.stats(dir, name, exact=exact))


stats.__doc__ = _qvindexer.stats.__doc__ + """

For a sharded collection: the report of each shard, then the totals."""

try:
    __version__ = _metadata.version(__name__)
except _metadata.PackageNotFoundError:  # imported from a source tree, not installed
    __version__ = "0+unknown"

__all__ = ["Collection", "Error", "ShardedCollection", "build_shards", "MAX_DOCUMENT_BYTES", "SEPARATOR", "add_skips", "intSet", "makeindex", "makeClassIndex", "makeNumIndex",
           "stats", "verbose"]
