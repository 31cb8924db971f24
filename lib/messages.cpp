#include "lib/messages.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace qv {

const char* msg_prefix = "";

void set_msg_prefix(const char* prefix) {
  static std::string owned;
  owned = prefix ? prefix : "";
  msg_prefix = owned.c_str();
}
static int verbose = 1;

void setVerbosity(int level) { verbose = level; }
int getVerbosity() { return verbose; }

std::string message_lead() {
  const char* prefix = msg_prefix ? msg_prefix : "";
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
  va_copy(copy, args);
  int n = std::vsnprintf(buf.data(), buf.size(), fmt, copy);
  va_end(copy);
  if (n < 0) n = 0;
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

thread_local int QuietErrors::depth = 0;

static std::string emit(const char* fmt, va_list args) {
  if (QuietErrors::active()) {
    std::string line = format_line(fmt, args);
    line.pop_back();
    return line;
  }
  std::string line = message_lead() + format_line(fmt, args);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  line.pop_back();
  return line;
}

void VMessage(const char* fmt, va_list args) {
  if (verbose == 0) return;
  emit(fmt, args);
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
  std::string line = emit(fmt, args);
  va_end(args);
  throw FatalExit(ExitCode, std::move(line));
}

void RawFatal(const char* fmt, ...) {
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  if (!QuietErrors::active()) {
    std::fputs(buf, stderr);
    std::fflush(stderr);
  }
  std::string message = buf;
  while (!message.empty() && message.back() == '\n') message.pop_back();
  throw FatalExit(1, std::move(message));
}

}  // namespace qv
