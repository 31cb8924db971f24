"""$Id: intSet.py qvindexer 0.1.0 $

Sets of document numbers: ``makeIntSet()`` returns an empty ``intSet``, a
sorted array of signed 32-bit ids with has_key, insert, remove, clear,
union, intersection, difference and ``+``, read as a sequence in ascending
order. The same module is ``qvindexer.intSet``.
"""

from qvindexer._qvindexer import intSet as _native

makeIntSet = _native.makeIntSet
intSet = _native.intSet

__all__ = ["makeIntSet", "intSet"]
