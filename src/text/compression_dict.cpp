// The compression dictionary loader.
#include "src/text/compression_dict.h"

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
                           uint32_t* disk, DictUse use) {
  const size_t n = static_cast<size_t>(cfh->hd.num_codes);
  const bool lookups = use == DictUse::compress;
  // An escape list always holds the escape entry itself.
  if (esc && n == 0) return DictLoadStatus::corrupt;
  ht->release();
  ht->hd = &cfh->hd;
  if (lookups) {
    ht->size = prime(n < 1 ? 2 : 2 * n);
    if (!ht->table.create(ht->size)) return DictLoadStatus::no_memory_table;
    ht->codes.reset(Generate_Huffman_Codes(&cfh->hd, nullptr));
    if (!ht->codes) return DictLoadStatus::no_memory_codes;
  }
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
    if (!lookups) continue;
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
                                  uint32_t* disk, DictUse use) {
  if (Read_Huffman_Data(f, hd, nullptr, disk) != 0) return DictLoadStatus::short_read;
  if (hd->num_codes != 0 && hd->num_codes != symbols) return DictLoadStatus::corrupt;
  if (use == DictUse::decode) return DictLoadStatus::ok;
  codes->reset(Generate_Huffman_Codes(hd, nullptr));
  if (!*codes) return DictLoadStatus::no_memory_codes;
  return DictLoadStatus::ok;
}

DictLoadStatus read_dictionary(FILE* f, CompressionDictionary* d, DictUse use) {
  d->Words_disk = 4;
  d->Chars_disk = 0;
  if (Read_cdh(f, &d->cdh, nullptr, &d->Words_disk) != 0) return DictLoadStatus::short_read;
  const uint32_t kind = d->cdh.dict_type;
  if (kind != DICT_COMPLETE && kind != DICT_PARTIAL && kind != DICT_STATIC)
    return DictLoadStatus::bad_kind;
  if (kind == DICT_STATIC && d->cdh.novel_method > NOVEL_METHOD_LIMIT)
    return DictLoadStatus::bad_novel_method;
  const bool spelled = kind == DICT_PARTIAL || (kind == DICT_STATIC && d->cdh.novel_method == NOVEL_HUFFMAN);
  for (int c = 0; c < 2; c++) {
    if (kind == DICT_COMPLETE || d->cdh.num_words[c] != 0) {
      int esc = kind == DICT_COMPLETE ? 0 : 1;
      if (Read_cfh(f, &d->cfh[c], nullptr, &d->Words_disk) != 0) return DictLoadStatus::short_read;
      DictLoadStatus s = ReadInWords(f, &d->cfh[c], esc, &d->ht[c], &d->Words_disk, use);
      if (s != DictLoadStatus::ok) return s;
      d->has_table[c] = true;
    }
    if (spelled) {
      DictLoadStatus s = read_spelling_code(f, 256, &d->char_huff[c], &d->char_codes[c], &d->Chars_disk, use);
      if (s == DictLoadStatus::ok)
        s = read_spelling_code(f, COMP_DICT_NUM_LENGTHS, &d->lens_huff[c], &d->lens_codes[c],
                               &d->Chars_disk, use);
      if (s != DictLoadStatus::ok) return s;
      d->has_char_codes[c] = true;
    }
  }
  return DictLoadStatus::ok;
}

}  // namespace

DictLoadStatus read_compression_dictionary(FILE* f, CompressionDictionary* dict, DictUse use) {
  dict->release();
  DictLoadStatus status = read_dictionary(f, dict, use);
  if (status != DictLoadStatus::ok) dict->release();
  return status;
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
