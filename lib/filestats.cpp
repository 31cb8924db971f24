#include "lib/filestats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lib/le_io.h"
#include "lib/xmalloc.h"

namespace qv {

namespace {

// Armed and disarmed between builds; counted by whichever thread of a build
// writes, so the count is atomic.
struct WriteFaults {
  bool armed = false;
  std::atomic<long> points{0};
  long fail_at = -1;
};
WriteFaults write_faults;

bool writes(const char* mode) { return std::strpbrk(mode, "wa+") != nullptr; }

// True for the write or close that is to fail.
bool fault_here() { return write_faults.points++ == write_faults.fail_at; }

intptr_t descriptor_of(void* cookie) { return reinterpret_cast<intptr_t>(cookie); }

ssize_t seam_read(void* cookie, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(static_cast<int>(descriptor_of(cookie)), buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// A cookie stream's write reports failure as 0 bytes, never -1: the C
// library takes a negative count as a huge one and goes on copying past
// the caller's buffer.
ssize_t seam_write(void* cookie, const char* buf, size_t n) {
  if (fault_here()) {
    errno = ENOSPC;
    return 0;
  }
  size_t done = 0;
  while (done < n) {
    ssize_t put = ::write(static_cast<int>(descriptor_of(cookie)), buf + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return static_cast<ssize_t>(done);
    done += static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(done);
}

int seam_seek(void* cookie, off64_t* pos, int whence) {
  off_t at = ::lseek(static_cast<int>(descriptor_of(cookie)), static_cast<off_t>(*pos), whence);
  if (at < 0) return -1;
  *pos = at;
  return 0;
}

int seam_close(void* cookie) {
  bool fail = fault_here();
  int result = ::close(static_cast<int>(descriptor_of(cookie)));
  if (fail) {
    errno = EIO;
    return -1;
  }
  return result;
}

// A counting stream over `fd`, which it owns once this succeeds (as fdopen).
FILE* counting_stream(int fd, const char* mode) {
  cookie_io_functions_t io{seam_read, seam_write, seam_seek, seam_close};
  FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
  if (!f) return nullptr;
  // fstat, ftruncate and positioned reads go to the file itself.
  f->_fileno = fd;
  std::setvbuf(f, nullptr, _IOFBF, 512);
  return f;
}

}  // namespace

FILE* open_stream(const char* path, const char* mode) {
  FILE* f = std::fopen(path, mode);
  if (!f || !write_faults.armed || !writes(mode)) return f;
  // The standard call settles creation, truncation and appending.
  int fd = ::dup(fileno(f));
  std::fclose(f);
  if (fd < 0) return nullptr;
  FILE* counted = counting_stream(fd, mode);
  if (!counted) ::close(fd);
  return counted;
}

FILE* open_descriptor_stream(int fd, const char* mode) {
  if (!write_faults.armed || !writes(mode)) return fdopen(fd, mode);
  return counting_stream(fd, mode);
}

void arm_write_faults(long fail_at) {
  write_faults.armed = true;
  write_faults.points = 0;
  write_faults.fail_at = fail_at;
}
void disarm_write_faults() {
  write_faults.armed = false;
  write_faults.points = 0;
  write_faults.fail_at = -1;
}
long write_fault_points() { return write_faults.points; }

File* Fopen(const char* name, const char* mode, uint32_t magic) {
  FILE* f = open_stream(name, mode);
  if (!f) return nullptr;
  if (magic) {
    if (mode[0] == 'r') {
      uint32_t found;
      if (!le::read_u32(f, &found) || found != magic) {
        std::fclose(f);
        return nullptr;
      }
    } else if (mode[0] == 'w' && !le::write_u32(f, magic)) {
      std::fclose(f);
      return nullptr;
    }
  }
  File* F = static_cast<File*>(Xmalloc(sizeof(File)));
  char* path = F ? Xstrdup(name) : nullptr;
  if (!path) {
    if (F) Xfree(F);
    std::fclose(f);
    return nullptr;
  }
  F->f = f;
  F->pathname = path;
  const char* slash = std::strrchr(path, '/');
  F->name = slash ? slash + 1 : path;
  F->Current = FileStats{0, 0, 0};
  F->Cumulative = FileStats{0, 0, 0};
  return F;
}

size_t Fread(void* ptr, size_t size, size_t nitems, File* F) {
  size_t n = std::fread(ptr, size, nitems, F->f);
  F->Current.NumReads += 1;
  F->Current.NumBytes += static_cast<uint32_t>(size * n);
  return n;
}

int Fseek(File* F, long offset, int whence) {
  F->Current.NumSeeks += 1;
  return std::fseek(F->f, offset, whence);
}

void Rewind(File* F) {
  F->Current.NumSeeks += 1;
  std::rewind(F->f);
}

void ZeroFileStats(File* F) {
  F->Cumulative.NumSeeks += F->Current.NumSeeks;
  F->Cumulative.NumReads += F->Current.NumReads;
  F->Cumulative.NumBytes += F->Current.NumBytes;
  F->Current = FileStats{0, 0, 0};
}

int Fclose(File* F) {
  if (!F) return 0;
  int result = std::fclose(F->f);
  Xfree(F->pathname);
  Xfree(F);
  return result;
}

long long bytes_left(FILE* f) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  off_t pos = ftello(f);
  if (pos < 0) return -1;
  return static_cast<long long>(st.st_size) - pos;
}

}  // namespace qv
