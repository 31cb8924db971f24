// Document lists: counted arrays of candidate documents, sorted by document
// number, with intersection, difference and a weight-summing union.
//
// A list is one Xmalloc block: the count `num`, then room for some number
// of entries, of which the first `num` are in use. Whoever holds a list owns
// it and gives it back with Xfree; the three list operations take ownership
// of both arguments (a null argument stands for no list). They expect both
// lists sorted by ascending `DocNum` and do not check it.
#pragma once

#include <cstdint>

namespace qv {

struct DocEntry {
  float Weight;  // accumulated score
  int32_t DocNum;
  uint32_t SeekPos;  // position of the document in the compressed text
  uint32_t Len;      // length of its compressed text
  unsigned char* CompTextBuffer;  // the compressed text, once loaded
  DocEntry* Next;
  int16_t or_included;
};

struct DocList {
  int32_t num;
  DocEntry DE[];
};

// A list with room for `num` entries and none in use; null when the
// allocation fails.
DocList* MakeDocList(int num);

// `d` with room for `num` entries, keeping its entries (those that fit) and
// count. Null on failure, and `d` is then still the caller's, unchanged.
DocList* ResizeDocList(DocList* d, int num);

// List1 keeps its entries whose number is in List2 (an entry repeated in
// List1 stays repeated); List2 is released.
DocList* IntersectLists(DocList* List1, DocList* List2);

// List1 keeps its entries whose number is not in List2; List2 is released.
DocList* DiffLists(DocList* List1, DocList* List2);

// A new list with the entries of both; an entry present in both is List1's
// with the two weights summed. Both arguments are released; null (with both
// released) when the new list cannot be allocated.
DocList* MergeLists(DocList* List1, DocList* List2);

}  // namespace qv
