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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Exactly n bytes at offset `at` of fd; false when the file ends first.
bool read_exact(int fd, uint64_t at, void* dst, size_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    at += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The whole of a file, after checking its magic number; `size` is set to
// the bytes after the magic.
void read_collection_file(const std::string& path, uint32_t magic, XBuffer<unsigned char>* out,
                          size_t* size) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY);
  if (f.fd < 0) fail("Unable to open \"%s\"", path.c_str());
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || st.st_size < 4) damaged(path, "is too short to hold its magic number");
  unsigned char head[4];
  if (!read_exact(f.fd, 0, head, 4)) damaged(path, "cannot be read");
  if (le::get_u32(head) != magic) damaged(path, "has the wrong magic number");
  *size = static_cast<size_t>(st.st_size) - 4;
  if (!out->allocate(*size)) fail("No memory to read \"%s\"", path.c_str());
  if (!read_exact(f.fd, 4, out->get(), *size)) damaged(path, "cannot be read");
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

// How the tokens of one class are decoded.
struct ClassCoding {
  bool has_table = false;    // the class has a dictionary list
  bool has_decoder = false;  // ... with a non-empty code
  huff_decoder entries;
  const unsigned char* const* words = nullptr;
  uint32_t escape_symbol = UINT32_MAX;  // none
  bool has_lens = false;
  bool has_chars = false;
  huff_decoder lens;
  huff_decoder chars;
  XBuffer<unsigned char> aux_text;  // the numbered tokens, padded
  XBuffer<const unsigned char*> aux_words;
  uint32_t aux_count = 0;
  novel_blocks blocks{};
};

}  // namespace

struct TextReaderState {
  std::string text_path, dict_path, aux_path;
  Fd text;
  uint64_t text_size = 0;
  compressed_text_header header;
  unsigned char header_bytes[COMPRESSED_TEXT_HEADER_SIZE] = {};
  CompressionDictionary dict;
  ClassCoding cls[2];
  uint32_t kind = 0;
  uint32_t method = 0;
  bool numbered = false;  // static, methods 1 to 4
  bool spelled = false;   // partial, static method 0
  XBuffer<uint32_t> offsets;  // documents + 1 entries

  void open_text();
  void load_dictionary();
  void load_aux();
  void load_offsets(const std::string& dir_name);
  void offsets_from_index(const std::string& path);
  void offsets_from_weights(const std::string& path, const std::string& paragraph_path);
  void check_offsets(const std::string& path);
  void empty_document_bytes(uint32_t next_start, bool leading, const std::string& path,
                            std::vector<unsigned char>* out);
  void read_text(uint64_t at, size_t n, unsigned char* dst) const {
    if (!read_exact(text.fd, at, dst, n)) damaged(text_path, "ends inside a document");
  }
  void decode(const unsigned char* p, size_t n, std::string* out) const;
  size_t decode_novel(DocumentBits& r, int c, uint32_t* binary_start, MovedPositions* moved,
                      uint32_t* novels_used, char* dst) const;
};

void TextReaderState::open_text() {
  text.fd = ::open(text_path.c_str(), O_RDONLY);
  if (text.fd < 0) fail("Unable to open \"%s\"", text_path.c_str());
  struct stat st;
  if (::fstat(text.fd, &st) != 0 || st.st_size < static_cast<off_t>(TEXT_DATA_START))
    damaged(text_path, "is too short to hold its header");
  text_size = static_cast<uint64_t>(st.st_size);
  unsigned char head[TEXT_DATA_START];
  if (!read_exact(text.fd, 0, head, sizeof head)) damaged(text_path, "cannot be read");
  if (le::get_u32(head) != MAGIC_TEXT) damaged(text_path, "has the wrong magic number");
  std::memcpy(header_bytes, head + 4, COMPRESSED_TEXT_HEADER_SIZE);
  le::Reader r(header_bytes, sizeof header_bytes);
  get_compressed_text_header(r, &header);
  // Every document takes at least one byte.
  if (header.num_of_docs > text_size - TEXT_DATA_START) damaged(text_path, "claims more documents than it holds");
}

void TextReaderState::load_dictionary() {
  FilePtr f(std::fopen(dict_path.c_str(), "rb"));
  if (!f) fail("Unable to open \"%s\"", dict_path.c_str());
  uint32_t magic = 0;
  if (!le::read_u32(f.get(), &magic) || magic != MAGIC_TEXT_DICT)
    damaged(dict_path, "has the wrong magic number");
  switch (read_compression_dictionary(f.get(), &dict, DictUse::decode)) {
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
    k.has_table = dict.has_table[c];
    if (k.has_table) {
      const dict_hash_table& t = dict.ht[c];
      k.words = t.words.get();
      if (t.escape) k.escape_symbol = t.num_codes - 1;
      if (t.num_codes > 0) {
        if (!Generate_Huffman_Decoder(t.hd, &k.entries, nullptr))
          fail("No memory to load \"%s\"", dict_path.c_str());
        k.has_decoder = true;
      }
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
}

void TextReaderState::load_aux() {
  XBuffer<unsigned char> bytes;
  size_t size = 0;
  read_collection_file(aux_path, MAGIC_TEXT_DICT_AUX, &bytes, &size);
  le::Reader r(bytes.get(), size);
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
  if (off[docs] != text_size) damaged(path, ("does not end where \"" + text_path + "\" ends").c_str());
}

void TextReaderState::offsets_from_index(const std::string& path) {
  XBuffer<unsigned char> bytes;
  size_t size = 0;
  read_collection_file(path, MAGIC_TEXT_IDX, &bytes, &size);
  const uint32_t docs = header.num_of_docs;
  if (size < COMPRESSED_TEXT_HEADER_SIZE) damaged(path, "is too short to hold its header");
  if (std::memcmp(bytes.get(), header_bytes, COMPRESSED_TEXT_HEADER_SIZE) != 0)
    damaged(path, "does not belong to its text: the headers differ");
  if (size - COMPRESSED_TEXT_HEADER_SIZE != 4 * (uint64_t{docs} + 1))
    damaged(path, "does not hold one offset per document");
  if (!offsets.allocate(size_t{docs} + 1)) fail("No memory to read \"%s\"", path.c_str());
  const unsigned char* p = bytes.get() + COMPRESSED_TEXT_HEADER_SIZE;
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
    if (next_start >= text_size)
      damaged(path, "lacks the records of empty documents at the end of the collection");
    unsigned char head[40] = {};
    read_text(next_start, std::min<uint64_t>(sizeof head - DOC_PADDING, text_size - next_start), head);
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
  XBuffer<unsigned char> bytes;
  size_t size = 0;
  read_collection_file(path, MAGIC_TEXT_IDX_WGT, &bytes, &size);
  if (size % 8 != 0 || size == 0) damaged(path, "does not hold whole records and its closing record");
  const size_t records = size / 8 - 1;
  const uint32_t closing = le::get_u32(bytes.get() + 8 * records);
  // One document per run of records with the same offset.
  std::vector<uint32_t> starts;
  for (size_t i = 0; i < records; i++) {
    uint32_t start = le::get_u32(bytes.get() + 8 * i);
    if (!starts.empty() && start < starts.back()) damaged(path, "holds offsets out of order");
    if (starts.empty() || start != starts.back()) starts.push_back(start);
  }
  const uint32_t docs = header.num_of_docs;
  if (starts.size() > docs) damaged(path, "holds more documents than its text");
  if (!offsets.allocate(size_t{docs} + 1)) fail("No memory to read \"%s\"", path.c_str());
  offsets[docs] = closing;
  if (starts.size() == docs) {
    std::copy(starts.begin(), starts.end(), offsets.get());
    return;
  }

  // Empty documents have no record: the paragraph counts say which they are.
  if (!file_exists(paragraph_path))
    damaged(path, "holds fewer documents than its text, and there is no paragraph file to place the rest");
  XBuffer<unsigned char> counts;
  size_t counts_size = 0;
  read_collection_file(paragraph_path, MAGIC_INVF_PARAGRAPH, &counts, &counts_size);
  if (counts_size != 4 * size_t{docs}) damaged(paragraph_path, "does not hold one count per document");
  auto paragraphs = [&](uint32_t i) { return le::get_u32(counts.get() + 4 * size_t{i}); };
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

size_t TextReaderState::decode_novel(DocumentBits& r, int c, uint32_t* binary_start, MovedPositions* moved,
                                     uint32_t* novels_used, char* dst) const {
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
      uint32_t b = binary_start[c];
      if (b == UINT32_MAX) damaged(text_path, "is damaged: a novel-word bound out of range");
      number = binary_decode(r, novel_binary_bound(b, k.has_table), nullptr);
      if (number > b) damaged(text_path, "is damaged: a novel-word number above its bound");
      if (number == b) binary_start[c]++;
      break;
    }
    case NOVEL_DELTA: number = delta_decode(r, nullptr); break;
    default: {
      uint32_t x = 0;
      if (!blocked_decode(r, k.blocks, &x)) damaged(text_path, "is damaged: a novel-word number out of range");
      number = x;
      if (method == NOVEL_BLOCKED_MTF) {
        uint32_t p = x - 1;
        number = moved[c].get(p);
        uint32_t n = novels_used[c];
        if (p >= n) {
          if (n == MAX_NOVEL_SWAPS) damaged(text_path, "is damaged: too many novel words in one document");
          uint32_t displaced = moved[c].get(n);
          moved[c].set(n, number);
          moved[c].set(p, displaced);
          novels_used[c] = n + 1;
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

void TextReaderState::decode(const unsigned char* p, size_t n, std::string* out) const {
  size_t last = n;
  while (last > 0 && p[last - 1] == 0) last--;
  if (last == 0) damaged(text_path, "holds a document without its end bit");
  const uint64_t end_bit = uint64_t{last - 1} * 8 + 7 - static_cast<unsigned>(std::countr_zero(p[last - 1]));

  DocumentBits r(p, n + DOC_PADDING);
  int c = static_cast<int>(r.get_bits(1));
  uint32_t binary_start[2] = {1, 1};
  if (numbered && method == NOVEL_BINARY) {
    binary_start[0] = delta_decode(r, nullptr);
    binary_start[1] = delta_decode(r, nullptr);
  }
  MovedPositions moved[2];
  uint32_t novels_used[2] = {0, 0};

  out->resize(std::max<size_t>(256, 4 * n));
  size_t len = 0;
  while (r.tell(p) < end_bit) {
    if (out->size() - len < 32) out->resize(2 * out->size());
    char* dst = out->data() + len;
    const ClassCoding& k = cls[c];
    if (k.has_decoder) {
      uint32_t symbol = huff_decode(r, k.entries);
      if (symbol != k.escape_symbol) {
        const unsigned char* word = k.words[symbol];
        std::memcpy(dst, word + 1, 16);
        len += word[0];
        c ^= 1;
        continue;
      }
    }
    len += decode_novel(r, c, binary_start, moved, novels_used, dst);
    c ^= 1;
  }
  if (r.tell(p) != end_bit) damaged(text_path, "is damaged: a document's codes overrun its end");
  out->resize(len);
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
  XBuffer<unsigned char> buffer;
  if (!buffer.allocate(bytes + DOC_PADDING)) fail("No memory to read a document of \"%s\"", s.text_path.c_str());
  s.read_text(start, bytes, buffer.get());
  std::memset(buffer.get() + bytes, 0, DOC_PADDING);
  s.decode(buffer.get(), bytes, out);
}

}  // namespace qv
