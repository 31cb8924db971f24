/*
 * Combines document lists by walking two sorted arrays in step, one pass over each. Intersection
 * and difference compact their result into List1's own block, while the union fills a new block,
 * since its result can outgrow either argument. Null arguments are settled before the walk starts,
 * so the loops deal with two real lists.
 */
#include "src/query/document_lists.h"

#include <cstddef>
#include <cstdint>

#include "lib/xmalloc.h"

namespace qv {

namespace {

size_t list_bytes(size_t room) { return offsetof(DocList, DE) + room * sizeof(DocEntry); }

void release(DocList* d) {
  if (d) Xfree(d);
}

}  // namespace

DocList* MakeDocList(int num) {
  if (num < 0) return nullptr;
  DocList* d = static_cast<DocList*>(Xmalloc(list_bytes(size_t(num))));
  if (d) d->num = 0;
  return d;
}

DocList* ResizeDocList(DocList* d, int num) {
  if (num < 0) return nullptr;
  DocList* r = static_cast<DocList*>(Xrealloc(d, list_bytes(size_t(num))));
  // A count beyond the new room would describe entries that are gone.
  if (r && r->num > num) r->num = num;
  return r;
}

DocList* IntersectLists(DocList* List1, DocList* List2) {
  if (!List1 || !List2) {
    release(List1);
    release(List2);
    return MakeDocList(0);
  }
  const DocEntry* s1 = List1->DE;
  const DocEntry* end1 = s1 + List1->num;
  const DocEntry* s2 = List2->DE;
  const DocEntry* end2 = s2 + List2->num;
  // Writing over List1 while reading it works because out never gets ahead of s1. With 2, 5, 9
  // against 5, 9, 12, the entries 5 and 9 move to the front and num becomes 2; the block keeps its
  // size.
  DocEntry* out = List1->DE;
  while (s1 < end1 && s2 < end2) {
    // s2 stays on a match, so a number repeated in List1 matches each time.
    if (s1->DocNum == s2->DocNum) *out++ = *s1++;
    while (s1 < end1 && s2 < end2 && s2->DocNum < s1->DocNum) ++s2;
    while (s1 < end1 && s2 < end2 && s1->DocNum < s2->DocNum) ++s1;
  }
  List1->num = int32_t(out - List1->DE);
  release(List2);
  return List1;
}

DocList* DiffLists(DocList* List1, DocList* List2) {
  if (!List1) {
    release(List2);
    return MakeDocList(0);
  }
  if (!List2) return List1;
  const DocEntry* s1 = List1->DE;
  const DocEntry* end1 = s1 + List1->num;
  const DocEntry* s2 = List2->DE;
  const DocEntry* end2 = s2 + List2->num;
  DocEntry* out = List1->DE;
  while (s1 < end1) {
    // This test comes first because s2 must not be read once List2 is used up; the rest of List1
    // is then kept.
    if (s2 == end2) {
      *out++ = *s1++;
    } else if (s1->DocNum == s2->DocNum) {
      ++s1;
      ++s2;
    } else if (s1->DocNum < s2->DocNum) {
      *out++ = *s1++;
    } else {
      ++s2;
    }
  }
  List1->num = int32_t(out - List1->DE);
  release(List2);
  return List1;
}

DocList* MergeLists(DocList* List1, DocList* List2) {
  if (!List1) return List2 ? List2 : MakeDocList(0);
  if (!List2) return List1;
  // Added in 64 bits, as two int32_t counts can sum past INT32_MAX; such a sum is handled like a
  // failed allocation.
  const int64_t room = int64_t(List1->num) + List2->num;
  DocList* r = room <= INT32_MAX ? MakeDocList(int(room)) : nullptr;
  if (!r) {
    release(List1);
    release(List2);
    return nullptr;
  }
  const DocEntry* s1 = List1->DE;
  const DocEntry* end1 = s1 + List1->num;
  const DocEntry* s2 = List2->DE;
  const DocEntry* end2 = s2 + List2->num;
  DocEntry* out = r->DE;
  while (s1 < end1 || s2 < end2) {
    if (s1 == end1) {
      *out++ = *s2++;
    } else if (s2 == end2) {
      *out++ = *s1++;
    } else if (s1->DocNum == s2->DocNum) {
      *out = *s1++;
      out->Weight = s2->Weight + out->Weight;
      ++out;
      ++s2;
    } else if (s1->DocNum < s2->DocNum) {
      *out++ = *s1++;
    } else {
      *out++ = *s2++;
    }
  }
  // A matched pair fills one place, so 3, 7 merged with 7, 8 uses 3 of 4 places.
  r->num = int32_t(out - r->DE);
  release(List1);
  release(List2);
  return r;
}

}  // namespace qv
