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
// (LoadCompressionDictionary / FreeCompressionDictionary); a reader loads a
// CompressionDictionary of its own with read_compression_dictionary.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/huffman.h"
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

// What a loaded dictionary is for. Compressing looks words up, so it needs
// each list's hash table and its codes; decoding needs only the words in
// code order and the code lengths, and skips building the rest (most of
// the time and memory of opening a large collection).
enum class DictUse { compress, decode };

// Reads a dictionary from `f`, positioned just after the magic number,
// into `dict` (released first). Prints nothing: the caller reports the
// status. On any status but ok the dictionary is left empty.
DictLoadStatus read_compression_dictionary(FILE* f, CompressionDictionary* dict,
                                           DictUse use = DictUse::compress);

// The record readers. Each returns 0, or -1 on a short read (Read_cfh also
// on a Huffman record that describes no valid code); `disk`, when not null,
// grows by the bytes read.
int Read_cdh(FILE* f, compression_dict_header* cdh, uint32_t* mem, uint32_t* disk);
int Read_cfh(FILE* f, comp_frags_header* cfh, uint32_t* mem, uint32_t* disk);
// Reads the entries of the list whose header is `cfh` and builds their
// table into `ht` (for DictUse::decode the words alone); with `esc` 1 the
// last entry is the escape. Adds the bytes read to *disk.
DictLoadStatus ReadInWords(FILE* f, const comp_frags_header* cfh, int esc, dict_hash_table* ht,
                           uint32_t* disk, DictUse use = DictUse::compress);

// ---- the process-wide dictionary of the text compression pass ---------------------

extern CompressionDictionary comp_dict;

// Loads `dict_file_name` (a full path) into comp_dict: 0, or -1 after the
// message of the failure (none for a short read). An unknown kind or novel
// method is a fatal error.
int LoadCompressionDictionary(const char* dict_file_name);
void FreeCompressionDictionary();

}  // namespace qv
