// Length-prefixed string helpers that are not on a hot path.
#include "lib/local_strings.h"

namespace qv {

unsigned char* str255_set(unsigned char* dest, std::string_view text) {
  size_t n = text.size() < 255 ? text.size() : 255;
  dest[0] = static_cast<unsigned char>(n);
  std::memcpy(dest + 1, text.data(), n);
  return dest;
}

std::string str255_make(std::string_view text) {
  size_t n = text.size() < 255 ? text.size() : 255;
  std::string s(1, static_cast<char>(n));
  s.append(text.data(), n);
  return s;
}

}  // namespace qv
