// Replaceable allocation hooks.
//
// Every buffer and table of the system is allocated through these four
// pointers. They start as the standard functions; a host or a test may
// replace them (for instance to fail the k-th allocation) before a command
// runs. They return null on failure, and each caller reports it in its own
// words.
#pragma once

#include <cstddef>

namespace qv {

extern void* (*Xmalloc)(size_t size);
extern void* (*Xrealloc)(void* ptr, size_t size);
extern void (*Xfree)(void* ptr);
extern char* (*Xstrdup)(const char* text);

// Allocates strlen(text) + 1 bytes through Xmalloc and copies the text;
// null when the allocation fails.
char* my_strdup(const char* text);

// Puts the standard functions back.
void reset_allocation_hooks();

// Owns one block from Xmalloc and gives it back to Xfree.
template <typename T>
class XBuffer {
 public:
  XBuffer() = default;
  explicit XBuffer(size_t count) { allocate(count); }
  ~XBuffer() { release(); }
  XBuffer(const XBuffer&) = delete;
  XBuffer& operator=(const XBuffer&) = delete;
  XBuffer(XBuffer&& other) noexcept : ptr_(other.ptr_), count_(other.count_) {
    other.ptr_ = nullptr;
    other.count_ = 0;
  }
  XBuffer& operator=(XBuffer&& other) noexcept {
    if (this != &other) {
      release();
      ptr_ = other.ptr_;
      count_ = other.count_;
      other.ptr_ = nullptr;
      other.count_ = 0;
    }
    return *this;
  }

  // False when the allocation failed (the buffer is then empty).
  bool allocate(size_t count) {
    release();
    ptr_ = static_cast<T*>(Xmalloc(count ? count * sizeof(T) : 1));
    count_ = ptr_ ? count : 0;
    return ptr_ != nullptr;
  }
  // Grows or shrinks, keeping the contents; false (and unchanged) on failure.
  bool resize(size_t count) {
    void* p = Xrealloc(ptr_, count ? count * sizeof(T) : 1);
    if (!p) return false;
    ptr_ = static_cast<T*>(p);
    count_ = count;
    return true;
  }
  void release() {
    if (ptr_) Xfree(ptr_);
    ptr_ = nullptr;
    count_ = 0;
  }

  T* get() const { return ptr_; }
  size_t size() const { return count_; }
  T& operator[](size_t i) const { return ptr_[i]; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_ = nullptr;
  size_t count_ = 0;
};

}  // namespace qv
