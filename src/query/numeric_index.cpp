#include "src/collection/collection_files.h"
#include "src/query/numeric_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include "lib/xmalloc.h"
#include "src/collection/publication.h"
#include "src/collection/files.h"

namespace qv {

namespace {

constexpr unsigned char VALUE_SEPARATOR = ';';
constexpr unsigned char DOCUMENT_SEPARATOR = 0x02;

inline bool is_separator(unsigned char c) {
  return c == VALUE_SEPARATOR || c == DOCUMENT_SEPARATOR;
}

// The white space that the standard string-to-integer conversion skips.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <typename T>
XBuffer<T> allocate_or_throw(size_t count) {
  XBuffer<T> buffer;
  if (!buffer.allocate(count)) throw std::bad_alloc();
  return buffer;
}

// An array from Xmalloc that is handed to the caller on success.
struct XFreer {
  void operator()(int32_t* p) const { Xfree(p); }
};
using IntArray = std::unique_ptr<int32_t[], XFreer>;

IntArray allocate_ints(size_t count) {
  IntArray array(static_cast<int32_t*>(Xmalloc(count ? count * sizeof(int32_t) : 1)));
  if (!array) throw std::bad_alloc();
  return array;
}

// The whole file in one buffer; false (with the message) when it cannot be
// opened or read. A directory counts as a file that cannot be opened.
bool read_whole_file(const char* path, XBuffer<unsigned char>& data, size_t& length,
                     std::string* error) {
  FilePtr f(std::fopen(path, "rb"));
  struct stat st;
  if (!f || ::fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
    *error = setError("Couldn't open file %s", path);
    return false;
  }
  // The size is only a first guess: pipes have none, and a file may grow
  // while it is read.
  size_t capacity = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 65536;
  data = allocate_or_throw<unsigned char>(capacity);
  length = 0;
  for (;;) {
    length += std::fread(data.get() + length, 1, capacity - length, f.get());
    if (length < capacity) break;
    capacity *= 2;
    if (!data.resize(capacity)) throw std::bad_alloc();
  }
  if (std::ferror(f.get())) {
    *error = setError("Couldn't read file %s", path);
    return false;
  }
  return true;
}

size_t count_entries(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  size_t separators = 0;
  for (size_t i = 0; i < n; i++) separators += is_separator(p[i]);
  return separators + (is_separator(p[n - 1]) ? 0 : 1);
}

// The value of the entry at p (up to end): blanks, a sign, digits. False
// when the number does not fit in 32 bits; `digits` then spans its digits.
bool entry_value(const unsigned char* p, const unsigned char* end, int32_t& value,
                 const unsigned char*& digits_start, const unsigned char*& digits_end) {
  while (p < end && is_space(*p)) p++;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  constexpr uint64_t kLimit = uint64_t{1} << 31;  // the magnitude of INT32_MIN
  uint64_t magnitude = 0;
  digits_start = p;
  for (; p < end && *p >= '0' && *p <= '9'; p++) {
    // Past the limit the value is out of range whatever follows; stop
    // growing so that no digit run can wrap the accumulator.
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (*p - '0');
  }
  digits_end = p;
  if (magnitude > (negative ? kLimit : kLimit - 1)) return false;
  value = static_cast<int32_t>(negative ? -static_cast<int64_t>(magnitude)
                                        : static_cast<int64_t>(magnitude));
  return true;
}

std::string out_of_range(const char* path, size_t entry, const unsigned char* digits,
                         const unsigned char* digits_end) {
  constexpr int kShown = 24;
  int length = static_cast<int>(std::min<ptrdiff_t>(digits_end - digits, kShown));
  return setError("Entry %zu of file %s holds %.*s%s, which is outside the signed 32-bit range",
                  entry, path, length, reinterpret_cast<const char*>(digits),
                  digits_end - digits > kShown ? "..." : "");
}

}  // namespace

int compare_pos(const void* a, const void* b) {
  int32_t va = static_cast<const posval*>(a)->val;
  int32_t vb = static_cast<const posval*>(b)->val;
  return (va > vb) - (va < vb);
}

std::string setError(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  std::string message;
  if (needed < 0) {
    message = fmt;
  } else if (static_cast<size_t>(needed) < sizeof buffer) {
    message.assign(buffer, static_cast<size_t>(needed));
  } else {
    // Long paths are kept whole rather than cut at the buffer's end.
    message.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(message.data(), message.size(), fmt, again);
    message.resize(static_cast<size_t>(needed));
  }
  va_end(again);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

int32_t* readIntArray(const char* sourcefile, size_t* num, int32_t** index, std::string* error) {
  XBuffer<unsigned char> data;
  size_t length = 0;
  if (!read_whole_file(sourcefile, data, length, error)) return nullptr;
  const unsigned char* const start = data.get();
  const unsigned char* const end = start + length;

  size_t entries = count_entries(start, length);
  // Document numbers, and the numeric index's counts from 1, are 32-bit.
  if (entries > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    *error = setError("File %s holds more than %d entries", sourcefile,
                      std::numeric_limits<int32_t>::max());
    return nullptr;
  }
  IntArray values = allocate_ints(entries);
  IntArray documents;
  if (index) documents = allocate_ints(entries);

  const unsigned char* p = start;
  int32_t document = 0;
  for (size_t i = 0; i < entries; i++) {
    const unsigned char* digits;
    const unsigned char* digits_end;
    if (!entry_value(p, end, values[i], digits, digits_end)) {
      *error = out_of_range(sourcefile, i + 1, digits, digits_end);
      return nullptr;
    }
    if (index) documents[i] = document;
    p = digits_end;
    while (p < end && !is_separator(*p)) p++;
    if (p < end && *p++ == DOCUMENT_SEPARATOR) document++;
  }
  *num = entries;
  if (index) *index = documents.release();
  return values.release();
}

int writeIntArray(const char* destfile, const int32_t* numbers, size_t num, std::string* error) {
  FilePtr f(std::fopen(destfile, "wb"));
  if (!f) {
    *error = setError("Couldn't write file %s", destfile);
    return 0;
  }
  // Formatted a block at a time: one value takes at most 12 bytes.
  char block[65536];
  size_t used = 0;
  bool ok = true;
  for (size_t i = 0; i < num && ok; i++) {
    if (used > sizeof block - 16) {
      ok = std::fwrite(block, 1, used, f.get()) == used;
      used = 0;
    }
    char* at = std::to_chars(block + used, block + sizeof block - 1, numbers[i]).ptr;
    used = static_cast<size_t>(at - block);
    block[used++] = static_cast<char>(DOCUMENT_SEPARATOR);
  }
  if (ok && used) ok = std::fwrite(block, 1, used, f.get()) == used;
  if (!close_written(f) || !ok) {
    *error = setError("Couldn't write file %s", destfile);
    return 0;
  }
  return 1;
}

bool makeNumIndex(const char* source, const char* dir, const char* name, std::string* error) {
  struct stat st;
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = setError("Couldn't write file %s", collection_file_path(dir, name, NUMIDX_SUFFIX).c_str());
    return false;
  }
  StagingArea area(dir, name, false);
  size_t num = 0;
  int32_t* positions_raw = nullptr;
  int32_t* numbers_raw = readIntArray(source, &num, &positions_raw, error);
  if (!numbers_raw) return false;
  IntArray numbers(numbers_raw);
  IntArray positions(positions_raw);

  XBuffer<posval> records = allocate_or_throw<posval>(num);
  for (size_t i = 0; i < num; i++) records[i] = posval{positions[i], numbers[i]};
  std::sort(records.get(), records.get() + num,
            [](const posval& a, const posval& b) { return compare_pos(&a, &b) < 0; });
  for (size_t i = 0; i < num; i++) {
    numbers[i] = records[i].val;
    positions[i] = records[i].pos + 1;
  }
  records.release();

  const char* staging = area.path().c_str();
  if (!writeIntArray(collection_file_path(staging, name, NUMIDX_SUFFIX).c_str(), numbers.get(), num, error) ||
      !writeIntArray(collection_file_path(staging, name, NUMIDX2_SUFFIX).c_str(), positions.get(), num, error))
    return false;
  area.publish();
  return true;
}

}  // namespace qv
