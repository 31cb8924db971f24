/*
 * Decodes the front-coded stem dictionary one entry at a time, rebuilding each stem in place over
 * the one before it. The constructor takes the header, whose dict_size decides how many entries
 * next() delivers, and entries can only be read forward. Short input and impossible lengths end
 * the run with a fatal error.
 */
#include "src/invert/stem_dict.h"

#include <cerrno>
#include <cstring>

#include "lib/filestats.h"
#include "lib/le_io.h"
#include "lib/messages.h"

namespace qv {

namespace {

[[noreturn]] void read_failed(FILE* f, const char* path) {
  if (std::ferror(f)) FatalError(1, "fread: %s: \"%s\"", std::strerror(errno), path);
  FatalError(1, "fread: unexpected end of file in \"%s\"", path);
}

}  // namespace

void read_invf_dict_header(FILE* f, const char* path, invf_dict_header* header) {
  unsigned char bytes[INVF_DICT_HEADER_BYTES];
  if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) read_failed(f, path);
  le::Reader r(bytes, sizeof bytes);
  get_invf_dict_header(r, header);
}

StemDictReader::StemDictReader(FILE* f, const char* path) : f_(f), path_(path) {
  read_invf_dict_header(f_, path, &header_);
  // An entry takes at least 10 bytes, so 1000 stems need 10000 after the header. A negative result
  // of bytes_left skips the check.
  const uint64_t least = header_.dict_size * uint64_t{INVF_DICT_ENTRY_FIXED_BYTES};
  long long left = bytes_left(f_);
  if (left >= 0 && static_cast<unsigned long long>(left) < least) short_read();
}

bool StemDictReader::next() {
  if (read_ == header_.dict_size) return false;
  unsigned char lengths[2];
  if (std::fread(lengths, 1, 2, f_) != 2) short_read();
  const int prefix = lengths[0], suffix = lengths[1];
  // The length byte is 0 before the first entry, which must therefore have prefix 0.
  if (prefix > stem_[0]) corrupt("prefix longer than the previous stem");
  if (prefix + suffix > 255) corrupt("stem longer than 255 bytes");
  // The shared prefix is still in place: after "walked", prefix 4 and suffix "ing" overwrite from
  // stem_[5] and give "walking", length 7.
  if (suffix != 0 && std::fread(stem_ + 1 + prefix, 1, static_cast<size_t>(suffix), f_) !=
                         static_cast<size_t>(suffix))
    short_read();
  stem_[0] = static_cast<unsigned char>(prefix + suffix);
  if (!le::read_u32(f_, &fcnt_) || !le::read_u32(f_, &wcnt_)) short_read();
  read_++;
  return true;
}

void StemDictReader::short_read() const { read_failed(f_, path_.c_str()); }

void StemDictReader::corrupt(const char* what) const {
  FatalError(1, "Corrupt entry %u in \"%s\": %s", read_, path_.c_str(), what);
}

}  // namespace qv
