/*
 * Loads the stems of the dictionary into memory, generates a hash function over them and writes it
 * to its own file. read_stems has to copy each stem, because the reader overwrites its buffer with
 * the next one. The key array it fills is in ordinal order, and that order ties a stem's hash
 * value to its ordinal.
 */
#include "src/invert/stem_hash_build.h"

#include <cstring>

#include "lib/messages.h"
#include "lib/perf_hash.h"
#include "lib/xmalloc.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/invert/stem_dict.h"

namespace qv {

namespace {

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
    // A stem takes at most 256 bytes and the buffer starts at 65536, so one doubling always makes
    // enough room.
    if (list.used + size > list.bytes.size() && !list.bytes.resize(2 * list.bytes.size()))
      out_of_memory();
    std::memcpy(list.bytes.get() + list.used, stem, size);
    offsets[dict.ordinal()] = list.used;
    list.used += size;
  }
  // The buffer no longer moves from here on. If the first stems have 3 and 5 letters, the offsets
  // begin 0, 4, 10.
  for (uint32_t k = 0; k < S; k++) list.keys[k] = list.bytes.get() + offsets[k];
}

}  // namespace

void build_stem_hash(const char* name, int32_t seed) {
  char dict_path[NAME_BUFFER_SIZE], hash_path[NAME_BUFFER_SIZE];
  make_name(name, INVF_DICT_SUFFIX, dict_path);
  make_name(name, INVF_DICT_HASH_SUFFIX, hash_path);
  FilePtr dict(open_named_file(dict_path, "rb", MAGIC_STEM_DICT, MAGIC_FATAL));
  StemDictReader reader(dict.get(), dict_path);
  const uint32_t S = reader.header().dict_size;
  FilePtr hash(create_named_file(hash_path, "wb", MAGIC_HASH, MAGIC_FATAL));

  StemList stems;
  read_stems(reader, stems);
  // The keys point into the copies in stems, not into the reader, so the dictionary can be closed
  // before hashing.
  dict.reset();

  PerfHashPtr phd(gen_hash_func(static_cast<int32_t>(S), stems.keys.get(), seed));
  if (!phd) FatalError(1, "Unable to generate hash function");
  bool written = write_perf_hash_data(hash.get(), phd.get()) >= 0;
  // The close is tested first so that it also runs after a failed write.
  if (!close_written(hash) || !written)
    FatalSystemError(1, system_error_number(), hash_path, "Unable to write \"%s\"", hash_path);
}

}  // namespace qv
