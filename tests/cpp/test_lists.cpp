// Document lists: the three merges against std:: algorithms, null and empty
// arguments, ownership (every argument given up is released) and resizing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "lib/xmalloc.h"
#include "src/query/document_lists.h"

using namespace qv;

namespace {

// Blocks handed out through the hooks and not yet given back.
int live_blocks = 0;
bool fail_next_malloc = false;

void* counting_malloc(size_t n) {
  if (fail_next_malloc) {
    fail_next_malloc = false;
    return nullptr;
  }
  void* p = std::malloc(n);
  if (p) ++live_blocks;
  return p;
}
void counting_free(void* p) {
  if (p) --live_blocks;
  std::free(p);
}

class DocLists : public testing::Test {
 protected:
  void SetUp() override {
    live_blocks = 0;
    fail_next_malloc = false;
    Xmalloc = counting_malloc;
    Xfree = counting_free;
  }
  void TearDown() override {
    reset_allocation_hooks();
    EXPECT_EQ(live_blocks, 0) << "lists leaked or freed twice";
  }
};

unsigned char text_marker[4];
DocEntry link_targets[64];

// A list with exactly the room it needs, so that a read past the last entry
// leaves the allocation. Every field is filled, SeekPos numbering the entries
// of one list (plus `tag`) so that each output entry can be traced back.
DocList* make_list(const std::vector<std::pair<int32_t, float>>& entries, uint32_t tag = 0) {
  DocList* d = MakeDocList(int(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    DocEntry& e = d->DE[i];
    e.Weight = entries[i].second;
    e.DocNum = entries[i].first;
    e.SeekPos = tag + uint32_t(i);
    e.Len = 100 + uint32_t(e.DocNum);
    e.CompTextBuffer = text_marker + (tag ? 1 : 0);
    e.Next = &link_targets[i % 64];
    e.or_included = int16_t(tag ? 2 : 1);
  }
  d->num = int32_t(entries.size());
  return d;
}

DocList* make_nums(const std::vector<int32_t>& nums, uint32_t tag = 0) {
  std::vector<std::pair<int32_t, float>> entries;
  for (int32_t n : nums) entries.push_back({n, 1.0f});
  return make_list(entries, tag);
}

std::vector<DocEntry> entries_of(const DocList* d) { return std::vector<DocEntry>(d->DE, d->DE + d->num); }

bool same_entry(const DocEntry& a, const DocEntry& b) {
  return a.Weight == b.Weight && a.DocNum == b.DocNum && a.SeekPos == b.SeekPos && a.Len == b.Len &&
         a.CompTextBuffer == b.CompTextBuffer && a.Next == b.Next && a.or_included == b.or_included;
}

void expect_entries(const std::vector<DocEntry>& got, const std::vector<DocEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(same_entry(got[i], want[i])) << "entry " << i << " (doc " << want[i].DocNum << ")";
}

std::vector<int32_t> random_sorted(std::mt19937& gen, size_t n, int32_t range) {
  std::vector<int32_t> v(n);
  for (auto& x : v) x = int32_t(gen() % uint32_t(range)) - range / 4;
  std::sort(v.begin(), v.end());
  return v;
}

bool by_num(const DocEntry& a, const DocEntry& b) { return a.DocNum < b.DocNum; }

}  // namespace

TEST_F(DocLists, MergeSumsWeightsAndKeepsFirstListsFields) {
  DocList* a = make_list({{1, 0.5f}, {3, 1.0f}});
  DocList* b = make_list({{3, 2.0f}, {4, 1.0f}}, 1000);
  std::vector<DocEntry> want = {a->DE[0], a->DE[1], b->DE[1]};
  want[1].Weight = 3.0f;
  DocList* m = MergeLists(a, b);
  ASSERT_NE(m, nullptr);
  expect_entries(entries_of(m), want);
  EXPECT_EQ(live_blocks, 1);
  Xfree(m);
}

// Random lists, duplicates included, against the standard algorithms: the
// intersection keeps every List1 entry whose number List2 has, the
// difference is the multiset difference (dropping the first of repeated
// entries), and the union of lists with distinct numbers pairs up equal ones.
TEST_F(DocLists, RandomListsMatchStandardAlgorithms) {
  std::mt19937 gen(99);
  for (int round = 0; round < 200; ++round) {
    const size_t n1 = gen() % 40, n2 = gen() % 40;
    const int32_t range = int32_t(1 + gen() % 60);
    const std::vector<int32_t> v1 = random_sorted(gen, n1, range), v2 = random_sorted(gen, n2, range);
    SCOPED_TRACE(testing::Message() << "round " << round);

    DocList* a = make_nums(v1);
    DocList* b = make_nums(v2, 1000);
    const std::vector<DocEntry> e1 = entries_of(a), e2 = entries_of(b);
    std::vector<DocEntry> want;
    for (const DocEntry& e : e1)
      if (std::binary_search(v2.begin(), v2.end(), e.DocNum)) want.push_back(e);
    DocList* r = IntersectLists(a, b);
    EXPECT_EQ(r, a);
    expect_entries(entries_of(r), want);
    Xfree(r);

    a = make_nums(v1);
    b = make_nums(v2, 1000);
    want.clear();
    std::set_difference(e1.begin(), e1.end(), e2.begin(), e2.end(), std::back_inserter(want), by_num);
    r = DiffLists(a, b);
    EXPECT_EQ(r, a);
    expect_entries(entries_of(r), want);
    Xfree(r);

    std::map<int32_t, float> sums;
    auto distinct = [&](const std::vector<int32_t>& v) {
      std::vector<std::pair<int32_t, float>> u;
      for (int32_t x : v) {
        if (!u.empty() && u.back().first == x) continue;
        u.push_back({x, float(gen() % 8) / 4});
        sums[x] += u.back().second;
      }
      return u;
    };
    const auto u1 = distinct(v1), u2 = distinct(v2);
    r = MergeLists(make_list(u1), make_list(u2, 1000));
    ASSERT_EQ(size_t(r->num), sums.size());
    size_t i = 0;
    for (const auto& [num, weight] : sums) {
      EXPECT_EQ(r->DE[i].DocNum, num);
      EXPECT_EQ(r->DE[i].Weight, weight);
      // A number List1 has comes from List1 (tag 0), else from List2.
      const bool in1 = std::binary_search(v1.begin(), v1.end(), num);
      EXPECT_EQ(r->DE[i].or_included, in1 ? 1 : 2);
      ++i;
    }
    Xfree(r);
  }
}

TEST_F(DocLists, NullAndEmptyArguments) {
  // Intersection with an empty list empties List1 in place.
  DocList* a = make_nums({1, 2});
  DocList* r = IntersectLists(a, make_nums({}));
  EXPECT_EQ(r, a);
  EXPECT_EQ(r->num, 0);
  Xfree(r);

  // A null argument: a new empty list, the other argument released.
  for (bool first_null : {true, false}) {
    DocList* l = make_nums({4});
    r = first_null ? IntersectLists(nullptr, l) : IntersectLists(l, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->num, 0);
    EXPECT_EQ(live_blocks, 1);
    Xfree(r);
  }
  r = DiffLists(nullptr, make_nums({4}));
  EXPECT_EQ(r->num, 0);
  EXPECT_EQ(live_blocks, 1);
  Xfree(r);

  // The difference with a null list is List1 itself, unchanged.
  a = make_nums({1, 2, 2});
  const std::vector<DocEntry> before = entries_of(a);
  EXPECT_EQ(DiffLists(a, nullptr), a);
  expect_entries(entries_of(a), before);
  Xfree(a);

  // Union: a null side yields the other list; two nulls a new empty list.
  a = make_nums({7});
  EXPECT_EQ(MergeLists(nullptr, a), a);
  EXPECT_EQ(MergeLists(a, nullptr), a);
  Xfree(a);
  r = MergeLists(nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->num, 0);
  Xfree(r);
  r = MergeLists(make_nums({}), make_nums({}));
  EXPECT_EQ(r->num, 0);
  EXPECT_EQ(live_blocks, 1);
  Xfree(r);
}

TEST_F(DocLists, MergeReleasesBothWhenNoRoom) {
  DocList* a = make_nums({1});
  DocList* b = make_nums({2});
  fail_next_malloc = true;
  EXPECT_EQ(MergeLists(a, b), nullptr);
  EXPECT_EQ(live_blocks, 0);
}

TEST_F(DocLists, MakeAndResize) {
  EXPECT_EQ(MakeDocList(-1), nullptr);
  DocList* d = MakeDocList(2);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->num, 0);
  Xfree(d);

  d = make_nums({1, 2, 3});
  const std::vector<DocEntry> before = entries_of(d);
  d = ResizeDocList(d, 1000);
  ASSERT_NE(d, nullptr);
  expect_entries(entries_of(d), before);
  d->DE[999].DocNum = 9;  // the new room is usable

  // Shrinking below the count drops the entries that no longer fit.
  d = ResizeDocList(d, 2);
  ASSERT_NE(d, nullptr);
  expect_entries(entries_of(d), {before[0], before[1]});

  EXPECT_EQ(ResizeDocList(d, -5), nullptr);
  expect_entries(entries_of(d), {before[0], before[1]});
  Xfree(d);
}
