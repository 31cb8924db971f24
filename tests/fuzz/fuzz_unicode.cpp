// The Unicode library over arbitrary bytes: the word segments tile the
// input, carry the flags their bytes call for, and come out the same from
// any segment's start, for a segment taken alone and with either block
// classifier; the folding key of the
// first 255 bytes is what its definition over whole strings gives, fits
// its buffer and is well-formed; normalization forms are stable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/unicode.h"
#include "tests/fuzz/fuzz_support.h"

using namespace qv::unicode;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<WordSegment> segments_of(const unsigned char* begin, const unsigned char* end) {
  std::vector<WordSegment> out;
  WordSegmenter segs(begin, end);
  WordSegment s;
  while (segs.next(&s)) out.push_back(s);
  return out;
}

void check_segments(const unsigned char* data, size_t size) {
  const std::vector<WordSegment> all = segments_of(data, data + size);
  const unsigned char* at = data;
  for (const WordSegment& s : all) {
    check(s.begin == at && s.end > s.begin);
    bool letter_or_number = false, ill_formed = false, ascii = true;
    for (const unsigned char* p = s.begin; p < s.end;) {
      const Utf8Char c = decode_utf8(p, s.end);
      if (c.valid) letter_or_number = letter_or_number || is_letter_or_number(c.cp);
      ill_formed = ill_formed || !c.valid;
      ascii = ascii && *p < 0x80;
      p += c.len;
    }
    check(s.is_word == (letter_or_number && !ill_formed));
    check(s.ascii == ascii);
    // Alone, a segment is one segment.
    const std::vector<WordSegment> alone = segments_of(s.begin, s.end);
    check(alone.size() == 1 && alone[0].end == s.end && alone[0].is_word == s.is_word && alone[0].ascii == s.ascii);
    at = s.end;
  }
  check(at == data + size);
  // The SSE2 blocks give the same.
  const bool was = detail::use_avx2_blocks(false);
  const std::vector<WordSegment> sse2 = segments_of(data, data + size);
  detail::use_avx2_blocks(was);
  check(sse2.size() == all.size());
  for (size_t i = 0; i < sse2.size(); i++)
    check(sse2[i].end == all[i].end && sse2[i].is_word == all[i].is_word && sse2[i].ascii == all[i].ascii);
  // From the start of a segment in the middle, the same segments follow.
  if (all.size() > 2) {
    const size_t from = all.size() / 2;
    const std::vector<WordSegment> tail = segments_of(all[from].begin, data + size);
    check(tail.size() == all.size() - from);
    for (size_t i = 0; i < tail.size(); i++)
      check(tail[i].end == all[from + i].end && tail[i].is_word == all[from + i].is_word);
  }
}

void check_key(const unsigned char* data, size_t size) {
  static KeyFolder folder;
  // A buffer of exactly 255 bytes, so that AddressSanitizer sees a write past it.
  static unsigned char* key = new unsigned char[KeyFolder::kMaxKey];
  const unsigned n = folder.fold(data, size, key);
  check(n <= KeyFolder::kMaxKey);
  // The characters that end within the first 255 bytes, as fold takes them.
  size_t taken = 0;
  while (taken < size) {
    const unsigned len = decode_utf8(data + taken, data + size).len;
    if (taken + len > KeyFolder::kMaxKey) break;
    taken += len;
  }
  const std::u32string s = utf32_of(std::string(reinterpret_cast<const char*>(data), taken));
  std::string expected;
  for (char32_t c : nfkc(case_fold(nfkc(s)))) {
    unsigned char bytes[4];
    const unsigned m = encode_utf8(c, bytes);
    if (expected.size() + m > KeyFolder::kMaxKey) break;
    expected.append(reinterpret_cast<const char*>(bytes), m);
  }
  check(std::string(reinterpret_cast<const char*>(key), n) == expected);
  for (const unsigned char* p = key; p < key + n;) {
    const Utf8Char c = decode_utf8(p, key + n);
    check(c.valid);
    p += c.len;
  }
  // The four forms are stable and agree with each other.
  const std::u32string d = nfd(s), c = nfc(s), kd = nfkd(s), kc = nfkc(s);
  check(nfd(c) == d && nfc(d) == c && nfc(c) == c && nfd(d) == d);
  check(nfkd(kc) == kd && nfkc(kd) == kc && nfkc(kc) == kc && nfkd(c) == kd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (qv_fuzz::write_seed("english", "Don't panic: 3.14, foo_bar and e.g. a_1.5\r\n\tThe end...")) {
    qv_fuzz::write_seed("french", "L\xE2\x80\x99" "\xC3\xA9t\xC3\xA9 \xC3\xA0 Paris co\xC3\xBBte cher; l'\xC5\x93uvre.");
    qv_fuzz::write_seed("decomposed", "cafe\xCC\x81 STRA\xC3\x9F" "E \xEF\xAC\x81le \xE2\x84\xAB \xEF\xB7\xBA \xE1\xBE\x88");
    qv_fuzz::write_seed("ill-formed", "a\xE2\x82" "b\xC0\x80 \xED\xA0\x80\xF5\xFF\x80x\xF0\x9F\x98");
    qv_fuzz::write_seed("scripts", "\xE5\x8C\x97\xE4\xBA\xAC \xE3\x82\xAB\xE3\x82\xBF \xD7\x90\"\xD7\x91 "
                                   "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9 \xF0\x9F\x91\xA9\xE2\x80\x8D"
                                   "\xF0\x9F\x92\xBB \xE3\x80\x80\xE3\x80\x80 \xD9\xA3\xD9\xA4");
    std::string marks;
    for (int i = 0; i < 40; i++) marks += i % 3 ? "a\xC2\xB7" : "l\xE2\x80\x99";
    qv_fuzz::write_seed("marks", marks);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_segments(data, size);
  check_key(data, size);
  return 0;
}
