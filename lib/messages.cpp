/*
 * Formats message text, puts the command's name before it, and prints it on standard error or
 * throws it as FatalExit. Message, FatalError and the system-error variants go through format_line
 * and then emit_line, which consults the thread's scopes to decide whether to print and whether to
 * add the lead; RawFatal bypasses both. SystemMessage also stores the failure under a mutex, for
 * take_system_failure to move out once. The prefix and verbosity are process-wide, whereas the
 * scopes count per thread.
 */
#include "lib/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace qv {

const char* msg_prefix = "";

void set_msg_prefix(const char* prefix) {
  // Static, so that the pointer left in msg_prefix stays valid after the return; null is stored as
  // the empty text.
  static std::string owned;
  owned = prefix ? prefix : "";
  msg_prefix = owned.c_str();
}
static int verbose = 1;

void setVerbosity(int level) { verbose = level; }
int getVerbosity() { return verbose; }

std::string message_lead() {
  const char* prefix = msg_prefix ? msg_prefix : "";
  // "/usr/bin/tool" gives "tool : ", while a prefix that ends in '/' gives no lead at all.
  const char* slash = std::strrchr(prefix, '/');
  std::string lead = slash ? slash + 1 : prefix;
  if (!lead.empty()) lead += " : ";
  return lead;
}

// Formats into a growing buffer (long messages are kept whole) and makes
// sure the text ends with exactly the line end it had or one added.
static std::string format_line(const char* fmt, va_list args) {
  std::vector<char> buf(1024);
  va_list copy;
  // Each vsnprintf uses up its list, so both passes work on copies and `args` stays fresh for the
  // second.
  va_copy(copy, args);
  int n = std::vsnprintf(buf.data(), buf.size(), fmt, copy);
  va_end(copy);
  if (n < 0) n = 0;
  // The returned length excludes the terminating zero: 1024 characters already overflow the 1024
  // bytes and need a second pass with 1025.
  if (static_cast<size_t>(n) >= buf.size()) {
    buf.resize(n + 1);
    va_copy(copy, args);
    std::vsnprintf(buf.data(), buf.size(), fmt, copy);
    va_end(copy);
  }
  std::string text(buf.data(), n);
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}


// Prints `text` (which ends in a line end) after the lead, unless errors
// are quiet here; returns the line without its line end.
static std::string emit_line(const std::string& text, bool fatal) {
  if (QuietErrors::active()) return text.substr(0, text.size() - 1);
  std::string line = message_lead() + text;
  // UnprintedErrors holds back fatal lines only; the line is still returned with its lead, for the
  // exception to carry.
  if (!(fatal && UnprintedErrors::active())) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  line.pop_back();
  return line;
}

static std::string emit(const char* fmt, va_list args, bool fatal) {
  return emit_line(format_line(fmt, args), fatal);
}

void VMessage(const char* fmt, va_list args) {
  if (verbose == 0) return;
  emit(fmt, args, false);
}

void Message(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  VMessage(fmt, args);
  va_end(args);
}

void FatalError(int ExitCode, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string line = emit(fmt, args, true);
  va_end(args);
  throw FatalExit(ExitCode, std::move(line));
}

namespace {
// Kept across threads: a pass's worker thread may report the failure that
// the driver's thread then stops with.
std::mutex system_failure_mutex;
SystemFailure kept_failure;
bool failure_kept = false;
}  // namespace

void SystemMessage(int error_number, const std::string& filename, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = format_line(fmt, args);
  va_end(args);
  text.pop_back();
  {
    std::lock_guard<std::mutex> hold(system_failure_mutex);
    kept_failure = SystemFailure{error_number, filename, text};
    failure_kept = true;
  }
  // Tested only after the failure is kept, so that at verbosity 0 a later fatal error can still
  // pick it up.
  if (verbose == 0) return;
  emit_line(text + ": " + std::strerror(error_number) + "\n", false);
}

int system_error_number() { return errno != 0 ? errno : EIO; }

bool take_system_failure(SystemFailure* failure) {
  std::lock_guard<std::mutex> hold(system_failure_mutex);
  if (!failure_kept) return false;
  *failure = std::move(kept_failure);
  failure_kept = false;
  return true;
}

void forget_system_failure() {
  std::lock_guard<std::mutex> hold(system_failure_mutex);
  failure_kept = false;
}

void FatalSystemError(int ExitCode, int error_number, const std::string& filename, const char* fmt,
                      ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = format_line(fmt, args);
  va_end(args);
  text.pop_back();
  text.append(": ").append(std::strerror(error_number)).append("\n");
  throw FatalExit(ExitCode, emit_line(text, true), error_number, filename);
}

void RawFatal(const char* fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (!QuietErrors::active() && !UnprintedErrors::active()) {
    std::fputs(buf, stderr);
    std::fflush(stderr);
  }
  // The exception carries the text without its trailing line ends, cut to the 1023 characters that
  // fit in `buf`.
  std::string message = buf;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  throw FatalExit(1, std::move(message));
}

}  // namespace qv
