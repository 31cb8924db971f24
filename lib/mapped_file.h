// A whole file mapped read-only into memory, and zero-filled memory whose
// pages cost nothing until they are first written.
//
// Readers map the files of a published collection: a build replaces such a
// file by renaming a new one over it, never by writing into it, so a
// mapping keeps seeing the bytes it was opened with.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qv {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { close(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // False, with errno set, when the file cannot be opened or mapped. An
  // empty file maps to no bytes.
  bool open(const char* path) {
    close();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool mapped = map(fd);
    const int e = errno;
    ::close(fd);
    errno = e;
    return mapped;
  }
  // The same for a file already open for reading, which stays open (the
  // mapping does not need it).
  bool map(int fd) {
    close();
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (st.st_size == 0) return true;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<const unsigned char*>(p);
    size_ = static_cast<size_t>(st.st_size);
    return true;
  }
  void close() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }

  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// `bytes` of zeros, given by the system page by page as they are written.
class ZeroPages {
 public:
  ZeroPages() = default;
  ~ZeroPages() { release(); }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;

  // False when the address space cannot be had.
  bool allocate(size_t bytes) {
    release();
    if (bytes == 0) return true;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<unsigned char*>(p);
    size_ = bytes;
    return true;
  }
  void release() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  unsigned char* data() const { return data_; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace qv
