// Little-endian fields of the collection files.
//
// Every integer and floating-point field of a collection file is stored
// little-endian. Write and read them through these helpers, never by
// casting a record onto bytes: the layouts are byte-exact and the readers
// must stay within the bytes they were given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qv::le {

// ---- fields in memory ------------------------------------------------------

inline void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_u64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_f32(unsigned char* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put_u32(p, bits);
}
inline void put_f64(unsigned char* p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  put_u64(p, bits);
}

inline uint16_t get_u16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get_u64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
inline float get_f32(const unsigned char* p) {
  uint32_t bits = get_u32(p);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}
inline double get_f64(const unsigned char* p) {
  uint64_t bits = get_u64(p);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// ---- building a record, then writing it -------------------------------------

// Appends fields to a byte vector; write() puts the whole record at once.
class Writer {
 public:
  Writer& u8(uint8_t v) { bytes_.push_back(v); return *this; }
  Writer& u16(uint16_t v) { unsigned char b[2]; put_u16(b, v); return append(b, 2); }
  Writer& u32(uint32_t v) { unsigned char b[4]; put_u32(b, v); return append(b, 4); }
  Writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer& u64(uint64_t v) { unsigned char b[8]; put_u64(b, v); return append(b, 8); }
  Writer& f32(float v) { unsigned char b[4]; put_f32(b, v); return append(b, 4); }
  Writer& f64(double v) { unsigned char b[8]; put_f64(b, v); return append(b, 8); }
  Writer& raw(const void* p, size_t n) { return append(static_cast<const unsigned char*>(p), n); }
  Writer& zeros(size_t n) { bytes_.resize(bytes_.size() + n, 0); return *this; }

  const std::vector<unsigned char>& bytes() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  void clear() { bytes_.clear(); }
  // True when every byte reached the stream.
  bool write(FILE* f) const {
    return bytes_.empty() || std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
  }

 private:
  Writer& append(const unsigned char* p, size_t n) {
    bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  std::vector<unsigned char> bytes_;
};

// ---- reading fields with bounds ----------------------------------------------

// Takes fields from a byte range. A read past the end yields zeros and
// clears ok(): check ok() once after reading a record.
class Reader {
 public:
  Reader(const unsigned char* p, size_t n) : p_(p), end_(p + n) {}
  explicit Reader(const std::vector<unsigned char>& v) : Reader(v.data(), v.size()) {}
  // The bytes must outlive the reader: a temporary vector would dangle.
  explicit Reader(std::vector<unsigned char>&&) = delete;

  uint8_t u8() { auto q = take(1); return q ? q[0] : 0; }
  uint16_t u16() { auto q = take(2); return q ? get_u16(q) : 0; }
  uint32_t u32() { auto q = take(4); return q ? get_u32(q) : 0; }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64() { auto q = take(8); return q ? get_u64(q) : 0; }
  float f32() { auto q = take(4); return q ? get_f32(q) : 0.0f; }
  double f64() { auto q = take(8); return q ? get_f64(q) : 0.0; }
  // Copies n bytes into dst (zeros when they are not there).
  void raw(void* dst, size_t n) {
    auto q = take(n);
    if (q) std::memcpy(dst, q, n);
    else std::memset(dst, 0, n);
  }
  // A pointer to the next n bytes, or null (and !ok()) when fewer remain.
  const unsigned char* take(size_t n) {
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
      ok_ = false;
      return nullptr;
    }
    const unsigned char* q = p_;
    p_ += n;
    return q;
  }
  void skip(size_t n) { take(n); }

  bool ok() const { return ok_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  const unsigned char* pos() const { return p_; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  bool ok_ = true;
};

// ---- single fields on a stream -----------------------------------------------

inline bool write_u32(FILE* f, uint32_t v) {
  unsigned char b[4];
  put_u32(b, v);
  return std::fwrite(b, 1, 4, f) == 4;
}
inline bool write_u64(FILE* f, uint64_t v) {
  unsigned char b[8];
  put_u64(b, v);
  return std::fwrite(b, 1, 8, f) == 8;
}
inline bool write_f64(FILE* f, double v) {
  unsigned char b[8];
  put_f64(b, v);
  return std::fwrite(b, 1, 8, f) == 8;
}
inline bool write_f32(FILE* f, float v) {
  unsigned char b[4];
  put_f32(b, v);
  return std::fwrite(b, 1, 4, f) == 4;
}
inline bool read_u32(FILE* f, uint32_t* v) {
  unsigned char b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  *v = get_u32(b);
  return true;
}
inline bool read_u64(FILE* f, uint64_t* v) {
  unsigned char b[8];
  if (std::fread(b, 1, 8, f) != 8) return false;
  *v = get_u64(b);
  return true;
}
inline bool read_f64(FILE* f, double* v) {
  unsigned char b[8];
  if (std::fread(b, 1, 8, f) != 8) return false;
  *v = get_f64(b);
  return true;
}
inline bool read_f32(FILE* f, float* v) {
  unsigned char b[4];
  if (std::fread(b, 1, 4, f) != 4) return false;
  *v = get_f32(b);
  return true;
}
// Reads exactly n bytes of a record into a buffer for a Reader.
inline bool read_record(FILE* f, size_t n, std::vector<unsigned char>* out) {
  out->resize(n);
  return n == 0 || std::fread(out->data(), 1, n, f) == n;
}

}  // namespace qv::le
