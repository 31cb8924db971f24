// Progress lines, fatal errors and the message prefix.
//
// Message() prints one line on standard error, prefixed by the running
// command's name and " : ", unless the verbosity is 0. FatalError() prints
// its line whatever the verbosity and then throws FatalExit: an executable's
// main() turns that into its exit status, the Python binding into
// qvindexer.Error. Nothing in the library ends the process.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>

namespace qv {

// Thrown by every fatal error. `status` is the exit status an executable
// ends with; `message` is the line as printed, without its line end.
class FatalExit : public std::exception {
 public:
  FatalExit(int status, std::string message)
      : status(status), message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  int status;
  std::string message;
};

// The running command's name (its argv[0]); the part after the last '/'
// is printed before each message. Starts as the empty text.
extern const char* msg_prefix;

// Sets msg_prefix to a copy of `prefix` that the library owns, so that it
// outlives the argument vector it came from (commands call this with
// argv[0]; the prefix stays after they return).
void set_msg_prefix(const char* prefix);

// Sets msg_prefix for as long as it lives, then puts the previous one back.
// `prefix` must outlive the scope (a literal, typically).
class PrefixScope {
 public:
  explicit PrefixScope(const char* prefix) : saved_(msg_prefix) { msg_prefix = prefix; }
  ~PrefixScope() { msg_prefix = saved_; }
  PrefixScope(const PrefixScope&) = delete;
  PrefixScope& operator=(const PrefixScope&) = delete;

 private:
  const char* saved_;
};

// Within this scope, on this thread, a fatal error throws its message
// without printing it and without the running command's prefix: for the
// readers of a finished collection, which are no command, may run on
// several threads at once and report through the caller instead.
class QuietErrors {
 public:
  QuietErrors() { ++depth; }
  ~QuietErrors() { --depth; }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;
  static bool active() { return depth > 0; }

 private:
  static thread_local int depth;
};

void setVerbosity(int level);
int getVerbosity();

// One line on standard error: "<prefix> : <text>\n" (no " : " for an empty
// prefix). A line end is added unless the text already ends with one.
void Message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void VMessage(const char* fmt, va_list args);

// Prints like Message() whatever the verbosity, then throws FatalExit.
[[noreturn]] void FatalError(int ExitCode, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The coding library's own fatal messages: the text goes to standard error
// exactly as formatted (no prefix, no added line end), then FatalExit(1).
[[noreturn]] void RawFatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text "<prefix> : " or "" that Message() would put before a line.
std::string message_lead();

}  // namespace qv
