// The perfect hash reader as the commands use it: the input is a hash file
// ".invf.dict.hash", opened and read as a regular file. A function that is
// accepted hashes any stem, of any length and bytes, to a position among
// its keys.
#include <cstdint>
#include <string>

#include "lib/perf_hash.h"
#include "src/collection/files.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::getenv("QV_FUZZ_WRITE_SEEDS")) return 0;
  std::string dir = qv_fuzz::build_with_intermediates();
  std::string file = qv_fuzz::read_bytes(qv_fuzz::path_of(dir, ".invf.dict.hash"));
  qv_fuzz::write_seed("seed.invf.dict.hash", file);
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = qv_fuzz::scratch_dir("hash") + "/fz.invf.dict.hash";
  qv_fuzz::write_bytes(path, data, size);
  qv::FilePtr f(qv::open_named_file(path.c_str(), "rb", qv::MAGIC_HASH, qv::MAGIC_SILENT));
  if (!f) return 0;
  qv::PerfHashPtr phd;
  try {
    phd.reset(qv::read_perf_hash_data(f.get(), path.c_str()));
  } catch (const qv::FatalExit&) {
  }
  if (!phd) return 0;
  // Stems from the input's own bytes, every length from 0 to 255.
  unsigned char stem[256];
  for (int len = 0; len < 256; len++) {
    stem[0] = static_cast<unsigned char>(len);
    for (int i = 1; i <= len; i++) stem[i] = data[(len * 7 + i) % size];
    int v = qv::perf_hash(phd.get(), stem);
    if (v < 0 || (phd->MAX_M > 0 && v >= phd->MAX_M) || (phd->MAX_M == 0 && v != 0)) std::abort();
  }
  return 0;
}
