// Novel-word numbering and the auxiliary dictionary.
#include "src/text/novel_words.h"

#include <cstring>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/collection/build_settings.h"
#include "src/collection/files.h"
#include "src/collection/string_pool.h"
#include "src/collection/word_table.h"
#include "src/collection/word_rule.h"

namespace qv {

// Numbers the tokens that have no dictionary entry, separately for non-words and words, and codes
// each occurrence as its number in the document's bit stream. The numbering lives in the
// process-wide `novel`, so tokens must arrive in document order. init_novel_words comes first,
// then code_novel_word for each such token. Method 1 needs novel_doc_prologue before a document's
// tokens, and method 4 needs novel_doc_epilogue after them. write_aux_dict and the size estimate
// read the same tables, so release_novel_words has to wait for both.
void make_novel_blocks(uint32_t num_words, novel_blocks* b) {
  // Each later block has twice the previous size less one, so a first block of 1 would never grow.
  // From 2 the blocks are 0-1, 2-4, 5-9; from 4 they are 0-3, 4-10, 11-23.
  uint64_t n = num_words < 2 ? 2 : num_words;
  b->blk_start[0] = 0;
  b->blk_end[0] = n - 1;
  for (int j = 1; j < 33; j++) {
    b->blk_start[j] = b->blk_end[j - 1] + 1;
    b->blk_end[j] = b->blk_start[j] + 2 * (b->blk_end[j - 1] - b->blk_start[j - 1]);
  }
}

namespace {

constexpr size_t NOVEL_POOL_BLOCK = 262144;

// One class's numbering: the table maps a token to its collection-wide
// number, whose token is by_number[number - 1]. Numbers are fixed once given; method 4's
// renumbering within a document is a permutation of the code positions
// (code_to_num, num_to_code), the identity between documents.
struct NovelClass {
  InlineWordTable<uint32_t> table;
  BlockPool pool{NOVEL_POOL_BLOCK};
  XBuffer<const unsigned char*> by_number;  // the token of number k + 1
  // The next number to give; next_num - 1 tokens are numbered so far.
  uint32_t next_num = 1;
  // Method 1: the lowest number not yet coded, which is the one the next new token gets.
  uint32_t binary_start = 1;
  uint32_t mem_for_frags = 0;
  bool has_entries = false;  // the class has a dictionary list (and an escape)
  novel_blocks blocks{};
  XBuffer<uint32_t> code_to_num;  // method 4: number at code position p (0-based)
  XBuffer<uint32_t> num_to_code;  // method 4: code position of number k + 1
  // Method 4: code positions below this hold tokens already moved in this document.
  uint32_t novels_used = 0;
  // Method 4: swaps[n] is the position exchanged with n, kept for the undo.
  XBuffer<uint32_t> swaps;

  void release() {
    table.release();
    pool.release();
    by_number.release();
    code_to_num.release();
    num_to_code.release();
    swaps.release();
    next_num = binary_start = 1;
    mem_for_frags = 0;
    novels_used = 0;
  }
};

struct NovelState {
  uint32_t method = 0;
  NovelClass cls[2];
};
NovelState novel;

// Room for number `count` in the arrays indexed by number; false when the
// memory runs out.
bool reserve_numbers(NovelClass& k, uint32_t count, bool permutation) {
  // Numbers are given one at a time, so a single doubling is enough.
  if (count <= k.by_number.size()) return true;
  size_t want = k.by_number.size() < 1024 ? 1024 : 2 * k.by_number.size();
  if (!k.by_number.resize(want)) return false;
  if (permutation && (!k.code_to_num.resize(want) || !k.num_to_code.resize(want))) return false;
  return true;
}

// Method 4: exchanges the numbers at code positions n and p.
void swap_codes(NovelClass& k, uint32_t n, uint32_t p) {
  // Both arrays change together to stay inverse: position p holds number code_to_num[p], and
  // num_to_code[number - 1] is p.
  uint32_t at_n = k.code_to_num[n];
  uint32_t at_p = k.code_to_num[p];
  k.code_to_num[n] = at_p;
  k.code_to_num[p] = at_n;
  k.num_to_code[at_p - 1] = n;
  k.num_to_code[at_n - 1] = p;
}

// Method 4: brings the token at code position p to position novels_used.
void move_to_front(NovelClass& k, uint32_t p) {
  uint32_t n = k.novels_used;
  // A token moves once per document. With n = 0, number 6 is coded as 6 and goes to position 0, so
  // its next occurrence is coded as 1.
  if (p < n) return;
  if (n == MAX_NOVEL_SWAPS) FatalError(1, "Not enough mem for swapping");
  swap_codes(k, n, p);
  k.swaps[n] = p;
  k.novels_used = n + 1;
}

}  // namespace

int init_novel_words(const CompressionDictionary& dict) {
  release_novel_words();
  novel.method = dict.cdh.novel_method;
  for (int c = 0; c < 2; c++) {
    NovelClass& k = novel.cls[c];
    k.has_entries = dict.has_table[c];
    if (!k.table.create(INITIAL_TABLE_SIZE) || !k.pool.start() ||
        (novel.method == NOVEL_BLOCKED_MTF && !k.swaps.allocate(MAX_NOVEL_SWAPS))) {
      Message("Unable to allocate memory for table");
      return -1;
    }
    if (novel.method >= NOVEL_BLOCKED) make_novel_blocks(dict.cdh.num_words[c], &k.blocks);
  }
  return 0;
}

void release_novel_words() {
  for (NovelClass& k : novel.cls) k.release();
}

void novel_doc_prologue(MemBitWriter& w) {
  // The bound of the binary code grows from document to document, so each one records where it
  // stood at its start, 1 for a class with no novel token yet.
  delta_encode(w, novel.cls[NON_WORD_CLASS].binary_start, nullptr);
  delta_encode(w, novel.cls[WORD_CLASS].binary_start, nullptr);
}

bool code_novel_word(MemBitWriter& w, int c, const WordKey& key, const unsigned char* token) {
  NovelClass& k = novel.cls[c];
  const bool mtf = novel.method == NOVEL_BLOCKED_MTF;
  auto& slot = k.table.find_short(key);
  uint32_t number;
  if (slot.occupied()) {
    number = slot.value;
  } else {
    size_t bytes = str255_size(token);
    // The caller's token is a temporary buffer, while by_number needs the text until the auxiliary
    // dictionary is written.
    auto* stored = static_cast<unsigned char*>(k.pool.take(bytes));
    if (!stored) FatalError(1, "Unable to allocate memory for pool");
    std::memcpy(stored, token, bytes);
    number = k.next_num;
    // Room is made before the number is taken and the slot filled, so a failure here leaves the
    // token unnumbered.
    if (!reserve_numbers(k, number, mtf)) {
      Message("Unable to allocate memory for table");
      return false;
    }
    k.next_num++;
    k.table.fill(slot, key, number);
    k.by_number[number - 1] = stored;
    k.mem_for_frags += static_cast<uint32_t>(bytes);
    if (mtf) {
      // Earlier exchanges only permute lower positions, so the new token's own position is free
      // even in the middle of a document.
      k.code_to_num[number - 1] = number;
      k.num_to_code[number - 1] = number - 1;
    }
  }

  uint32_t x = mtf ? k.num_to_code[number - 1] + 1 : number;
  switch (novel.method) {
    case NOVEL_BINARY:
      binary_encode(w, x, novel_binary_bound(k.binary_start, k.has_entries), nullptr);
      // A new token's number equals binary_start, so the bound widens by one just after that token
      // is coded.
      if (x == k.binary_start) k.binary_start++;
      break;
    case NOVEL_DELTA: delta_encode(w, x, nullptr); break;
    default:
      blocked_encode(w, x, k.blocks);
      // The move follows the coding, so x is the position as it stood before this token.
      if (mtf) move_to_front(k, x - 1);
      break;
  }

  // Growing waits until `slot`, a reference into the table, is no longer used.
  if (k.table.half_full() && !k.table.grow()) {
    Message("Unable to allocate memory for table");
    return false;
  }
  return true;
}

void novel_doc_epilogue() {
  for (NovelClass& k : novel.cls) {
    // Undone last first, since exchanges can overlap. Swapping 0 with 5 and then 1 with 5 is
    // restored only by 1 with 5, then 0 with 5. The identity must return so that no document's
    // codes depend on moves made in another.
    for (uint32_t n = k.novels_used; n-- > 0;) swap_codes(k, n, k.swaps[n]);
    k.novels_used = 0;
  }
}

int write_aux_dict(const char* FileName) {
  char path[NAME_BUFFER_SIZE];
  make_name(FileName, TEXT_DICT_AUX_SUFFIX, path);
  FilePtr f(create_named_file(path, "wb", MAGIC_TEXT_DICT_AUX, MAGIC_MESSAGE));
  if (!f) return -1;
  bool ok = true;
  for (NovelClass& k : novel.cls) {
    uint32_t num_frags = k.next_num - 1;
    // Per class: the token count, the total bytes of the texts with their length bytes, then the
    // texts in number order, so a number is found by its place.
    ok = le::write_u32(f.get(), num_frags) && le::write_u32(f.get(), k.mem_for_frags) && ok;
    for (uint32_t i = 0; i < num_frags; i++) {
      const unsigned char* t = k.by_number[i];
      ok = std::fwrite(t, 1, str255_size(t), f.get()) == str255_size(t) && ok;
    }
  }
  // The close comes first in the test so that it also happens after a failed write.
  if (!close_written(f) || !ok) {
    return report_write_failure(path);
  }
  return 0;
}

void estimate_compressed_aux_dict() {
  uint32_t uncompressed = 0;
  uint32_t compressed = 0;
  for (int c = 0; c < 2; c++) {
    NovelClass& k = novel.cls[c];
    uint32_t len_counts[16] = {};
    uint32_t char_counts[256] = {};
    for (uint32_t i = 0; i + 1 < k.next_num; i++) {
      const unsigned char* t = k.by_number[i];
      len_counts[t[0] & 15]++;
      for (int b = 1; b <= t[0]; b++) char_counts[t[b]]++;
      // The same cost per entry as in the dictionary's budget, length plus 4.
      uncompressed += t[0] + 4u;
    }
    uint32_t len_freqs[16];
    uint32_t char_freqs[256];
    // Unseen lengths, and below unseen bytes allowed in the class, get frequency 1 as in a static
    // dictionary's codes; the true counts are passed beside them.
    for (int l = 0; l < 16; l++) len_freqs[l] = len_counts[l] ? len_counts[l] : 1;
    for (int b = 0; b < 256; b++)
      char_freqs[b] = char_counts[b] ? char_counts[b] : (token_byte(c, static_cast<unsigned char>(b)) ? 1 : 0);
    double bits = Calculate_Huffman_Size(16, len_freqs, len_counts) +
                  Calculate_Huffman_Size(256, char_freqs, char_counts);
    compressed = static_cast<uint32_t>(compressed + bits * 0.125);
  }
  double processed = static_cast<double>(bytes_processed);
  Message("Aux dictionary (Uncompressed) %.2f Mb ( %u bytes   %0.3f %%)", uncompressed / 1048576.0,
          uncompressed, uncompressed * 100.0 / processed);
  Message("Aux dictionary (Compressed)   %.2f Mb ( %.0f bytes   %0.3f %%)", compressed / 1048576.0,
          static_cast<double>(compressed), compressed * 100.0 / processed);
}

}  // namespace qv
