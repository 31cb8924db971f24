// Decoding documents of a collection's compressed text (formats in
// src/text/text_format.h, src/text/compression_dict_format.h and
// src/text/novel_words.h).
#include "src/text/text_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/bitio_gen.h"
#include "lib/bitio_m_mem.h"
#include "lib/huffman.h"
#include "lib/le_io.h"
#include "lib/mapped_file.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "src/text/compression_dict.h"
#include "src/text/novel_words.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"

namespace qv {

namespace {

// Zero bytes after a document's bytes: the bit reader loads 8 bytes at a
// time, and a token copy moves 16 bytes.
constexpr size_t DOC_PADDING = 16;

// A reader's failures throw without printing: a reader is no command, may
// run on several threads at once, and leaves the message prefix (the
// running command's) alone.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char text[1024];
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  throw FatalExit(1, text);
}

[[noreturn]] void damaged(const std::string& path, const char* what) {
  fail("\"%s\" %s", path.c_str(), what);
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file mapped whole, after checking its magic number; *data and *size
// are set to the bytes after the magic.
void map_collection_file(const std::string& path, uint32_t magic, MappedFile* file, const unsigned char** data,
                         size_t* size) {
  if (!file->open(path.c_str())) fail("Unable to open \"%s\"", path.c_str());
  if (file->size() < 4) damaged(path, "is too short to hold its magic number");
  if (le::get_u32(file->data()) != magic) damaged(path, "has the wrong magic number");
  *data = file->data() + 4;
  *size = file->size() - 4;
}

// A document's bytes (and their zero padding) as bits. Reading never
// fails: bits past the data read as 0, and the decoder compares its
// position with the end bit after every token.
using DocumentBits = MemBitCursor<EndReadsZeros>;
static_assert(BitPeekReader<DocumentBits>);

// Method 4's code positions that a document has moved: position -> number,
// every other position p holding number p + 1.
class MovedPositions {
 public:
  uint32_t get(uint32_t position) const {
    if (keys_.empty()) return position + 1;
    size_t mask = keys_.size() - 1;
    for (size_t i = hash(position) & mask;; i = (i + 1) & mask) {
      if (keys_[i] == 0) return position + 1;
      if (keys_[i] == position + 1) return values_[i];
    }
  }
  void set(uint32_t position, uint32_t number) {
    if (2 * (used_ + 1) > keys_.size()) grow();
    size_t mask = keys_.size() - 1;
    for (size_t i = hash(position) & mask;; i = (i + 1) & mask) {
      if (keys_[i] == position + 1) {
        values_[i] = number;
        return;
      }
      if (keys_[i] == 0) {
        keys_[i] = position + 1;
        values_[i] = number;
        used_++;
        return;
      }
    }
  }

 private:
  static size_t hash(uint32_t key) { return static_cast<size_t>(key * 0x9E3779B1u); }
  void grow() {
    std::vector<uint32_t> keys(keys_.empty() ? 64 : 2 * keys_.size(), 0);
    std::vector<uint32_t> values(keys.size(), 0);
    keys.swap(keys_);
    values.swap(values_);
    used_ = 0;
    for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] != 0) set(keys[i] - 1, values[i]);
  }

  std::vector<uint32_t> keys_;  // position + 1; 0 for an empty slot
  std::vector<uint32_t> values_;
  size_t used_ = 0;
};

// What the novel words of one document have changed so far.
struct NovelState {
  uint32_t binary_start[2] = {1, 1};  // method 1's bounds
  MovedPositions moved[2];            // method 4's moves
  uint32_t novels_used[2] = {0, 0};
};

// How the tokens of one class are decoded.
struct ClassCoding {
  const DecodingList* list = nullptr;  // the class's word list, when it has one with a code
  // The list's canonical code (lib/huffman.h), 0 past its longest length:
  // limit[l] is min_code[l] aligned to the top of 32 bits.
  uint32_t limit[33] = {};
  uint32_t first_rank[33] = {};
  uint32_t min_code[33] = {};
  // The list's slots (src/text/compression_dict.h), one a rank, in order.
  const unsigned char* slots = nullptr;
  uint32_t count = 0;              // 0 without a list: every token is decoded alone
  uint32_t escape = UINT32_MAX;    // the escape's rank
  bool has_lens = false;
  bool has_chars = false;
  huff_decoder lens;
  huff_decoder chars;
  XBuffer<unsigned char> aux_text;  // the numbered tokens, padded
  XBuffer<const unsigned char*> aux_words;
  uint32_t aux_count = 0;
  novel_blocks blocks{};
};

// The codes at the top of RUN_BITS bits of a document, read at once: while
// they are short, a word, the non-word after it and often the word after
// that fit, and one lookup gives their texts together.
// The dictionary fills the texts of these codes at opening.
constexpr int RUN_BITS = 13;

// The tokens that the next RUN_BITS bits begin with, for one class of the
// first token, are a run: their texts one after the other (at most
// RUN_TEXT bytes) and its shape, apart from the text so that the shapes,
// which each step waits for, stay in the nearest cache while the texts are
// fetched beside them. A run is empty when the first code is longer, an
// escape or no code: such a token is decoded alone.
constexpr size_t RUN_TEXT = 16;
// The bits the run takes (0 for an empty run), then from bit 4 the length
// of its text, RUN_SWITCHES when the tokens are odd in number, and from
// bit 10 the shortest length that the first code can have (1 when the
// class has no code).
using RunShape = uint16_t;
constexpr unsigned RUN_BITS_MASK = 15;
constexpr unsigned RUN_LENGTH_SHIFT = 4;
constexpr unsigned RUN_LENGTH_MASK = 31;
constexpr unsigned RUN_SWITCHES_SHIFT = 9;
constexpr RunShape RUN_SWITCHES = 1u << RUN_SWITCHES_SHIFT;
constexpr unsigned RUN_SHORTEST_SHIFT = 10;

// Where a document's decoding stands: the next bit, the output, the class
// of the next token.
struct DecodeCursor {
  uint64_t pos;
  char* dst;
  unsigned c;
};

}  // namespace

struct TextReaderState {
  std::string text_path, dict_path, aux_path;
  MappedFile text;
  compressed_text_header header;
  unsigned char header_bytes[COMPRESSED_TEXT_HEADER_SIZE] = {};
  DecodingDictionary dict;
  ClassCoding cls[2];
  // The runs of a first token of class c at c << RUN_BITS onwards.
  XBuffer<RunShape> run_shapes;
  XBuffer<unsigned char> run_texts;  // RUN_TEXT bytes a run
  uint32_t kind = 0;
  uint32_t method = 0;
  bool numbered = false;  // static, methods 1 to 4
  bool spelled = false;   // partial, static method 0
  XBuffer<uint32_t> offsets;  // documents + 1 entries

  void open_text();
  void load_dictionary();
  void make_runs();
  void load_aux();
  void load_offsets(const std::string& dir_name);
  void offsets_from_index(const std::string& path);
  void offsets_from_weights(const std::string& path, const std::string& paragraph_path);
  void check_offsets(const std::string& path);
  void empty_document_bytes(uint32_t next_start, bool leading, const std::string& path,
                            std::vector<unsigned char>* out);
  void read_text(uint64_t at, size_t n, unsigned char* dst) const {
    if (at > text.size() || text.size() - at < n) damaged(text_path, "ends inside a document");
    std::memcpy(dst, text.data() + at, n);
  }
  void decode(const unsigned char* p, size_t n, std::string* out) const;
  // Decodes from `at` every token that its run or its filled slot gives,
  // while dst stays at or below room_end and the end bit is ahead; returns
  // where it stopped. Calls nothing, so that its state stays in registers.
  [[gnu::noinline]] DecodeCursor steps(const unsigned char* p, uint64_t end_bit, const char* room_end,
                                       DecodeCursor at) const;
  // The novel token of class c at bit `pos` of the document p of n bytes:
  // its text at dst, its length in *len; with c -1 the bounds that open a
  // document under method 1. Returns the bit after what it read.
  [[gnu::noinline]] uint64_t novel_at(const unsigned char* p, size_t n, uint64_t pos, int c, NovelState* state,
                                      char* dst, size_t* len) const;
  size_t decode_novel(DocumentBits& r, int c, NovelState& novel, char* dst) const;
};

void TextReaderState::open_text() {
  if (!text.open(text_path.c_str())) fail("Unable to open \"%s\"", text_path.c_str());
  if (text.size() < TEXT_DATA_START) damaged(text_path, "is too short to hold its header");
  if (le::get_u32(text.data()) != MAGIC_TEXT) damaged(text_path, "has the wrong magic number");
  std::memcpy(header_bytes, text.data() + 4, COMPRESSED_TEXT_HEADER_SIZE);
  le::Reader r(header_bytes, sizeof header_bytes);
  get_compressed_text_header(r, &header);
  // Every document takes at least one byte.
  if (header.num_of_docs > text.size() - TEXT_DATA_START) damaged(text_path, "claims more documents than it holds");
}

void TextReaderState::load_dictionary() {
  if (!dict.file.open(dict_path.c_str())) fail("Unable to open \"%s\"", dict_path.c_str());
  if (dict.file.size() < 4 || le::get_u32(dict.file.data()) != MAGIC_TEXT_DICT)
    damaged(dict_path, "has the wrong magic number");
  switch (dict.read(RUN_BITS)) {
    case DictLoadStatus::ok: break;
    case DictLoadStatus::short_read: damaged(dict_path, "ends too early");
    case DictLoadStatus::corrupt: damaged(dict_path, "is damaged");
    case DictLoadStatus::bad_kind: damaged(dict_path, "holds an unknown dictionary kind");
    case DictLoadStatus::bad_novel_method: damaged(dict_path, "holds an unknown novel-word method");
    default: fail("No memory to load \"%s\"", dict_path.c_str());
  }
  kind = dict.cdh.dict_type;
  method = dict.cdh.novel_method;
  numbered = dict.numbers_novel_words();
  spelled = !numbered && kind != DICT_COMPLETE;
  for (int c = 0; c < 2; c++) {
    ClassCoding& k = cls[c];
    if (dict.has_list[c] && dict.list[c].has_code()) {
      k.list = &dict.list[c];
      const huff_rank_decoder& d = k.list->decoder();
      for (int l = 1; l <= d.maxcodelen; l++) {
        k.limit[l] = static_cast<uint32_t>(d.limit[l]);
        k.min_code[l] = d.min_code[l];
      }
      for (int l = 0; l <= 32; l++) k.first_rank[l] = d.first_rank[l];
      k.count = k.list->count();
      k.slots = k.list->hot_slot(0);
      k.escape = k.list->escape_rank();
    }
    if (dict.has_char_codes[c]) {
      if (dict.lens_huff[c].num_codes > 0) {
        if (!Generate_Huffman_Decoder(&dict.lens_huff[c], &k.lens, nullptr))
          fail("No memory to load \"%s\"", dict_path.c_str());
        k.has_lens = true;
      }
      if (dict.char_huff[c].num_codes > 0) {
        if (!Generate_Huffman_Decoder(&dict.char_huff[c], &k.chars, nullptr))
          fail("No memory to load \"%s\"", dict_path.c_str());
        k.has_chars = true;
      }
    }
    if (numbered && method >= NOVEL_BLOCKED) make_novel_blocks(dict.cdh.num_words[c], &k.blocks);
  }
  make_runs();
}

void TextReaderState::make_runs() {
  constexpr uint32_t entries = uint32_t{1} << RUN_BITS;
  if (!run_shapes.allocate(2 * entries) || !run_texts.allocate(2 * entries * RUN_TEXT))
    fail("No memory to load \"%s\"", dict_path.c_str());
  for (int first = 0; first < 2; first++) {
    for (uint32_t x = 0; x < entries; x++) {
      unsigned char* text = run_texts.get() + (first * entries + x) * RUN_TEXT;
      std::memset(text, 0, RUN_TEXT);
      unsigned used = 0, length = 0, tokens = 0;
      for (int c = first;; c ^= 1) {
        const DecodingList* list = cls[c].list;
        if (!list) break;
        // The bits after the first RUN_BITS read as 0: a code that ends
        // within them does not depend on those.
        const uint64_t window = (uint64_t{x} << (32 - RUN_BITS) << used) & 0xFFFFFFFFu;
        unsigned bits = 0;
        const uint32_t rank = huff_rank_of(window, list->decoder(), &bits);
        if (used + bits > RUN_BITS || rank >= list->hot_count() || rank == list->escape_rank()) break;
        const unsigned char* slot = list->hot_slot(rank);
        const unsigned n = slot[15] & 15u;
        if (length + n > RUN_TEXT) break;
        std::memcpy(text + length, slot, n);
        length += n;
        used += bits;
        tokens++;
      }
      unsigned shortest = 1;
      if (const DecodingList* list = cls[first].list) {
        const huff_rank_decoder& d = list->decoder();
        shortest = d.table[x >> (RUN_BITS - d.table_bits)] & 31;
      }
      run_shapes[first * entries + x] = static_cast<RunShape>(used | length << RUN_LENGTH_SHIFT |
                                                              (tokens % 2 ? RUN_SWITCHES : 0) |
                                                              shortest << RUN_SHORTEST_SHIFT);
    }
  }
}

void TextReaderState::load_aux() {
  MappedFile file;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  map_collection_file(aux_path, MAGIC_TEXT_DICT_AUX, &file, &bytes, &size);
  le::Reader r(bytes, size);
  for (ClassCoding& k : cls) {
    uint32_t num_frags = r.u32();
    uint32_t mem_for_frags = r.u32();
    if (!r.ok() || mem_for_frags > r.remaining()) damaged(aux_path, "ends too early");
    // Every token takes at least its length byte.
    if (num_frags > mem_for_frags) damaged(aux_path, "is damaged");
    if (!k.aux_text.allocate(size_t{mem_for_frags} + DOC_PADDING) || !k.aux_words.allocate(num_frags))
      fail("No memory to load \"%s\"", aux_path.c_str());
    std::memset(k.aux_text.get(), 0, size_t{mem_for_frags} + DOC_PADDING);
    r.raw(k.aux_text.get(), mem_for_frags);
    const unsigned char* p = k.aux_text.get();
    const unsigned char* end = p + mem_for_frags;
    uint32_t count = 0;
    while (p < end) {
      if (p[0] > MAXWORDLEN || static_cast<size_t>(end - p) < size_t{p[0]} + 1 || count == num_frags)
        damaged(aux_path, "is damaged");
      k.aux_words[count++] = p;
      p += size_t{p[0]} + 1;
    }
    if (count != num_frags) damaged(aux_path, "is damaged");
    k.aux_count = count;
  }
  if (r.remaining() != 0) damaged(aux_path, "is longer than its headers say");
}

void TextReaderState::check_offsets(const std::string& path) {
  const uint32_t docs = header.num_of_docs;
  const uint32_t* off = offsets.get();
  if (off[0] != TEXT_DATA_START) damaged(path, "does not start at the first document");
  for (uint32_t i = 0; i < docs; i++)
    if (off[i + 1] <= off[i]) damaged(path, "holds offsets out of order");
  if (off[docs] != text.size()) damaged(path, ("does not end where \"" + text_path + "\" ends").c_str());
}

void TextReaderState::offsets_from_index(const std::string& path) {
  MappedFile file;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  map_collection_file(path, MAGIC_TEXT_IDX, &file, &bytes, &size);
  const uint32_t docs = header.num_of_docs;
  if (size < COMPRESSED_TEXT_HEADER_SIZE) damaged(path, "is too short to hold its header");
  if (std::memcmp(bytes, header_bytes, COMPRESSED_TEXT_HEADER_SIZE) != 0)
    damaged(path, "does not belong to its text: the headers differ");
  if (size - COMPRESSED_TEXT_HEADER_SIZE != 4 * (uint64_t{docs} + 1))
    damaged(path, "does not hold one offset per document");
  if (!offsets.allocate(size_t{docs} + 1)) fail("No memory to read \"%s\"", path.c_str());
  const unsigned char* p = bytes + COMPRESSED_TEXT_HEADER_SIZE;
  for (uint32_t i = 0; i <= docs; i++) offsets[i] = le::get_u32(p + 4 * size_t{i});
}

// The bytes of an empty document: under method 1 they hold the bounds the
// next document opens with (or the initial ones for documents at the very
// start), else they are the single byte 0x40.
void TextReaderState::empty_document_bytes(uint32_t next_start, bool leading,
                                           const std::string& path, std::vector<unsigned char>* out) {
  if (!(numbered && method == NOVEL_BINARY)) {
    out->assign(1, 0x40);
    return;
  }
  uint32_t bounds[2] = {1, 1};
  if (!leading) {
    if (next_start >= text.size())
      damaged(path, "lacks the records of empty documents at the end of the collection");
    unsigned char head[40] = {};
    read_text(next_start, std::min<uint64_t>(sizeof head - DOC_PADDING, text.size() - next_start), head);
    DocumentBits r(head, sizeof head);
    r.skip_bits(1);
    bounds[0] = delta_decode(r, nullptr);
    bounds[1] = delta_decode(r, nullptr);
  }
  unsigned char bytes[32] = {};
  mem_bitio_state bs;
  BIO_Mem_Encode_Start(bytes, sizeof bytes, &bs);
  {
    MemBitWriter w(&bs);
    w.put_bits(0, 1);
    delta_encode(w, bounds[0], nullptr);
    delta_encode(w, bounds[1], nullptr);
    w.put_bits(1, 1);
  }
  BIO_Mem_Encode_Done(&bs);
  size_t n = static_cast<size_t>(bs.Pos - bs.Base) + (bs.Btg != 8 ? 1 : 0);
  out->assign(bytes, bytes + n);
}

void TextReaderState::offsets_from_weights(const std::string& path, const std::string& paragraph_path) {
  MappedFile file;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  map_collection_file(path, MAGIC_TEXT_IDX_WGT, &file, &bytes, &size);
  if (size % 8 != 0 || size == 0) damaged(path, "does not hold whole records and its closing record");
  const size_t records = size / 8 - 1;
  const uint32_t closing = le::get_u32(bytes + 8 * records);
  const uint32_t docs = header.num_of_docs;
  if (!offsets.allocate(size_t{docs} + 1)) fail("No memory to read \"%s\"", path.c_str());
  // One document per run of records with the same offset.
  size_t found = 0;
  for (size_t i = 0; i < records; i++) {
    const uint32_t start = le::get_u32(bytes + 8 * i);
    if (found > 0 && start <= offsets[found - 1]) {
      if (start < offsets[found - 1]) damaged(path, "holds offsets out of order");
      continue;
    }
    if (found == docs) damaged(path, "holds more documents than its text");
    offsets[found++] = start;
  }
  offsets[docs] = closing;
  if (found == docs) return;
  const std::vector<uint32_t> starts(offsets.get(), offsets.get() + found);

  // Empty documents have no record: the paragraph counts say which they are.
  if (!file_exists(paragraph_path))
    damaged(path, "holds fewer documents than its text, and there is no paragraph file to place the rest");
  MappedFile counts_file;
  const unsigned char* counts = nullptr;
  size_t counts_size = 0;
  map_collection_file(paragraph_path, MAGIC_INVF_PARAGRAPH, &counts_file, &counts, &counts_size);
  if (counts_size != 4 * size_t{docs}) damaged(paragraph_path, "does not hold one count per document");
  auto paragraphs = [&](uint32_t i) { return le::get_u32(counts + 4 * size_t{i}); };
  size_t next = 0;
  for (uint32_t i = 0; i < docs; i++) {
    if (paragraphs(i) == 0) continue;
    if (next == starts.size()) damaged(paragraph_path, "does not match the weight records");
    offsets[i] = starts[next++];
  }
  if (next != starts.size()) damaged(paragraph_path, "does not match the weight records");

  std::vector<unsigned char> empty, seen;
  for (uint32_t a = 0; a < docs;) {
    if (paragraphs(a) != 0) {
      a++;
      continue;
    }
    uint32_t b = a;
    while (b < docs && paragraphs(b) == 0) b++;
    const uint32_t end = offsets[b];  // the next recorded document, or the end
    empty_document_bytes(end, a == 0, path, &empty);
    const uint64_t run = uint64_t{b - a} * empty.size();
    if (run > end - TEXT_DATA_START) damaged(path, "does not match its text");
    seen.resize(empty.size());
    for (uint32_t i = a; i < b; i++) {
      offsets[i] = static_cast<uint32_t>(end - uint64_t{b - i} * empty.size());
      read_text(offsets[i], seen.size(), seen.data());
      if (seen != empty) damaged(path, "does not match its text: a document without records is not empty");
    }
    a = b;
  }
}

void TextReaderState::load_offsets(const std::string& base) {
  const std::string idx = base + TEXT_IDX_SUFFIX;
  const std::string wgt = base + TEXT_IDX_WGT_SUFFIX;
  if (file_exists(idx)) {
    offsets_from_index(idx);
    check_offsets(idx);
  } else if (file_exists(wgt)) {
    offsets_from_weights(wgt, base + INVF_PARAGRAPH_SUFFIX);
    check_offsets(wgt);
  } else {
    fail("Unable to open \"%s\" or \"%s\"", idx.c_str(), wgt.c_str());
  }
}

size_t TextReaderState::decode_novel(DocumentBits& r, int c, NovelState& novel, char* dst) const {
  const ClassCoding& k = cls[c];
  if (spelled) {
    if (!k.has_lens) damaged(text_path, "spells out a token its dictionary has no length code for");
    uint32_t len = huff_decode(r, k.lens);
    if (len > 0 && !k.has_chars) damaged(text_path, "spells out a token its dictionary has no character code for");
    for (uint32_t i = 0; i < len; i++) dst[i] = static_cast<char>(huff_decode(r, k.chars));
    return len;
  }
  if (!numbered) damaged(text_path, "holds a token that its complete dictionary lacks");
  uint32_t number = 0;
  switch (method) {
    case NOVEL_BINARY: {
      uint32_t b = novel.binary_start[c];
      if (b == UINT32_MAX) damaged(text_path, "is damaged: a novel-word bound out of range");
      number = binary_decode(r, novel_binary_bound(b, dict.has_list[c]), nullptr);
      if (number > b) damaged(text_path, "is damaged: a novel-word number above its bound");
      if (number == b) novel.binary_start[c]++;
      break;
    }
    case NOVEL_DELTA: number = delta_decode(r, nullptr); break;
    default: {
      uint32_t x = 0;
      if (!blocked_decode(r, k.blocks, &x)) damaged(text_path, "is damaged: a novel-word number out of range");
      number = x;
      if (method == NOVEL_BLOCKED_MTF) {
        uint32_t p = x - 1;
        number = novel.moved[c].get(p);
        uint32_t n = novel.novels_used[c];
        if (p >= n) {
          if (n == MAX_NOVEL_SWAPS) damaged(text_path, "is damaged: too many novel words in one document");
          uint32_t displaced = novel.moved[c].get(n);
          novel.moved[c].set(n, number);
          novel.moved[c].set(p, displaced);
          novel.novels_used[c] = n + 1;
        }
      }
      break;
    }
  }
  if (number == 0 || number > k.aux_count) damaged(text_path, "names a novel word its auxiliary dictionary lacks");
  const unsigned char* token = k.aux_words[number - 1];
  std::memcpy(dst, token + 1, 16);
  return token[0];
}

uint64_t TextReaderState::novel_at(const unsigned char* p, size_t n, uint64_t pos, int c, NovelState* state,
                                   char* dst, size_t* len) const {
  const unsigned char* from = p + (pos >> 3);
  DocumentBits r(from, n + DOC_PADDING - (pos >> 3));
  r.skip_bits(static_cast<unsigned>(pos & 7));
  if (c < 0) {
    state->binary_start[0] = delta_decode(r, nullptr);
    state->binary_start[1] = delta_decode(r, nullptr);
  } else {
    *len = decode_novel(r, c, *state, dst);
  }
  return (pos & ~uint64_t{7}) + r.tell(from);
}

namespace {

// Bits from bit `at` of p on, left-aligned: at least 57 of them.
inline uint64_t bits_at(const unsigned char* p, uint64_t at) {
  return bitio_detail::load_word_be(p + (at >> 3)) << (at & 7);
}

}  // namespace

DecodeCursor TextReaderState::steps(const unsigned char* p, uint64_t end_bit, const char* room_end,
                                    DecodeCursor at) const {
  const RunShape* const shapes = run_shapes.get();
  const unsigned char* const texts = run_texts.get();
  uint64_t pos = at.pos;
  char* dst = at.dst;
  unsigned c = at.c;
  // The bits from pos on, left-aligned: `valid` of them, the whole bytes
  // before `next`, and below those either the bits that follow or zeros.
  // Every step first tops the window up to at least 56 bits (a code takes
  // at most 31) from the 8 bytes at next, whose address the step before
  // already knows; a load at any bit before the end bit stays inside the
  // 16 bytes after the document.
  uint64_t window = bits_at(p, pos);
  unsigned valid = 56 - static_cast<unsigned>(pos & 7);
  const unsigned char* next = p + (pos >> 3) + 7;
  while (pos < end_bit && dst <= room_end) {
    window |= bits_at(next, 0) >> valid;
    next += (63 - valid) >> 3;
    valid |= 56;
    const size_t x = (size_t{c} << RUN_BITS) | (window >> (64 - RUN_BITS));
    const unsigned shape = shapes[x];
    unsigned bits = shape & RUN_BITS_MASK;
    if (uint64_t{bits} - 1 < end_bit - pos) [[likely]] {
      std::memcpy(dst, texts + x * RUN_TEXT, RUN_TEXT);
      dst += (shape >> RUN_LENGTH_SHIFT) & RUN_LENGTH_MASK;
      c ^= (shape >> RUN_SWITCHES_SHIFT) & 1;
    } else {
      // The first code alone: from the shortest length it can have.
      const uint64_t top = window >> 32;
      const ClassCoding& k = cls[c];
      bits = shape >> RUN_SHORTEST_SHIFT;
      while (top < k.limit[bits]) bits++;
      const uint32_t rank =
          k.first_rank[bits] + static_cast<uint32_t>((top >> (32 - bits)) - k.min_code[bits]);
      if (rank >= k.count || rank == k.escape) break;
      const unsigned char* slot = k.slots + size_t{rank} * TEXT_SLOT_BYTES;
      if (!(__atomic_load_n(slot + 15, __ATOMIC_ACQUIRE) & SLOT_FILLED)) break;
      std::memcpy(dst, slot, TEXT_SLOT_BYTES);
      dst += slot[15] & 15;
      c ^= 1;
      pos += bits;
      window <<= bits;
      valid -= bits;
      // The run after a long code at once, from the 25 bits or more left:
      // a rare word's own branch, which a run nearly always follows.
      const size_t y = (size_t{c} << RUN_BITS) | (window >> (64 - RUN_BITS));
      const unsigned after = shapes[y];
      bits = after & RUN_BITS_MASK;
      if (uint64_t{bits} - 1 >= end_bit - pos) continue;
      std::memcpy(dst, texts + y * RUN_TEXT, RUN_TEXT);
      dst += (after >> RUN_LENGTH_SHIFT) & RUN_LENGTH_MASK;
      c ^= (after >> RUN_SWITCHES_SHIFT) & 1;
    }
    pos += bits;
    window <<= bits;
    valid -= bits;
  }
  return {pos, dst, c};
}

void TextReaderState::decode(const unsigned char* p, size_t n, std::string* out) const {
  size_t last = n;
  while (last > 0 && p[last - 1] == 0) last--;
  if (last == 0) damaged(text_path, "holds a document without its end bit");
  const uint64_t end_bit = uint64_t{last - 1} * 8 + 7 - static_cast<unsigned>(std::countr_zero(p[last - 1]));

  DecodeCursor at{1, nullptr, static_cast<unsigned>(p[0] >> 7)};
  NovelState novel;
  if (numbered && method == NOVEL_BINARY) at.pos = novel_at(p, n, at.pos, -1, &novel, nullptr, nullptr);

  // Every token writes at most 16 bytes at dst.
  out->resize(std::max<size_t>(256, 4 * n));
  at.dst = out->data();
  char* room_end = out->data() + out->size() - 32;
  for (;;) {
    at = steps(p, end_bit, room_end, at);
    if (at.pos >= end_bit) break;
    if (at.dst > room_end) {
      const size_t len = static_cast<size_t>(at.dst - out->data());
      out->resize(2 * out->size());
      at.dst = out->data() + len;
      room_end = out->data() + out->size() - 32;
      continue;
    }
    // One token the steps leave: a long code, a rare word's first use, an
    // escape, a novel word.
    const ClassCoding& k = cls[at.c];
    if (k.list) {
      unsigned bits = 0;
      const uint32_t rank = huff_rank_of(bits_at(p, at.pos) >> 32, k.list->decoder(), &bits);
      if (rank >= k.count) damaged(text_path, "is damaged: a code that its dictionary does not have");
      at.pos += bits;
      if (rank != k.escape) {
        const unsigned char* slot = k.list->slot(rank);
        std::memcpy(at.dst, slot, TEXT_SLOT_BYTES);
        at.dst += slot[15] & 15;
        at.c ^= 1;
        continue;
      }
    }
    size_t len = 0;
    at.pos = novel_at(p, n, at.pos, static_cast<int>(at.c), &novel, at.dst, &len);
    at.dst += len;
    at.c ^= 1;
  }
  if (at.pos != end_bit) damaged(text_path, "is damaged: a document's codes overrun its end");
  out->resize(static_cast<size_t>(at.dst - out->data()));
}

TextReader::TextReader(const std::string& dir, const std::string& name)
    : state_(std::make_unique<TextReaderState>()) {
  TextReaderState& s = *state_;
  const std::string base = (dir.empty() ? std::string(".") : dir) + "/" + name;
  s.text_path = base + TEXT_SUFFIX;
  s.dict_path = base + TEXT_DICT_SUFFIX;
  s.aux_path = base + TEXT_DICT_AUX_SUFFIX;
  s.open_text();
  s.load_dictionary();
  if (s.numbered) s.load_aux();
  s.load_offsets(base);
}

TextReader::~TextReader() = default;

uint32_t TextReader::documents() const { return state_->header.num_of_docs; }

const compressed_text_header& TextReader::header() const { return state_->header; }

void TextReader::document(uint32_t n, std::string* out) const {
  const TextReaderState& s = *state_;
  if (n < 1 || n > s.header.num_of_docs)
    fail("No document %u in \"%s\": it holds %u", n, s.text_path.c_str(), s.header.num_of_docs);
  const uint32_t start = s.offsets[n - 1];
  const size_t bytes = s.offsets[n] - start;
  // The decoder reads up to DOC_PADDING bytes past a document: in place
  // where the file goes on that far, else from a copy followed by zeros.
  if (s.offsets[n] + DOC_PADDING <= s.text.size()) {
    s.decode(s.text.data() + start, bytes, out);
    return;
  }
  XBuffer<unsigned char> buffer;
  if (!buffer.allocate(bytes + DOC_PADDING)) fail("No memory to read a document of \"%s\"", s.text_path.c_str());
  s.read_text(start, bytes, buffer.get());
  std::memset(buffer.get() + bytes, 0, DOC_PADDING);
  s.decode(buffer.get(), bytes, out);
}

}  // namespace qv
