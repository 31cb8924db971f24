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

// Bytes from the current position of `f` to the end of its file; -1 when
// that cannot be told (not a regular file, a pipe say).
long long bytes_left(FILE* f);

// ---- streams that write collection files -------------------------------------------

// std::fopen and fdopen for the library's own files. With the write-fault
// seam armed, a stream opened for writing counts each write that reaches
// the file (its buffer is made small, so that a file takes several) and its
// close, and the one numbered `fail_at` (from 0) fails as a full disk would.
// fileno() of such a stream still names the file. Disarmed, these are the
// standard calls.
FILE* open_stream(const char* path, const char* mode);
FILE* open_descriptor_stream(int fd, const char* mode);

// Arms the seam for the streams opened from now on; -1 only counts.
void arm_write_faults(long fail_at);
void disarm_write_faults();
// The writes and closes counted since the seam was armed.
long write_fault_points();

}  // namespace qv
