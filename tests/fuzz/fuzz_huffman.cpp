// The Huffman record reader and both decoders: the input is a stored record
// followed by coded bits. Every symbol decoded must be one the code has,
// both decoders must agree, and coding the symbols again must give back the
// bits they came from.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/huffman.h"
#include "lib/huffman_mem.h"
#include "lib/bitio_m_mem.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A record built from `freqs` and followed by the base text's first bytes
// as coded bits.
std::string seed_of(const std::vector<uint32_t>& freqs) {
  qv::huff_data data;
  if (!qv::Generate_Huffman_Data(static_cast<int>(freqs.size()), freqs.data(), &data, nullptr))
    std::abort();
  char* bytes = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&bytes, &size);
  if (qv::Write_Huffman_Data(f, &data) != 0) std::abort();
  std::fclose(f);
  std::string seed(bytes, size);
  std::free(bytes);
  qv::Free_Huffman_Data(&data);
  seed += qv_fuzz::read_bytes(qv_fuzz::base_source()).substr(0, 64);
  return seed;
}

void write_seeds() {
  std::string text = qv_fuzz::read_bytes(qv_fuzz::base_source());
  std::vector<uint32_t> bytes(256);
  for (unsigned char c : text) bytes[c]++;
  std::vector<uint32_t> skewed;
  for (uint32_t i = 0; i < 40; i++) skewed.push_back(1u << (i % 28));
  bool wrote = qv_fuzz::write_seed("bytes", seed_of(bytes));
  if (!wrote) return;
  qv_fuzz::write_seed("single", seed_of({5}));
  qv_fuzz::write_seed("single_of_many", seed_of({0, 0, 7, 0}));
  qv_fuzz::write_seed("two", seed_of({1, 3}));
  qv_fuzz::write_seed("skewed", seed_of(skewed));
  std::exit(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  write_seeds();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  qv::huff_data record;
  int read = size ? qv::Read_Huffman_Data(f, &record, nullptr, nullptr) : -1;
  long used = std::ftell(f);
  std::fclose(f);
  if (read != 0) return 0;
  struct Release {
    qv::huff_data* d;
    ~Release() { qv::Free_Huffman_Data(d); }
  } release{&record};
  if (record.num_codes == 0) return 0;

  qv::huff_decoder dec;
  if (!qv::Generate_Huffman_Decoder(&record, &dec, nullptr)) return 0;
  qv::HuffCodesPtr codes(qv::Generate_Huffman_Codes(&record, nullptr));
  qv::HuffValsPtr vals(qv::Generate_Huffman_Vals(&record, nullptr));
  if (!codes || !vals) return 0;

  std::vector<uint8_t> bits(data + used, data + size);
  const int32_t n = static_cast<int32_t>(bits.size());
  qv::mem_bitio_state by_table, by_walk;
  qv::BIO_Mem_Decode_Start(bits.data(), n, &by_table);
  qv::BIO_Mem_Decode_Start(bits.data(), n, &by_walk);
  std::vector<uint32_t> symbols;
  try {
    for (int i = 0; i < 4096; i++) {
      uint32_t a = qv::BIO_Mem_Huff_Decode_Table(&dec, &by_table);
      uint32_t b = qv::BIO_Mem_Huff_Decode(record.min_code, vals.get(), &by_walk);
      if (a != b) std::abort();
      if (a >= static_cast<uint32_t>(record.num_codes) || record.clens[a] == 0) std::abort();
      symbols.push_back(a);
    }
  } catch (const qv::FatalExit&) {
  }

  // Coding the symbols again gives back the bits they were read from. The
  // one-symbol code is the exception: its code is one bit, and either value
  // of that bit reads as the symbol.
  if (record.maxcodelen == 1 && record.lencount[1] == 1) return 0;
  std::vector<uint8_t> again(bits.size() + 8, 0);
  qv::mem_bitio_state out;
  qv::BIO_Mem_Encode_Start(again.data(), static_cast<int32_t>(again.size()), &out);
  uint64_t total = 0;
  for (uint32_t s : symbols) {
    qv::BIO_Mem_Huff_Encode(s, codes.get(), record.clens, &out);
    total += record.clens[s];
  }
  qv::BIO_Mem_Encode_Done(&out);
  for (uint64_t i = 0; i < total; i++) {
    int want = (bits[i / 8] >> (7 - i % 8)) & 1;
    int got = (again[i / 8] >> (7 - i % 8)) & 1;
    if (want != got) std::abort();
  }
  return 0;
}
