// A file stream that counts its reads, bytes and seeks.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qv {

struct FileStats {
  uint32_t NumSeeks;
  uint32_t NumReads;
  uint32_t NumBytes;
};

struct File {
  FILE* f;
  char* pathname;    // copy of the path it was opened with
  const char* name;  // into pathname, after its last '/'
  FileStats Current;
  FileStats Cumulative;
};

// Opens `name`; a non-zero `magic` is checked on reading (null on a
// mismatch, without a message) and written on writing.
File* Fopen(const char* name, const char* mode, uint32_t magic);
size_t Fread(void* ptr, size_t size, size_t nitems, File* F);
int Fseek(File* F, long offset, int whence);
void Rewind(File* F);
// Adds Current into Cumulative and zeroes Current.
void ZeroFileStats(File* F);
int Fclose(File* F);

}  // namespace qv
