// The compression dictionary in memory: what the text compression pass and
// the document reader load from ".text.dict" (layout in
// src/text/compression_dict_format.h).
//
// Per token class (0 non-words, 1 words) a dictionary holds, when the class
// has a word list, the entries' Huffman code and a hash table from an
// entry's text to its symbol number (its position in the list); partial
// dictionaries, and static ones under novel method 0, also hold the
// character code (256 byte values) and the length code (lengths 0 .. 15)
// with which a token outside the list is spelled out. In partial and static
// lists the last entry is the escape: it has a code but no place in the
// hash table.
//
// The pass uses the one process-wide dictionary below
// (LoadCompressionDictionary / FreeCompressionDictionary); a document
// reader opens a DecodingDictionary of its own, which keeps what decoding
// needs and no table for looking words up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "lib/huffman.h"
#include "lib/mapped_file.h"
#include "lib/xmalloc.h"
#include "src/text/compression_dict_format.h"
#include "src/collection/word_table.h"

namespace qv {

// What the entry table gives for an entry's text: its symbol number and,
// so that coding a known token reads nothing else, its code.
struct dict_entry {
  uint32_t code;    // canonical code, clen low bits
  uint32_t symbol;  // position in the list
  uint8_t clen;
};

// The entries of one class.
struct dict_hash_table {
  size_t size = 0;                          // slots, prime(2 * num_codes)
  const huff_data* hd = nullptr;            // the class's code (in its comp_frags_header)
  HuffCodesPtr codes;                       // canonical code of each entry
  XBuffer<const unsigned char*> words;      // entry texts in file order
  InlineWordTable<dict_entry> table;        // every entry but the escape
  // The entry texts one after the other as str255s, followed by 16 zero
  // bytes so that a reader may copy any entry with one 16-byte move.
  XBuffer<unsigned char> text;
  uint32_t num_codes = 0;
  bool escape = false;  // the last entry is the escape

  // The entry of a token of at most MAXWORDLEN bytes given by its key, or
  // null when it has none.
  const dict_entry* find_token(const WordKey& key) const {
    const auto& slot = table.find_short(key);
    return slot.occupied() ? &slot.value : nullptr;
  }
  // The symbol of any str255 `token`, or -1 when it has no entry.
  int64_t lookup(const unsigned char* token) const;
  void release();
};

// Padding after the entry texts of a class.
inline constexpr size_t DICT_TEXT_PADDING = 16;

struct CompressionDictionary {
  compression_dict_header cdh{};
  comp_frags_header cfh[2]{};
  bool has_table[2] = {false, false};
  dict_hash_table ht[2];
  // The character and length codes, where the kind stores them.
  bool has_char_codes[2] = {false, false};
  huff_data char_huff[2]{};
  huff_data lens_huff[2]{};
  HuffCodesPtr char_codes[2];
  HuffCodesPtr lens_codes[2];
  // File bytes read for the header and word lists (the magic included), and
  // for the character and length codes.
  uint32_t Words_disk = 0;
  uint32_t Chars_disk = 0;

  CompressionDictionary() = default;
  ~CompressionDictionary() { release(); }
  CompressionDictionary(const CompressionDictionary&) = delete;
  CompressionDictionary& operator=(const CompressionDictionary&) = delete;

  // Gives back every table and code, leaving an empty dictionary.
  void release();

  // Whether tokens outside the lists are numbered in the auxiliary
  // dictionary (static kind, novel methods 1 to 4).
  bool numbers_novel_words() const {
    return cdh.dict_type == DICT_STATIC && cdh.novel_method >= NOVEL_BINARY &&
           cdh.novel_method <= NOVEL_METHOD_LIMIT;
  }
};

// Why a load stopped.
enum class DictLoadStatus {
  ok,
  short_read,        // the file ends inside a record
  corrupt,           // a record that describes no valid dictionary
  no_memory_table,   // "no memory for hash_table\n"
  no_memory_codes,   // "no memory for huffman codes\n"
  no_memory_pointers,  // "no memory for word pointers\n"
  no_memory_words,   // "no memory for words\n"
  bad_kind,          // "Bad dictionary kind\n"
  bad_novel_method,  // "Bad novel method"
};

// The message printed for a status ("" for ok and the silent ones).
const char* dict_load_message(DictLoadStatus status);

// Reads a dictionary from `f`, positioned just after the magic number,
// into `dict` (released first). Prints nothing: the caller reports the
// status. On any status but ok the dictionary is left empty.
DictLoadStatus read_compression_dictionary(FILE* f, CompressionDictionary* dict);

// The record readers. Each returns 0, or -1 on a short read (Read_cfh also
// on a Huffman record that describes no valid code); `disk`, when not null,
// grows by the bytes read.
int Read_cdh(FILE* f, compression_dict_header* cdh, uint32_t* mem, uint32_t* disk);
int Read_cfh(FILE* f, comp_frags_header* cfh, uint32_t* mem, uint32_t* disk);
// Reads the entries of the list whose header is `cfh` and builds their
// table into `ht`; with `esc` 1 the last entry is the escape. Adds the
// bytes read to *disk.
DictLoadStatus ReadInWords(FILE* f, const comp_frags_header* cfh, int esc, dict_hash_table* ht,
                           uint32_t* disk);

// ---- the dictionary of a document reader ------------------------------------------
//
// A reader needs, per class, the text of each symbol that a code gives,
// and nothing to look texts up by. It keeps the texts in rank order
// (lib/huffman.h), one 16-byte slot a symbol: the text in bytes 0 .. 14,
// and in byte 15 its length with SLOT_FILLED set once the slot holds it.
// Opening reads every entry once, in symbol order, to check it, and puts
// the texts of the shorter codes in their slots: the codes of each length
// take consecutive ranks in symbol order, so these writes are a few
// sequential streams. Those are all codes up to the longest length that
// keeps them within DECODE_EAGER_SLOTS, and always those of at most
// `hot_bits` bits. The slots of the longest codes, the rare words that are
// most of a large vocabulary, are filled on first use, those of a whole
// block at a time, from the front-coded entries left in the mapped file: opening keeps, per block of
// DECODE_BLOCK entries, where the block starts, the text before it and,
// per such length, how many entries of that length come before it. The
// slots' memory is given page by page as slots are filled.

inline constexpr size_t TEXT_SLOT_BYTES = 16;
inline constexpr unsigned char SLOT_FILLED = 0x80;
inline constexpr uint32_t DECODE_BLOCK = 64;
inline constexpr uint32_t DECODE_EAGER_SLOTS = uint32_t{1} << 16;

class DecodingList {
 public:
  DecodingList() = default;
  ~DecodingList() { Free_Huffman_Data(&hd_); }
  DecodingList(const DecodingList&) = delete;
  DecodingList& operator=(const DecodingList&) = delete;

  // Reads the word list at *p, no further than `end`, and leaves *p past
  // it; with `escape` its last entry is the escape. The bytes must stay
  // mapped while the list is used.
  DictLoadStatus open(const unsigned char** p, const unsigned char* end, bool escape, int hot_bits);

  uint32_t count() const { return count_; }
  bool has_code() const { return count_ > 0; }
  const huff_rank_decoder& decoder() const { return dec_; }
  uint32_t escape_rank() const { return escape_rank_; }  // UINT32_MAX when there is none
  // Ranks below this (all codes of at most hot_bits bits among them) are
  // filled at opening.
  uint32_t hot_count() const { return hot_count_; }

  // The slot of a rank below hot_count().
  const unsigned char* hot_slot(uint32_t rank) const { return slots_.data() + TEXT_SLOT_BYTES * rank; }
  // The slot of any rank below count(). Several threads may ask at once.
  const unsigned char* slot(uint32_t rank) const {
    const unsigned char* s = slots_.data() + TEXT_SLOT_BYTES * rank;
    if (__atomic_load_n(s + 15, __ATOMIC_ACQUIRE) & SLOT_FILLED) [[likely]] return s;
    return fill(rank);
  }

 private:
  struct Block {
    uint32_t offset;                        // of its first entry, from the start of the entries
    unsigned char before[TEXT_SLOT_BYTES];  // the entry before the block, as a slot
  };
  const unsigned char* fill(uint32_t rank) const;

  huff_data hd_{};
  huff_rank_decoder dec_;
  uint32_t count_ = 0;
  uint32_t escape_rank_ = UINT32_MAX;
  uint32_t hot_count_ = 0;
  int first_long_ = 0;  // the shortest code length above the ranks filled at opening
  const unsigned char* entries_ = nullptr;
  const unsigned char* entries_end_ = nullptr;
  std::vector<Block> blocks_;
  // For code length first_long_ + j, at j * blocks_.size() + b: the
  // entries of that length before block b.
  std::vector<uint32_t> long_before_;
  ZeroPages slots_;
  mutable std::mutex fill_mutex_;  // over filling slots
};

struct DecodingDictionary {
  MappedFile file;  // ".text.dict", mapped by the caller before read()
  compression_dict_header cdh{};
  bool has_list[2] = {false, false};
  DecodingList list[2];
  bool has_char_codes[2] = {false, false};
  huff_data char_huff[2]{};
  huff_data lens_huff[2]{};

  DecodingDictionary() = default;
  ~DecodingDictionary();
  DecodingDictionary(const DecodingDictionary&) = delete;
  DecodingDictionary& operator=(const DecodingDictionary&) = delete;

  // Reads the mapped file, whose magic number the caller has checked.
  DictLoadStatus read(int hot_bits);

  bool numbers_novel_words() const {
    return cdh.dict_type == DICT_STATIC && cdh.novel_method >= NOVEL_BINARY &&
           cdh.novel_method <= NOVEL_METHOD_LIMIT;
  }
};

// ---- the process-wide dictionary of the text compression pass ---------------------

extern CompressionDictionary comp_dict;

// Loads `dict_file_name` (a full path) into comp_dict: 0, or -1 after the
// message of the failure (none for a short read). An unknown kind or novel
// method is a fatal error.
int LoadCompressionDictionary(const char* dict_file_name);
void FreeCompressionDictionary();

}  // namespace qv
