// The compression dictionary loader.
#include "src/text/compression_dict.h"

#include <algorithm>
#include <cstring>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"

namespace qv {

CompressionDictionary comp_dict;

int64_t dict_hash_table::lookup(const unsigned char* token) const {
  auto& t = const_cast<InlineWordTable<dict_entry>&>(table);
  const auto& slot = t.find(word_key(token), token,
                            [this](const dict_entry& e) { return words[e.symbol]; });
  return slot.occupied() ? int64_t{slot.value.symbol} : int64_t{-1};
}

void dict_hash_table::release() {
  size = 0;
  hd = nullptr;
  codes.reset();
  words.release();
  table.release();
  text.release();
  num_codes = 0;
  escape = false;
}

void CompressionDictionary::release() {
  for (int c = 0; c < 2; c++) {
    ht[c].release();
    Free_Huffman_Data(&cfh[c].hd);
    cfh[c] = comp_frags_header{};
    has_table[c] = false;
    Free_Huffman_Data(&char_huff[c]);
    Free_Huffman_Data(&lens_huff[c]);
    char_huff[c] = huff_data{};
    lens_huff[c] = huff_data{};
    char_codes[c].reset();
    lens_codes[c].reset();
    has_char_codes[c] = false;
  }
  cdh = compression_dict_header{};
}

const char* dict_load_message(DictLoadStatus status) {
  switch (status) {
    case DictLoadStatus::no_memory_table: return "no memory for hash_table\n";
    case DictLoadStatus::no_memory_codes: return "no memory for huffman codes\n";
    case DictLoadStatus::no_memory_pointers: return "no memory for word pointers\n";
    case DictLoadStatus::no_memory_words: return "no memory for words\n";
    case DictLoadStatus::bad_kind: return "Bad dictionary kind\n";
    case DictLoadStatus::bad_novel_method: return "Bad novel method";
    default: return "";
  }
}

int Read_cdh(FILE* f, compression_dict_header* cdh, uint32_t*, uint32_t* disk) {
  if (disk) *disk += COMPRESSION_DICT_HEADER_SIZE;
  unsigned char bytes[COMPRESSION_DICT_HEADER_SIZE];
  if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) return -1;
  le::Reader r(bytes, sizeof bytes);
  return get_compression_dict_header(r, cdh) ? 0 : -1;
}

int Read_cfh(FILE* f, comp_frags_header* cfh, uint32_t* mem, uint32_t* disk) {
  if (Read_Huffman_Data(f, &cfh->hd, mem, disk) != 0) return -1;
  std::memset(cfh->huff_words_size, 0, sizeof cfh->huff_words_size);
  if (!le::read_u32(f, &cfh->uncompressed_size)) return -1;
  if (disk) *disk += 4;
  if (cfh->hd.num_codes == 0) return 0;
  for (int l = cfh->hd.mincodelen; l <= cfh->hd.maxcodelen; l++) {
    if (!le::read_u32(f, &cfh->huff_words_size[l])) return -1;
    if (disk) *disk += 4;
  }
  return 0;
}

DictLoadStatus ReadInWords(FILE* f, const comp_frags_header* cfh, int esc, dict_hash_table* ht,
                           uint32_t* disk) {
  const size_t n = static_cast<size_t>(cfh->hd.num_codes);
  // An escape list always holds the escape entry itself.
  if (esc && n == 0) return DictLoadStatus::corrupt;
  ht->release();
  ht->hd = &cfh->hd;
  ht->size = prime(n < 1 ? 2 : 2 * n);
  if (!ht->table.create(ht->size)) return DictLoadStatus::no_memory_table;
  ht->codes.reset(Generate_Huffman_Codes(&cfh->hd, nullptr));
  if (!ht->codes) return DictLoadStatus::no_memory_codes;
  if (!ht->words.allocate(n)) return DictLoadStatus::no_memory_pointers;
  const size_t block = cfh->uncompressed_size;
  // An entry spells at most 1 + 15 + 15 bytes: a larger block is damage,
  // and must not be allocated before the short read shows it.
  if (block > 31 * n) return DictLoadStatus::corrupt;
  // Every byte of the block is written below (a pass over megabytes less
  // than clearing it first); the padding is cleared once the entries are in.
  if (!ht->text.allocate(block + DICT_TEXT_PADDING)) return DictLoadStatus::no_memory_words;
  ht->num_codes = static_cast<uint32_t>(n);
  ht->escape = esc != 0;

  unsigned char* text = ht->text.get();
  size_t used = 0;
  const unsigned char* previous = nullptr;
  // A few bytes an entry: read without the stream's lock per call (the
  // stream is this loader's alone while it runs).
  for (size_t k = 0; k < n; k++) {
    int head = getc_unlocked(f);
    if (head == EOF) return DictLoadStatus::short_read;
    size_t p = static_cast<unsigned>(head) >> 4;
    size_t s = static_cast<unsigned>(head) & 15;
    // The shared prefix must come from the previous entry, and the entry
    // must fit the block the header announced.
    if ((previous ? previous[0] : 0) < p) return DictLoadStatus::corrupt;
    if (block - used < 1 + p + s) return DictLoadStatus::corrupt;
    unsigned char* entry = text + used;
    entry[0] = static_cast<unsigned char>(p + s);
    // The shared prefix as one 16-byte move (through a copy, since the
    // previous entry may end inside it): bytes past it are the entry's own
    // next ones, written below, or the block's padding.
    if (p) {
      unsigned char shared[16];
      std::memcpy(shared, previous + 1, 16);
      std::memcpy(entry + 1, shared, 16);
    }
    for (size_t i = 0; i < s; i++) {
      const int byte = getc_unlocked(f);
      if (byte == EOF) return DictLoadStatus::short_read;
      entry[1 + p + i] = static_cast<unsigned char>(byte);
    }
    if (disk) *disk += static_cast<uint32_t>(s + 1);
    used += 1 + p + s;
    previous = entry;
    ht->words[k] = entry;
    // Every entry needs a code of its own to be coded at all.
    if (cfh->hd.clens[k] == 0) return DictLoadStatus::corrupt;
    if (esc && k == n - 1) break;
    // Entries may be longer than a token (up to 30 bytes in a damaged
    // file), so their full texts are compared.
    const WordKey key = word_key(entry);
    auto& slot = ht->table.find(key, entry, [ht](const dict_entry& e) { return ht->words[e.symbol]; });
    if (slot.occupied()) return DictLoadStatus::corrupt;  // the same text twice
    ht->table.fill(slot, key, {ht->codes.get()[k], static_cast<uint32_t>(k), cfh->hd.clens[k]});
  }
  if (used != block) return DictLoadStatus::corrupt;
  std::memset(text + block, 0, DICT_TEXT_PADDING);
  return DictLoadStatus::ok;
}

namespace {

// Reads one of the spelling codes of a class: `symbols` values, or an
// empty code.
DictLoadStatus read_spelling_code(FILE* f, int symbols, huff_data* hd, HuffCodesPtr* codes,
                                  uint32_t* disk) {
  if (Read_Huffman_Data(f, hd, nullptr, disk) != 0) return DictLoadStatus::short_read;
  if (hd->num_codes != 0 && hd->num_codes != symbols) return DictLoadStatus::corrupt;
  codes->reset(Generate_Huffman_Codes(hd, nullptr));
  if (!*codes) return DictLoadStatus::no_memory_codes;
  return DictLoadStatus::ok;
}

// Whether a header names a kind of dictionary and a novel-word method that
// this library reads.
DictLoadStatus check_kind(const compression_dict_header& cdh) {
  const uint32_t kind = cdh.dict_type;
  if (kind != DICT_COMPLETE && kind != DICT_PARTIAL && kind != DICT_STATIC) return DictLoadStatus::bad_kind;
  if (kind == DICT_STATIC && cdh.novel_method > NOVEL_METHOD_LIMIT) return DictLoadStatus::bad_novel_method;
  return DictLoadStatus::ok;
}

// Whether the tokens missing from the lists are spelled out, character by
// character (a partial dictionary, or a static one of the Huffman method).
bool spells_novel_words(const compression_dict_header& cdh) {
  return cdh.dict_type == DICT_PARTIAL || (cdh.dict_type == DICT_STATIC && cdh.novel_method == NOVEL_HUFFMAN);
}

DictLoadStatus read_dictionary(FILE* f, CompressionDictionary* d) {
  d->Words_disk = 4;
  d->Chars_disk = 0;
  if (Read_cdh(f, &d->cdh, nullptr, &d->Words_disk) != 0) return DictLoadStatus::short_read;
  if (DictLoadStatus s = check_kind(d->cdh); s != DictLoadStatus::ok) return s;
  const uint32_t kind = d->cdh.dict_type;
  const bool spelled = spells_novel_words(d->cdh);
  for (int c = 0; c < 2; c++) {
    if (kind == DICT_COMPLETE || d->cdh.num_words[c] != 0) {
      int esc = kind == DICT_COMPLETE ? 0 : 1;
      if (Read_cfh(f, &d->cfh[c], nullptr, &d->Words_disk) != 0) return DictLoadStatus::short_read;
      DictLoadStatus s = ReadInWords(f, &d->cfh[c], esc, &d->ht[c], &d->Words_disk);
      if (s != DictLoadStatus::ok) return s;
      d->has_table[c] = true;
    }
    if (spelled) {
      DictLoadStatus s = read_spelling_code(f, 256, &d->char_huff[c], &d->char_codes[c], &d->Chars_disk);
      if (s == DictLoadStatus::ok)
        s = read_spelling_code(f, COMP_DICT_NUM_LENGTHS, &d->lens_huff[c], &d->lens_codes[c],
                               &d->Chars_disk);
      if (s != DictLoadStatus::ok) return s;
      d->has_char_codes[c] = true;
    }
  }
  return DictLoadStatus::ok;
}

}  // namespace

DictLoadStatus read_compression_dictionary(FILE* f, CompressionDictionary* dict) {
  dict->release();
  DictLoadStatus status = read_dictionary(f, dict);
  if (status != DictLoadStatus::ok) dict->release();
  return status;
}

// ---- the dictionary of a document reader ------------------------------------------

DictLoadStatus DecodingList::open(const unsigned char** at, const unsigned char* end, bool escape,
                                  int hot_bits) {
  const unsigned char* p = *at;
  if (M_Read_Huffman_Data(&p, end, &hd_, nullptr, nullptr) != 0) return DictLoadStatus::short_read;
  le::Reader sizes(p, static_cast<size_t>(end - p));
  const uint32_t uncompressed_size = sizes.u32();
  if (hd_.num_codes > 0) sizes.skip(4 * static_cast<size_t>(hd_.maxcodelen - hd_.mincodelen + 1));
  if (!sizes.ok()) return DictLoadStatus::short_read;
  p = sizes.pos();
  const uint32_t n = static_cast<uint32_t>(hd_.num_codes);
  // An escape list always holds the escape entry itself.
  if (escape && n == 0) return DictLoadStatus::corrupt;
  count_ = n;
  entries_ = p;
  const size_t blocks = (size_t{n} + DECODE_BLOCK - 1) / DECODE_BLOCK;
  int long_lengths = 0;
  if (n > 0) {
    if (!Generate_Huffman_Rank_Decoder(&hd_, &dec_, hot_bits)) return DictLoadStatus::no_memory_codes;
    int hot = std::min(hot_bits, hd_.maxcodelen);
    while (hot < hd_.maxcodelen && dec_.first_rank[hot + 2] <= DECODE_EAGER_SLOTS) hot++;
    hot_count_ = dec_.first_rank[hot + 1];
    first_long_ = hot + 1;
    long_lengths = hd_.maxcodelen - hot;
    if (!slots_.allocate(TEXT_SLOT_BYTES * size_t{n})) return DictLoadStatus::no_memory_words;
    // The escape is the last symbol, and so the last of its code length.
    if (escape) {
      const int l = hd_.clens[n - 1];
      escape_rank_ = dec_.first_rank[l] + static_cast<uint32_t>(hd_.lencount[l]) - 1;
    }
  }
  blocks_.assign(blocks, Block{});
  long_before_.assign(blocks * static_cast<size_t>(long_lengths), 0);

  // Every entry once: checked, its rank counted, its text put in its slot
  // when its code is short, and a block opened every DECODE_BLOCK entries.
  unsigned char text[2 * TEXT_SLOT_BYTES] = {};  // the entry just read; its length in byte 15
  uint32_t ranks[33] = {};
  uint64_t used = 0;
  for (uint32_t k = 0; k < n; k++) {
    if (k % DECODE_BLOCK == 0) {
      const size_t b = k / DECODE_BLOCK;
      blocks_[b].offset = static_cast<uint32_t>(p - entries_);
      std::memcpy(blocks_[b].before, text, TEXT_SLOT_BYTES);
      for (int j = 0; j < long_lengths; j++) long_before_[j * blocks + b] = ranks[first_long_ + j];
    }
    if (p == end) return DictLoadStatus::short_read;
    const unsigned head = *p++;
    const unsigned shared = head >> 4;
    const unsigned added = head & 15;
    // The shared prefix comes from the previous entry, and no text is
    // longer than a token.
    if (shared > text[15] || shared + added > COMP_DICT_MAX_ENTRY_LEN) return DictLoadStatus::corrupt;
    if (static_cast<size_t>(end - p) < added) return DictLoadStatus::short_read;
    if (end - p >= 16) {
      std::memcpy(text + shared, p, 16);
    } else {
      std::memcpy(text + shared, p, added);
    }
    p += added;
    text[15] = static_cast<unsigned char>(shared + added);
    used += 1 + shared + added;
    const int l = hd_.clens[k];
    // Every entry needs a code of its own to be coded at all.
    if (l == 0) return DictLoadStatus::corrupt;
    const uint32_t rank = dec_.first_rank[l] + ranks[l]++;
    if (rank < hot_count_) {
      unsigned char* slot = slots_.data() + TEXT_SLOT_BYTES * rank;
      std::memcpy(slot, text, TEXT_SLOT_BYTES - 1);
      slot[15] = SLOT_FILLED | text[15];
    }
  }
  if (used != uncompressed_size) return DictLoadStatus::corrupt;
  entries_end_ = p;
  *at = p;
  return DictLoadStatus::ok;
}

const unsigned char* DecodingList::fill(uint32_t rank) const {
  std::lock_guard<std::mutex> lock(fill_mutex_);
  unsigned char* wanted = slots_.data() + TEXT_SLOT_BYTES * rank;
  if (wanted[15] & SLOT_FILLED) return wanted;  // filled while this thread waited
  // The rank's code length, its place among the symbols of that length,
  // and the last block that starts with no more of them before it.
  int l = first_long_;
  while (dec_.first_rank[l + 1] <= rank) l++;
  const uint32_t place = rank - dec_.first_rank[l];
  const size_t blocks = blocks_.size();
  const uint32_t* before = long_before_.data() + static_cast<size_t>(l - first_long_) * blocks;
  // The longest codes are most of the entries, spread over all blocks:
  // start where an even spread would put the place.
  size_t b = static_cast<size_t>(uint64_t{place} * blocks / static_cast<uint32_t>(hd_.lencount[l]));
  if (b >= blocks) b = blocks - 1;
  while (b > 0 && before[b] > place) b--;
  while (b + 1 < blocks && before[b + 1] <= place) b++;
  // Every slot of the block's long codes: the entries decode as they did
  // when opening checked them.
  uint32_t ranks[33];
  for (int j = first_long_; j <= hd_.maxcodelen; j++)
    ranks[j] = dec_.first_rank[j] + long_before_[static_cast<size_t>(j - first_long_) * blocks + b];
  unsigned char text[2 * TEXT_SLOT_BYTES] = {};
  std::memcpy(text, blocks_[b].before, TEXT_SLOT_BYTES);
  const unsigned char* p = entries_ + blocks_[b].offset;
  const uint32_t first = static_cast<uint32_t>(b) * DECODE_BLOCK;
  const uint32_t last = std::min(count_, first + DECODE_BLOCK);
  for (uint32_t k = first; k < last; k++) {
    const unsigned shared = *p >> 4;
    const unsigned added = *p & 15;
    if (entries_end_ - p > 16) {
      std::memcpy(text + shared, p + 1, 16);
    } else {
      std::memcpy(text + shared, p + 1, added);
    }
    text[15] = static_cast<unsigned char>(shared + added);
    p += 1 + added;
    const int cl = hd_.clens[k];
    if (cl < first_long_) continue;
    unsigned char* slot = slots_.data() + TEXT_SLOT_BYTES * ranks[cl]++;
    std::memcpy(slot, text, TEXT_SLOT_BYTES - 1);
    __atomic_store_n(slot + 15, static_cast<unsigned char>(SLOT_FILLED | text[15]), __ATOMIC_RELEASE);
  }
  return wanted;
}

DecodingDictionary::~DecodingDictionary() {
  for (int c = 0; c < 2; c++) {
    Free_Huffman_Data(&char_huff[c]);
    Free_Huffman_Data(&lens_huff[c]);
  }
}

DictLoadStatus DecodingDictionary::read(int hot_bits) {
  const unsigned char* p = file.data() + 4;
  const unsigned char* end = file.data() + file.size();
  le::Reader head(p, static_cast<size_t>(end - p));
  if (!get_compression_dict_header(head, &cdh)) return DictLoadStatus::short_read;
  p = head.pos();
  if (DictLoadStatus s = check_kind(cdh); s != DictLoadStatus::ok) return s;
  const uint32_t kind = cdh.dict_type;
  const bool spelled = spells_novel_words(cdh);
  for (int c = 0; c < 2; c++) {
    if (kind == DICT_COMPLETE || cdh.num_words[c] != 0) {
      DictLoadStatus s = list[c].open(&p, end, kind != DICT_COMPLETE, hot_bits);
      if (s != DictLoadStatus::ok) return s;
      has_list[c] = true;
    }
    if (spelled) {
      if (M_Read_Huffman_Data(&p, end, &char_huff[c], nullptr, nullptr) != 0 ||
          M_Read_Huffman_Data(&p, end, &lens_huff[c], nullptr, nullptr) != 0)
        return DictLoadStatus::short_read;
      if ((char_huff[c].num_codes != 0 && char_huff[c].num_codes != 256) ||
          (lens_huff[c].num_codes != 0 && lens_huff[c].num_codes != COMP_DICT_NUM_LENGTHS))
        return DictLoadStatus::corrupt;
      has_char_codes[c] = true;
    }
  }
  return DictLoadStatus::ok;
}

int LoadCompressionDictionary(const char* dict_file_name) {
  FilePtr f(open_named_file(dict_file_name, "rb", MAGIC_TEXT_DICT, MAGIC_MESSAGE));
  if (!f) return -1;
  DictLoadStatus status = read_compression_dictionary(f.get(), &comp_dict);
  switch (status) {
    case DictLoadStatus::ok: return 0;
    case DictLoadStatus::bad_kind:
    case DictLoadStatus::bad_novel_method: FatalError(1, "%s", dict_load_message(status));
    case DictLoadStatus::short_read: return -1;
    case DictLoadStatus::corrupt:
      Message("The dictionary \"%s\" is damaged", dict_file_name);
      return -1;
    default:
      Message("%s", dict_load_message(status));
      return -1;
  }
}

void FreeCompressionDictionary() { comp_dict.release(); }

}  // namespace qv
