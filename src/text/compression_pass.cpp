// The pass "text.pass2": compresses each document with the compression
// dictionary into ".text" and records its offset in ".text.idx" (layouts in
// src/text/text_format.h).
#include "src/text/compression_pass.h"

#include <cstdio>
#include <cstring>

#include "lib/bitio_m_mem.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "src/collection/build_settings.h"
#include "src/text/compression_dict.h"
#include "src/text/novel_words.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"

namespace qv {

namespace {

// The pass's process-wide state, from init to done of one driver run.
struct TextPass2 {
  FilePtr text;
  FilePtr idx;
  char text_path[NAME_BUFFER_SIZE] = {};
  char idx_path[NAME_BUFFER_SIZE] = {};
  XBuffer<uint8_t> buffer;  // one compressed document
  compressed_text_header header;
  uint32_t text_length = 0;  // the length of ".text" so far
  uint32_t stats_in_tot_bytes = 0;
  uint32_t stats_in_bytes = 0;
  uint32_t stats_out_bytes = 0;
  bool novel_numbers = false;  // novel tokens are numbered (static, methods 1 to 4)
};
TextPass2 pass;

bool write_header(FILE* f, const compressed_text_header& h) {
  le::Writer w;
  put_compressed_text_header(w, h);
  return w.write(f);
}

void write_stats_line() {
  double ratio = pass.stats_in_bytes ? static_cast<double>(pass.stats_out_bytes) / pass.stats_in_bytes : 0.0;
  std::fprintf(Comp_Stats, "%ld %ld %ld %f\n", static_cast<long>(pass.stats_in_tot_bytes),
               static_cast<long>(pass.stats_in_bytes), static_cast<long>(pass.stats_out_bytes), ratio);
}

inline bool has_code(const huff_data& hd, uint32_t symbol) {
  return symbol < static_cast<uint32_t>(hd.num_codes) && hd.clens[symbol] != 0;
}

// Spells a token out with its class's length and character codes. A length
// or byte that the dictionary gave no code cannot be written.
bool spell_token(MemBitWriter& w, int c, const unsigned char* token) {
  const CompressionDictionary& d = comp_dict;
  bool codable = d.has_char_codes[c] && has_code(d.lens_huff[c], token[0]);
  for (int i = 1; codable && i <= token[0]; i++) codable = has_code(d.char_huff[c], token[i]);
  if (!codable) {
    Message("No code for \"%.*s\" in the dictionary's character codes", token[0],
            reinterpret_cast<const char*>(token + 1));
    return false;
  }
  huff_encode(w, token[0], d.lens_codes[c].get(), d.lens_huff[c].clens);
  const uint32_t* codes = d.char_codes[c].get();
  const uint8_t* clens = d.char_huff[c].clens;
  for (int i = 1; i <= token[0]; i++) huff_encode(w, token[i], codes, clens);
  return true;
}

// A token without an entry in its class's list; `key` is its key.
bool code_missing_token(MemBitWriter& w, int c, const WordKey& key, const unsigned char* token) {
  const CompressionDictionary& d = comp_dict;
  if (d.cdh.dict_type == DICT_COMPLETE) {
    Message("Unknown word \"%.*s\"\n", token[0], reinterpret_cast<const char*>(token + 1));
    return false;
  }
  if (d.has_table[c]) {
    const dict_hash_table& t = d.ht[c];
    huff_encode(w, t.num_codes - 1, t.codes.get(), t.hd->clens);
  }
  if (pass.novel_numbers) return code_novel_word(w, c, key, token);
  return spell_token(w, c, token);
}

int store_document(size_t l_in, const uint8_t* bytes, size_t comp_len);

inline bool code_token(MemBitWriter& w, const KeyedToken& t) {
  const CompressionDictionary& d = comp_dict;
  const int c = t.token_class;
  if (d.has_table[c]) {
    if (const dict_entry* e = d.ht[c].find_token(t.key)) {
      w.put_bits(e->code, e->clen);
      return true;
    }
  }
  unsigned char token[WORD_BUFFER_SIZE];
  token[0] = static_cast<unsigned char>(t.len);
  std::memcpy(token + 1, t.text, t.len);
  return code_missing_token(w, c, t.key, token);
}

}  // namespace

void release_text_2() {
  pass.text.reset();
  pass.idx.reset();
  pass.buffer.release();
  release_novel_words();
  FreeCompressionDictionary();
}

int init_text_2(const char* file_name) {
  release_text_2();
  pass.header = compressed_text_header{};
  pass.stats_in_tot_bytes = pass.stats_in_bytes = pass.stats_out_bytes = 0;

  char dict_path[NAME_BUFFER_SIZE];
  make_name(file_name, TEXT_DICT_SUFFIX, dict_path);
  if (LoadCompressionDictionary(dict_path) == -1) return -1;
  pass.novel_numbers = comp_dict.numbers_novel_words();

  make_name(file_name, TEXT_SUFFIX, pass.text_path);
  pass.text.reset(create_named_file(pass.text_path, "wb+", MAGIC_TEXT, MAGIC_MESSAGE));
  if (!pass.text) return -1;
  if (!write_header(pass.text.get(), pass.header)) {
    return report_write_failure(pass.text_path);
  }
  make_name(file_name, TEXT_IDX_SUFFIX, pass.idx_path);
  pass.idx.reset(create_named_file(pass.idx_path, "wb+", MAGIC_TEXT_IDX, MAGIC_MESSAGE));
  if (!pass.idx) return -1;
  if (!write_header(pass.idx.get(), pass.header)) {
    return report_write_failure(pass.idx_path);
  }
  pass.text_length = TEXT_DATA_START;

  if (!pass.buffer.allocate(buf_size)) {
    Message("No memory for compression buffer");
    return -1;
  }
  if (pass.novel_numbers && init_novel_words(comp_dict) == -1) return -1;
  return 0;
}

namespace {

// What each token of a batch does before the batch is coded: it asks for
// its dictionary slot, so that the cache misses of a batch overlap, and
// counts in `words` when it is a word.
auto token_lookahead(const CompressionDictionary& d, uint32_t* words) {
  return [&d, words](const KeyedToken& t) {
    *words += t.token_class;  // WORD_CLASS is 1
    if (d.has_table[t.token_class]) d.ht[t.token_class].table.prefetch(t.key);
  };
}

}  // namespace

int process_text_2(const unsigned char* s_in, size_t l_in) {
  mem_bitio_state bs;
  BIO_Mem_Encode_Start(pass.buffer.get(), static_cast<int32_t>(buf_size), &bs);
  const uint32_t method = comp_dict.cdh.novel_method;
  bool ok = true;
  {
    MemBitWriter w(&bs);
    w.put_bits(first_token_class(s_in, l_in) == WORD_CLASS ? 1 : 0, 1);
    if (pass.novel_numbers && method == NOVEL_BINARY) novel_doc_prologue(w);
    uint32_t words = 0;
    ok = for_each_token_key<32>(s_in, l_in, token_lookahead(comp_dict, &words),
                                [&w](const KeyedToken& t) { return code_token(w, t); });
    pass.header.num_of_words += words;
    w.put_bits(1, 1);
  }
  BIO_Mem_Encode_Done(&bs);
  if (!ok) return -1;

  // Bytes past the buffer were dropped: the document needed all of it or more.
  size_t stored = static_cast<size_t>(bs.Pos - bs.Base);
  size_t comp_len = stored + (bs.Btg != 8 ? 1 : 0);
  if (bs.Remaining <= 0 || comp_len >= buf_size) {
    Message("The end of the buffer was probably overrun");
    return -1;
  }
  return store_document(l_in, pass.buffer.get(), comp_len);
}

namespace {

// A front of the pass: codes the documents whose every token has an entry
// of its class's list, which needs nothing but the dictionary. A document
// with a token that has none is left to process_text_2, which numbers novel
// tokens in document order or reports the word.
class TextFront : public BatchFront {
 public:
  bool start() { return buffer_.allocate(buf_size); }

  // The share: the document's words (32-bit, host order), then its bytes.
  bool run(const unsigned char* s_in, size_t l_in, std::vector<unsigned char>& out) override {
    mem_bitio_state bs;
    BIO_Mem_Encode_Start(buffer_.get(), static_cast<int32_t>(buf_size), &bs);
    uint32_t words = 0;
    bool ok;
    {
      MemBitWriter w(&bs);
      w.put_bits(first_token_class(s_in, l_in) == WORD_CLASS ? 1 : 0, 1);
      const CompressionDictionary& d = comp_dict;
      ok = for_each_token_key<32>(
          s_in, l_in, token_lookahead(d, &words),
          [&w, &d](const KeyedToken& t) {
            if (!d.has_table[t.token_class]) return false;
            const dict_entry* e = d.ht[t.token_class].find_token(t.key);
            if (!e) return false;
            w.put_bits(e->code, e->clen);
            return true;
          });
      w.put_bits(1, 1);
    }
    BIO_Mem_Encode_Done(&bs);
    if (!ok) return false;
    const size_t stored = static_cast<size_t>(bs.Pos - bs.Base);
    const size_t comp_len = stored + (bs.Btg != 8 ? 1 : 0);
    if (bs.Remaining <= 0 || comp_len >= buf_size) return false;
    const size_t at = out.size();
    out.resize(at + sizeof words + comp_len);
    std::memcpy(out.data() + at, &words, sizeof words);
    std::memcpy(out.data() + at + sizeof words, buffer_.get(), comp_len);
    return true;
  }

 private:
  XBuffer<uint8_t> buffer_;
};

std::unique_ptr<BatchFront> make_text_2_front() {
  // Under method 1 every document opens with the novel tokens' bounds as
  // they stand then, which only the documents before can tell.
  if (pass.novel_numbers && comp_dict.cdh.novel_method == NOVEL_BINARY) return nullptr;
  auto front = std::make_unique<TextFront>();
  if (!front->start()) return nullptr;
  return front;
}

int back_text_2(const unsigned char*, size_t l_in, const unsigned char* work, size_t work_len) {
  uint32_t words;
  std::memcpy(&words, work, sizeof words);
  pass.header.num_of_words += words;
  return store_document(l_in, work + sizeof words, work_len - sizeof words);
}

}  // namespace

const BatchOps text_2_batch = {.make_front = make_text_2_front, .back = back_text_2};

namespace {

// Appends a coded document of `comp_len` bytes, from `l_in` source bytes,
// to ".text" and its offset to ".text.idx".
int store_document(size_t l_in, const uint8_t* bytes, size_t comp_len) {
  const uint32_t method = comp_dict.cdh.novel_method;
  // The index holds 32-bit offsets: a text that passes 4 GB cannot be
  // addressed, and wrapping would point documents at the wrong bytes.
  if (comp_len > UINT32_MAX - pass.text_length) {
    Message("The compressed text would exceed 4 GB, more than \"%s\" can address", pass.idx_path);
    return -1;
  }

  if (!le::write_u32(pass.idx.get(), pass.text_length)) {
    return report_write_failure(pass.idx_path);
  }
  pass.text_length += static_cast<uint32_t>(comp_len);
  if (pass.novel_numbers && method == NOVEL_BLOCKED_MTF) novel_doc_epilogue();
  if (std::fwrite(bytes, 1, comp_len, pass.text.get()) != comp_len) {
    return report_write_failure(pass.text_path);
  }

  compressed_text_header& h = pass.header;
  double ratio = static_cast<double>(l_in) / static_cast<double>(comp_len);
  if (ratio > h.ratio) h.ratio = ratio;
  h.num_of_docs++;
  if (l_in > h.length_of_longest_doc) h.length_of_longest_doc = static_cast<uint32_t>(l_in);
  h.num_of_bytes += l_in;

  if (Comp_Stats) {
    pass.stats_in_tot_bytes += static_cast<uint32_t>(l_in);
    pass.stats_in_bytes += static_cast<uint32_t>(l_in);
    pass.stats_out_bytes += static_cast<uint32_t>(comp_len);
    if (pass.stats_in_bytes >= static_cast<uint32_t>(comp_stat_point)) {
      write_stats_line();
      pass.stats_in_bytes = pass.stats_out_bytes = 0;
    }
  }
  return 0;
}

}  // namespace

int done_text_2(const char* file_name) {
  if (Comp_Stats) write_stats_line();

  bool ok = le::write_u32(pass.idx.get(), pass.text_length);
  ok = ok && std::fseek(pass.idx.get(), 4, SEEK_SET) == 0 && write_header(pass.idx.get(), pass.header);
  ok = close_written(pass.idx) && ok;
  if (!ok) {
    return report_write_failure(pass.idx_path);
  }
  ok = std::fseek(pass.text.get(), 4, SEEK_SET) == 0 && write_header(pass.text.get(), pass.header);
  ok = close_written(pass.text) && ok;
  if (!ok) {
    return report_write_failure(pass.text_path);
  }

  const double processed = static_cast<double>(bytes_processed);
  const uint32_t text_length = pass.text_length;
  Message("Compressed Text %.2f Mb ( %u bytes   %0.3f %%)", text_length / 1048576.0, text_length,
          text_length * 100.0 / processed);
  const double words_disk = comp_dict.Words_disk;
  Message("Words portion of the dictionary %.2f Mb ( %.0f bytes   %0.3f %%)", words_disk / 1048576.0,
          words_disk, words_disk * 100.0 / processed);

  if (comp_dict.cdh.dict_type != DICT_COMPLETE) {
    if (pass.novel_numbers) {
      if (write_aux_dict(file_name) == -1) return -1;
      estimate_compressed_aux_dict();
      release_text_2();
      return 0;
    }
    const uint32_t chars_disk = comp_dict.Chars_disk;
    Message("Huffman info for chars in dictionary %.2f Mb ( %u bytes   %0.3f %%)",
            chars_disk / 1048576.0, chars_disk, chars_disk * 100.0 / processed);
  }
  char aux_path[NAME_BUFFER_SIZE];
  std::remove(make_name(file_name, TEXT_DICT_AUX_SUFFIX, aux_path));
  release_text_2();
  return 0;
}

}  // namespace qv
