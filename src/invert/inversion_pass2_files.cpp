// The pass "ivf.pass2": its failures, and the files it opens and creates
// (the temporary ones removed from the directory at once).
#include "src/invert/inversion_pass2_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/local_strings.h"

namespace qv::ivf_pass2 {

// Holds the one state object of the pass and the code that ends the run on failure, opens the
// first pass's files and creates the outputs and temporaries. The functions reach the state
// through `pass`, so it must hold a value before one of them runs. The opening and creating
// functions return false on failure and leave the streams opened so far in the state, while bad
// content or a failed write ends the run. `start_chunk_file` reads the stream that `open_inputs`
// stored, so it comes after it.
std::optional<IvfPass2> pass;

void ChangeMemInUse2(int64_t mem) {
  Counters& c = pass->c;
  // Releases come in as negative amounts. The cast takes them modulo 2^32, so adding to a 32-bit
  // counter subtracts: -4096 becomes 4294963200.
  c.MemInUse += static_cast<uint32_t>(mem);
  if (c.MemInUse > c.MaxMemInUse) c.MaxMemInUse = c.MemInUse;
}

// ---- failures ---------------------------------------------------------------------

[[noreturn, gnu::cold]] void documents_differ() {
  // `end_chunk` finds a mismatch only once the whole chunk is in, so the number then shows how far
  // the pass had got, not which document differs.
  FatalError(1,
             "Document %u does not match the counts of the first inversion pass (another "
             "source, level or character table?)",
             pass->c.callnum);
}

[[noreturn, gnu::cold]] void corrupt(const std::string& path, const char* what) {
  FatalError(1, "Corrupt \"%s\": %s", path.c_str(), what);
}

[[noreturn, gnu::cold]] void write_failed(const std::string& path) {
  FatalSystemError(1, system_error_number(), path, "Unable to write \"%s\"", path.c_str());
}

// ---- temporary files ----------------------------------------------------------------

namespace {

// Creates "<base>/<name><kind>.<pid>" (with a further number when that name
// is taken) for reading and writing, refusing to open anything that already
// exists there, and removes the name at once. On failure prints the two
// lines of a failed creation and returns null.
FILE* create_temporary(const char* name, const char* kind, std::string* path) {
  char buffer[NAME_BUFFER_SIZE];
  const long pid = static_cast<long>(getpid());
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    char suffix[96];
    // With kind ".x" and process 4711 the suffixes tried are ".x.4711", then ".x.4711.1" up to
    // ".x.4711.99".
    if (attempt == 0) std::snprintf(suffix, sizeof suffix, "%s.%ld", kind, pid);
    else std::snprintf(suffix, sizeof suffix, "%s.%ld.%d", kind, pid, attempt);
    make_name(name, suffix, buffer);
    fd = ::open(buffer, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another try; other errors, such as a missing directory, would
    // come back under the next name too.
    if (fd < 0 && errno != EEXIST) break;
  }
  *path = buffer;
  FILE* f = fd >= 0 ? open_descriptor_stream(fd, "w+b") : nullptr;
  if (!f) {
    // Closing and unlinking may overwrite errno, so it is kept for both messages and put back
    // before `perror` reads it.
    int saved = errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(buffer);
    }
    SystemMessage(saved, buffer, "Unable to create \"%s\"", buffer);
    errno = saved;
    std::perror(buffer);
    return nullptr;
  }
  ::unlink(buffer);
  // The nameless file lives until its stream is closed, so even a killed run leaves nothing
  // behind; `path` now serves messages only.
  return f;
}

}  // namespace

// Gives 0 for a null stream or a failed fstat as well as for an empty file, and does not count
// bytes still in the stream's buffer.
qv_ullong file_size(FILE* f) {
  struct stat st;
  if (!f || fstat(fileno(f), &st) != 0) return 0;
  return static_cast<qv_ullong>(st.st_size);
}

// ---- initialisation ---------------------------------------------------------------

bool open_inputs(const char* file_name) {
  IvfPass2& p = *pass;
  char buffer[NAME_BUFFER_SIZE];
  p.path.dict = make_name(file_name, INVF_DICT_SUFFIX, buffer);
  p.path.hash = make_name(file_name, INVF_DICT_HASH_SUFFIX, buffer);
  p.path.chunk = make_name(file_name, INVF_CHUNK_SUFFIX, buffer);
  p.path.trans = make_name(file_name, INVF_CHUNK_TRANS_SUFFIX, buffer);
  p.dict_file.reset(open_named_file(p.path.dict.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_SILENT));
  p.hash_file.reset(open_named_file(p.path.hash.c_str(), "rb", MAGIC_HASH, MAGIC_SILENT));
  p.chunk_file.reset(open_named_file(p.path.chunk.c_str(), "rb", MAGIC_CHUNK, MAGIC_SILENT));
  p.trans_file.reset(open_named_file(p.path.trans.c_str(), "rb", MAGIC_CHUNK_TRANS, MAGIC_SILENT));
  // All four are tried before this test, so false does not tell which one failed.
  return p.dict_file && p.hash_file && p.chunk_file && p.trans_file;
}

bool create_outputs(const char* file_name) {
  IvfPass2& p = *pass;
  char buffer[NAME_BUFFER_SIZE];
  p.path.invf = make_name(file_name, INVF_SUFFIX, buffer);
  p.path.idx = make_name(file_name, INVF_IDX_SUFFIX, buffer);
  p.path.paragraph = make_name(file_name, INVF_PARAGRAPH_SUFFIX, buffer);
  p.path.weight = make_name(file_name, WEIGHT_SUFFIX, buffer);
  const char* invf = p.path.invf.c_str();
  // The working file, then a reader and a writer for moving the lists down.
  p.invf.reset(create_named_file(invf, "wb+", MAGIC_INVF, MAGIC_MESSAGE));
  if (!p.invf) return false;
  // The magic number must leave the stream's buffer before the file is opened again by name below,
  // or those opens would find an empty file.
  if (std::fflush(p.invf.get()) != 0) {
    SystemMessage(system_error_number(), invf, "Couldn't write magic number \"%s\"", invf);
    return false;
  }
  p.invf_in.reset(open_named_file(invf, "rb", MAGIC_INVF, MAGIC_MESSAGE));
  if (!p.invf_in) return false;
  // Mode "r+b" writes without truncating; "wb" would wipe the file the other two streams share.
  p.invf_out.reset(open_named_file(invf, "r+b", MAGIC_INVF, MAGIC_MESSAGE));
  if (!p.invf_out) return false;
  p.invf_bits.start(p.invf.get(), p.path.invf);
  ChangeMemInUse2(2 * RANDOM_BLOCK_BYTES);
  p.idx.reset(create_named_file(p.path.idx.c_str(), "wb", MAGIC_INVF_IDX, MAGIC_MESSAGE));
  if (!p.idx) return false;
  if (InvfLevel == 3) {
    p.paragraph.reset(
        create_named_file(p.path.paragraph.c_str(), "wb", MAGIC_INVF_PARAGRAPH, MAGIC_MESSAGE));
    if (!p.paragraph) return false;
  }
  return true;
}

bool create_temporaries(const char* file_name) {
  IvfPass2& p = *pass;
  p.invf_state.reset(create_temporary(file_name, INVF_STATE_SUFFIX, &p.path.invf_state));
  if (!p.invf_state) return false;
  p.chunk_state.reset(create_temporary(file_name, CHUNK_STATE_SUFFIX, &p.path.chunk_state));
  if (!p.chunk_state) return false;
  p.chunks.reset(create_temporary(file_name, CHUNKS_SUFFIX, &p.path.chunks));
  if (!p.chunks) return false;
  p.chunk_state_bits.start(p.chunk_state.get(), p.path.chunk_state);
  ChangeMemInUse2(RANDOM_BLOCK_BYTES);
  if (!p.overlap_merges) return true;
  // The second pair gets the same names: the first is gone from the
  // directory already.
  std::string name;
  p.spare.chunk_state.reset(create_temporary(file_name, CHUNK_STATE_SUFFIX, &name));
  if (!p.spare.chunk_state) return false;
  p.spare.chunks.reset(create_temporary(file_name, CHUNKS_SUFFIX, &name));
  if (!p.spare.chunks) return false;
  // `start_merge` swaps streams and bit writers together, so each writer stays with the file it
  // was started on.
  p.spare.chunk_state_bits.start(p.spare.chunk_state.get(), p.path.chunk_state);
  ChangeMemInUse2(RANDOM_BLOCK_BYTES);
  return true;
}

// Reads the chunk file's head: the largest chunk, and the first chunk's
// document count.
void start_chunk_file() {
  IvfPass2& p = *pass;
  if (!le::read_u32(p.chunk_file.get(), &p.max_buffer_len)) corrupt(p.path.chunk, "no chunk size");
  // Regions are addressed by 32-bit bit offsets, and 2^32 bits are 536870912 bytes.
  if (p.max_buffer_len > MAX_CHUNK_BYTES)
    FatalError(1,
               "\"%s\" has chunks of %u bytes, more than the %u bytes whose bit offsets 32 bits "
               "can hold; run the first inversion pass with a smaller buffer (-m)",
               p.path.chunk.c_str(), p.max_buffer_len, MAX_CHUNK_BYTES);
  p.chunk_bits = InputBits(p.chunk_file.get(), TruncatedFile{p.path.chunk.c_str()});
  // Gamma codes start at 1, so counts are stored one higher: 6 means 5 documents, 1 means none.
  // The count is read one chunk ahead, which lets `end_chunk` recognise the last chunk by a 0
  // here.
  p.c.next_docs_left = gamma_decode(p.chunk_bits, nullptr) - 1;
}

}  // namespace qv::ivf_pass2
