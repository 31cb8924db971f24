/*
 * Slurps a statistics stream into one heap buffer and parses it in place with a single forward
 * reader: the collection counters, then the non-word table, then the word table. read_text_stats
 * opens the named file and checks its magic number, then hands over to read_text_stats_stream,
 * which takes a stream already past that point. The entries point into stats->bytes, so that
 * buffer must outlive them and stay unmoved once parsing has begun.
 */
#include "src/text/statistics_file.h"

#include <cstring>

#include "lib/filestats.h"
#include "lib/le_io.h"
#include "lib/messages.h"
#include "src/collection/files.h"

namespace qv {

namespace {

constexpr uint32_t MAX_TEXT_LEN = 15;  // the text parser's longest token
constexpr size_t ENTRY_HEAD = STATS_ENTRY_FIXED_BYTES;

// The rest of the stream into `bytes`, sized by the file's length where
// it is known and grown otherwise.
void read_rest(FILE* f, const char* path, XBuffer<unsigned char>* bytes, size_t* size) {
  size_t capacity = 1 << 16;
  const long long left = bytes_left(f);
  if (left >= 0) capacity = static_cast<size_t>(left) + 1;  // + 1 sees the end at once
  if (!bytes->allocate(capacity)) FatalError(1, "Unable to allocate memory to read \"%s\"", path);
  size_t have = 0;
  for (;;) {
    have += std::fread(bytes->get() + have, 1, capacity - have, f);
    // A short count means end of file or an error, told apart after the loop. With 100 bytes left
    // the capacity is 101, so the first read ends the loop without a resize.
    if (have < capacity) break;
    if (!bytes->resize(2 * capacity)) FatalError(1, "Unable to allocate memory to read \"%s\"", path);
    capacity *= 2;
  }
  if (std::ferror(f)) FatalSystemError(1, system_error_number(), path, "Unable to read \"%s\"", path);
  *size = have;
}

[[noreturn]] void truncated(const char* path) {
  FatalError(1, "The statistics file \"%s\" is truncated", path);
}

void read_table(le::Reader& r, const char* path, int kind, text_stats_table* table) {
  stats_frags_header frags;
  if (!get_stats_frags_header(r, &frags)) truncated(path);
  table->num_frags = frags.num_frags;
  table->mem_for_frags = frags.mem_for_frags;
  // Checked before allocating, so a damaged count cannot ask for a huge array: 90 remaining bytes
  // admit at most 10 entries. Dividing avoids an overflowing product.
  if (table->num_frags > r.remaining() / ENTRY_HEAD) truncated(path);
  if (!table->entries.allocate(table->num_frags))
    FatalError(1, "Unable to allocate memory for the entries of \"%s\"", path);
  const char* what = kind == 0 ? "non-word" : "word";
  uint64_t used = 0;
  for (uint32_t i = 0; i < table->num_frags; i++) {
    const unsigned char* head = r.take(ENTRY_HEAD);
    if (!head) truncated(path);
    uint32_t len = head[8];
    if (len > MAX_TEXT_LEN)
      FatalError(1, "The statistics file \"%s\" is corrupt: a %s of %u bytes", path, what, len);
    if (!r.take(len)) truncated(path);
    used += len + 1;
    // The sum is 64-bit and so cannot wrap past the 32-bit limit; a 3-byte text adds 4.
    if (used > table->mem_for_frags)
      FatalError(1, "The statistics file \"%s\" is corrupt: the %ss exceed their %u bytes", path, what,
                 table->mem_for_frags);
    table->entries[i] = text_stats_entry{le::get_u32(head), le::get_u32(head + 4), head + 8};
  }
}

}  // namespace

void read_text_stats_stream(FILE* f, const char* path, text_stats* stats) {
  size_t size = 0;
  read_rest(f, path, &stats->bytes, &size);
  le::Reader r(stats->bytes.get(), size);
  if (!get_compression_stats_header(r, &stats->csh)) truncated(path);
  read_table(r, path, 0, &stats->tables[0]);
  read_table(r, path, 1, &stats->tables[1]);
}

void read_text_stats(const char* name, text_stats* stats) {
  char path[NAME_BUFFER_SIZE];
  make_name(name, TEXT_STATS_SUFFIX, path);
  FilePtr f(open_named_file(path, "rb", MAGIC_TEXT_STATS, MAGIC_FATAL));
  read_text_stats_stream(f.get(), path, stats);
}

}  // namespace qv
