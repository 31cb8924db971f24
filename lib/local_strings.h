// Length-prefixed strings (str255) and their order.
//
// A str255 is one length byte n (0 to 255) followed by n bytes, with no
// terminator. Words, non-words and stems are held this way in the parsers'
// buffers, in the hash-table pools and, length byte included, in several
// collection files. `compare` is the lexical order of every dictionary:
// unsigned bytes, and a string sorts before each longer string it begins.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qv {

// Bytes a str255 occupies, its length byte included.
inline size_t str255_size(const unsigned char* s) { return size_t{s[0]} + 1; }

// Difference of the first differing pair of bytes (as unsigned values), or
// of the lengths when one string begins the other.
inline int compare(const unsigned char* s1, const unsigned char* s2) {
  int l1 = s1[0], l2 = s2[0];
  int common = l1 < l2 ? l1 : l2;
  for (int i = 1; i <= common; i++) {
    if (s1[i] != s2[i]) return int{s1[i]} - int{s2[i]};
  }
  return l1 - l2;
}

// Number of leading bytes the two strings share.
inline int prefixlen(const unsigned char* s1, const unsigned char* s2) {
  int common = s1[0] < s2[0] ? s1[0] : s2[0];
  int i = 0;
  while (i < common && s1[i + 1] == s2[i + 1]) i++;
  return i;
}

// Same length byte and same bytes.
inline bool str255_equal(const unsigned char* s1, const unsigned char* s2) {
  return s1[0] == s2[0] && std::memcmp(s1 + 1, s2 + 1, s1[0]) == 0;
}

// Writes `text` (at most 255 bytes are taken) as a str255 into `dest`,
// which must hold 256 bytes; returns `dest`.
unsigned char* str255_set(unsigned char* dest, std::string_view text);

// The bytes of a str255, without its length byte.
inline std::string_view str255_view(const unsigned char* s) {
  return {reinterpret_cast<const char*>(s + 1), s[0]};
}

// A str255 of `text` in a std::string (length byte first); for tests and
// for callers that hold a few strings outside the pools.
std::string str255_make(std::string_view text);

}  // namespace qv
