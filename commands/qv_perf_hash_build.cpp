// qv_perf_hash_build: the perfect hash over the stem dictionary.
//
// Reads the stems of ".invf.dict" in their lexical order and writes to
// ".invf.dict.hash" a minimal perfect hash function that maps the stem of
// ordinal k to k, which inversion pass 2 uses to find a stem's ordinal
// without searching the dictionary.

#include <getopt.h>

#include <cstring>

#include "commands/commands.h"
#include "lib/messages.h"
#include "lib/options.h"
#include "lib/perf_hash.h"
#include "lib/timing.h"
#include "lib/xmalloc.h"
#include "src/collection/files.h"
#include "src/invert/stem_dict.h"

namespace qv {

namespace {

const char* const kUsage = "Usage: %s [-f input_file][-d data directory] [-r random seed] [-h]\n";

[[noreturn]] void out_of_memory() { FatalError(1, "Out of memory"); }

// The stems of the dictionary, one str255 after the other, and a pointer
// to each in file order.
struct StemList {
  XBuffer<unsigned char> bytes;
  XBuffer<const unsigned char*> keys;
  size_t used = 0;
};

void read_stems(StemDictReader& dict, StemList& list) {
  const uint32_t S = dict.header().dict_size;
  // Offsets first: the byte buffer moves as it grows.
  XBuffer<size_t> offsets;
  if (!offsets.allocate(S) || !list.keys.allocate(S) || !list.bytes.allocate(64 * 1024))
    out_of_memory();
  while (dict.next()) {
    const unsigned char* stem = dict.stem();
    size_t size = size_t{stem[0]} + 1;
    if (list.used + size > list.bytes.size() && !list.bytes.resize(2 * list.bytes.size()))
      out_of_memory();
    std::memcpy(list.bytes.get() + list.used, stem, size);
    offsets[dict.ordinal()] = list.used;
    list.used += size;
  }
  for (uint32_t k = 0; k < S; k++) list.keys[k] = list.bytes.get() + offsets[k];
}

}  // namespace

int qv_perf_hash_build_main(int argc, char** argv) {
  set_msg_prefix(argv[0]);
  reset_option_parser();
  const char* file_name = "";
  int32_t seed = -1;
  int ch;
  while ((ch = getopt(argc, argv, "f:d:r:h")) != -1) {
    switch (ch) {
      case 'f': file_name = optarg; break;
      case 'd': set_basepath(optarg); break;
      case 'r': seed = int_arg(optarg); break;
      default: command_usage(nullptr, kUsage);  // -h, an unknown option, a missing argument
    }
  }

  ProgTime start;
  GetTime(&start);
  char dict_path[NAME_BUFFER_SIZE], hash_path[NAME_BUFFER_SIZE];
  make_name(file_name, ".invf.dict", dict_path);
  make_name(file_name, ".invf.dict.hash", hash_path);
  FilePtr dict(open_named_file(dict_path, "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
  StemDictReader reader(dict.get(), dict_path);
  const uint32_t S = reader.header().dict_size;
  FilePtr hash(create_named_file(hash_path, "wb", MAGIC_HASH, MAGIC_FATAL));

  StemList stems;
  read_stems(reader, stems);
  dict.reset();

  PerfHashPtr phd(gen_hash_func(static_cast<int32_t>(S), stems.keys.get(), seed));
  if (!phd) FatalError(1, "Unable to generate hash function");
  bool written = write_perf_hash_data(hash.get(), phd.get()) >= 0;
  if (!close_written(hash) || !written)
    FatalSystemError(1, system_error_number(), hash_path, "Unable to write \"%s\"", hash_path);

  ProgTime finish;
  GetTime(&finish);
  Message("%s\n", ElapsedTime(&start, &finish));
  return 0;
}

}  // namespace qv
