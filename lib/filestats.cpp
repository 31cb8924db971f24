#include "lib/filestats.h"

#include <cstring>

#include "lib/le_io.h"
#include "lib/xmalloc.h"

namespace qv {

File* Fopen(const char* name, const char* mode, uint32_t magic) {
  FILE* f = std::fopen(name, mode);
  if (!f) return nullptr;
  if (magic) {
    if (mode[0] == 'r') {
      uint32_t found;
      if (!le::read_u32(f, &found) || found != magic) {
        std::fclose(f);
        return nullptr;
      }
    } else if (mode[0] == 'w') {
      le::write_u32(f, magic);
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

}  // namespace qv
