#include "src/collection/files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"

namespace qv {

static char* basepath = nullptr;

void set_basepath(const char* dir) {
  if (basepath) {
    Xfree(basepath);
    basepath = nullptr;
  }
  if (!dir) return;
  if (*dir == '\0') dir = ".";
  const char* slash = std::strrchr(dir, '/');
  if (slash && slash[1] == '\0') {
    std::string with_dot = std::string(dir) + ".";
    basepath = Xstrdup(with_dot.c_str());
  } else {
    basepath = Xstrdup(dir);
  }
  // Without it every file would silently be named relative to ".".
  if (!basepath) FatalError(1, "Unable to allocate the base path \"%s\"", dir);
}

// Called by every user of the base path when it is unset.
static void basepath_from_environment() {
  if (basepath) return;
  std::fputs("Warning: Setting basepath from environment", stderr);
  set_basepath(std::getenv("QVDATA"));
}

const char* get_basepath() {
  basepath_from_environment();
  return basepath;
}

char* make_name(const char* name, const char* suffix, char* buffer) {
  static char static_buffer[NAME_BUFFER_SIZE];
  if (!buffer) buffer = static_buffer;
  basepath_from_environment();
  // Without any base path the file is named relative to the current
  // directory, as "./<name><suffix>".
  // A name that does not fit would silently name another file: refuse it.
  int n = std::snprintf(buffer, NAME_BUFFER_SIZE, "%s/%s%s", basepath ? basepath : ".", name,
                        suffix);
  if (n < 0 || n >= static_cast<int>(NAME_BUFFER_SIZE)) {
    buffer[0] = '\0';
    FatalError(1, "File name too long: \"%s/%s%s\"", basepath ? basepath : ".", name, suffix);
  }
  return buffer;
}

// Reports `text` about `name` as `err_mode` says; returns null.
static FILE* open_failure(const char* text, const char* name, int err_mode) {
  if (err_mode == MAGIC_FATAL) FatalError(1, text, name);
  if (err_mode == MAGIC_MESSAGE) Message(text, name);
  return nullptr;
}

// The same for a system call that failed with `error_number`: the reason
// follows the text, and the failure goes with the fatal error that ends
// the command.
static FILE* system_failure(int error_number, const char* text, const char* name, int err_mode) {
  if (err_mode == MAGIC_FATAL) FatalSystemError(1, error_number, name, text, name);
  if (err_mode == MAGIC_MESSAGE) SystemMessage(error_number, name, text, name);
  return nullptr;
}

FILE* open_named_file(const char* name, const char* mode, uint32_t magic_num, int err_mode) {
  FILE* f = open_stream(name, mode);
  if (!f) return system_failure(errno, "Unable to open \"%s\"", name, err_mode);
  if (magic_num == 0) return f;
  uint32_t found;
  const char* error = nullptr;
  if (!le::read_u32(f, &found)) error = "No magic number \"%s\"";
  else if ((found >> 16) != (magic_num >> 16)) error = "No QV magic number \"%s\"";
  else if (found != magic_num) error = "Wrong QV magic number \"%s\"";
  if (!error) return f;
  std::fclose(f);
  return open_failure(error, name, err_mode);
}

FILE* open_file(const char* name, const char* suffix, const char* mode, uint32_t magic_num,
                int err_mode) {
  char path[NAME_BUFFER_SIZE];
  make_name(name, suffix, path);
  return open_named_file(path, mode, magic_num, err_mode);
}

FILE* create_named_file(const char* name, const char* mode, uint32_t magic_num, int err_mode) {
  FILE* f = open_stream(name, mode);
  if (!f) return system_failure(errno, "Unable to open \"%s\"", name, err_mode);
  if (magic_num == 0) return f;
  if (!le::write_u32(f, magic_num)) {
    const int error_number = errno;
    std::fclose(f);
    return system_failure(error_number, "Couldn't write magic number \"%s\"", name, err_mode);
  }
  return f;
}

FILE* create_file(const char* name, const char* suffix, const char* mode, uint32_t magic_num,
                  int err_mode) {
  char path[NAME_BUFFER_SIZE];
  make_name(name, suffix, path);
  return create_named_file(path, mode, magic_num, err_mode);
}

bool close_written(FilePtr& f) {
  if (!f) return true;
  bool ok = std::ferror(f.get()) == 0;
  ok = std::fflush(f.get()) == 0 && ok;
  ok = std::fclose(f.release()) == 0 && ok;
  return ok;
}

int report_write_failure(const char* path) {
  SystemMessage(system_error_number(), path, "Couldn't write \"%s\"", path);
  return -1;
}

}  // namespace qv
