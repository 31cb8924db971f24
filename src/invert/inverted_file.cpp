/*
 * Writes and reads the fixed header, loads the list index, fetches the bytes of single lists and
 * holds the parts of the list decoder that are not inlined. A reader loads the index first,
 * because two neighbouring offsets give the byte range for read_invf_list_bytes, whose result
 * InvfListReader then decodes. Header and index are taken from the stream's current position,
 * whereas list bytes are sought by absolute offset. Bad input ends in FatalError; only the header
 * writer reports failure through its result.
 */
#include "src/invert/inverted_file.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "lib/bitio_gen.h"
#include "lib/filestats.h"
#include "lib/le_io.h"
#include "lib/messages.h"

namespace qv {

namespace {

// Must be called right after the failed read, while errno still belongs to it.
[[noreturn]] void short_file(FILE* f, const char* path) {
  if (std::ferror(f)) FatalError(1, "Error reading \"%s\": %s", path, std::strerror(errno));
  FatalError(1, "\"%s\" is truncated", path);
}

}  // namespace

bool write_invf_file_header(FILE* f, const invf_file_header& h) {
  // The order must match read_invf_file_header: 3 + 16 + 1 words of 4 bytes make the 80 bytes.
  le::Writer w;
  w.u32(h.no_of_words).u32(h.no_of_ptrs).u32(h.skip_mode);
  for (uint32_t p : h.params) w.u32(p);
  w.u32(h.InvfLevel);
  return w.write(f);
}

void read_invf_file_header(FILE* f, const char* path, invf_file_header* h) {
  unsigned char bytes[INVF_FILE_HEADER_BYTES];
  if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) short_file(f, path);
  le::Reader r(bytes, sizeof bytes);
  h->no_of_words = r.u32();
  h->no_of_ptrs = r.u32();
  h->skip_mode = r.u32();
  for (uint32_t& p : h->params) p = r.u32();
  h->InvfLevel = r.u32();
  if (h->InvfLevel < 1 || h->InvfLevel > 3)
    FatalError(1, "\"%s\" has no inversion level 1 to 3 (found %u)", path, h->InvfLevel);
  if (h->skip_mode != 0)
    FatalError(1, "\"%s\" has skip mode %u, which this system does not read", path, h->skip_mode);
}

void read_invf_index(FILE* f, const char* path, uint32_t S, XBuffer<uint32_t>* offsets,
                     int64_t invf_bytes) {
  // Widened before adding, so with a 64-bit size_t the largest S does not wrap to 0 entries.
  const size_t entries = size_t{S} + 1;
  // Compared before allocating, so a wrong S is refused before it asks for memory. A negative
  // result skips the test, and the read below then catches a short file.
  const long long left = bytes_left(f);
  if (left >= 0 && static_cast<unsigned long long>(left) != 4ull * entries)
    FatalError(1, "\"%s\" holds %lld bytes of offsets, not the %llu of %u lists", path, left,
               4ull * entries, S);
  if (!offsets->allocate(entries)) FatalError(1, "No memory for the offsets of \"%s\"", path);
  XBuffer<unsigned char> bytes;
  if (!bytes.allocate(4 * entries)) FatalError(1, "No memory for the offsets of \"%s\"", path);
  if (std::fread(bytes.get(), 1, 4 * entries, f) != 4 * entries) short_file(f, path);
  // With S = 2 and offsets 84, 90, 97, list 0 is bytes 84 to 89, list 1 is 90 to 96, and the
  // inverted file must have 97 bytes.
  uint32_t previous = INVF_LISTS_OFFSET;
  for (size_t k = 0; k < entries; k++) {
    uint32_t at = le::get_u32(bytes.get() + 4 * k);
    if (k == 0 && at != INVF_LISTS_OFFSET)
      FatalError(1, "\"%s\" does not start its lists at byte %u", path, INVF_LISTS_OFFSET);
    if (at < previous)
      FatalError(1, "Offset %zu of \"%s\" is smaller than the one before", k, path);
    (*offsets)[k] = previous = at;
  }
  if (invf_bytes >= 0 && static_cast<int64_t>(previous) != invf_bytes)
    FatalError(1, "\"%s\" ends its lists at byte %u, but the inverted file has %lld bytes", path,
               previous, static_cast<long long>(invf_bytes));
}

uint32_t invf_list_param(uint32_t N, uint32_t f, const char* path) {
  // Tested before the casts to int below, which N above INT32_MAX would not survive.
  if (f == 0 || f > N || N > INT32_MAX)
    FatalError(1, "A list of %u documents among %u cannot be read from \"%s\"", f, N, path);
  return static_cast<uint32_t>(BIO_Bblock_Init(static_cast<int>(N), static_cast<int>(f)));
}

void read_invf_list_bytes(FILE* f, const char* path, uint32_t begin, uint32_t end,
                          XBuffer<unsigned char>* bytes) {
  if (end < begin) FatalError(1, "A list of \"%s\" ends before it begins", path);
  const size_t n = end - begin;
  if (bytes->size() != n && !bytes->allocate(n))
    FatalError(1, "No memory for a list of %zu bytes of \"%s\"", n, path);
  if (fseeko(f, static_cast<off_t>(begin), SEEK_SET) != 0) short_file(f, path);
  if (n != 0 && std::fread(bytes->get(), 1, n, f) != n) short_file(f, path);
}

namespace {

// The list's bblock parameter, once its level has been checked.
uint32_t list_param(uint32_t N, uint32_t f, uint32_t level, const char* path) {
  if (level < 1 || level > 3)
    FatalError(1, "Inversion level %u of \"%s\" is not 1 to 3", level, path);
  return invf_list_param(N, f, path);
}

}  // namespace

// Initialising bound_ runs list_param, so a bad level or f is fatal before any posting is decoded.
InvfListReader::InvfListReader(const unsigned char* list, size_t bytes, uint32_t N, uint32_t f,
                               uint32_t level, const char* path)
    : list_(list), bytes_(bytes), f_(f), bits_(list, bytes, ListEnd{path}), bound_(list_param(N, f, level, path)), N_(N), left_(f),
      counts_(level >= 2), path_(path) {}

void InvfListReader::resume(uint64_t bit_offset, uint32_t doc_before, uint32_t postings_left) {
  // doc_before must stay below N_: next() subtracts it from N_ to limit the following gap.
  if (bit_offset / 8 >= bytes_ || postings_left > f_ || postings_left == 0 || doc_before >= N_)
    corrupt("a resumption point outside the list");
  // Bit 29, for example, restarts the cursor at byte 3 and skips 5 bits.
  const size_t byte = static_cast<size_t>(bit_offset / 8);
  bits_ = MemBitCursor<ListEnd>(list_ + byte, bytes_ - byte, ListEnd{path_});
  bits_.skip_bits(static_cast<unsigned>(bit_offset % 8));
  doc_ = doc_before;
  left_ = postings_left;
}

void InvfListReader::ListEnd::at_end(const char*, int) const {
  FatalError(1, "Corrupt inverted list in \"%s\": %s", path, "codes past the end of the list");
}

void InvfListReader::check_end() {
  checked_end_ = true;
  // Up to 7 bits may remain as padding: codes ending at bit 29 leave 3 in a 4-byte list, but 11 in
  // a 5-byte one, which is refused.
  if (bits_.bits_left() >= 8) corrupt("bytes after the last posting");
}

void InvfListReader::corrupt(const char* what) const {
  FatalError(1, "Corrupt inverted list in \"%s\": %s", path_, what);
}

}  // namespace qv
