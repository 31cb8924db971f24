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
// ends with; `message` is the line as printed, without its line end. When a
// system call failed, `error_number` is its errno and `filename` the file
// it was about; otherwise 0 and empty.
class FatalExit : public std::exception {
 public:
  FatalExit(int status, std::string message, int error_number = 0, std::string filename = {})
      : status(status),
        message(std::move(message)),
        error_number(error_number),
        filename(std::move(filename)) {}
  const char* what() const noexcept override { return message.c_str(); }
  int status;
  std::string message;
  int error_number;
  std::string filename;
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

// A way of reporting that holds on this thread while any scope of it
// lives (scopes nest); `Kind` tells the ways apart.
template <typename Kind>
class ThreadScope {
 public:
  ThreadScope() { ++depth; }
  ~ThreadScope() { --depth; }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  static bool active() { return depth > 0; }

 private:
  static inline thread_local int depth = 0;
};

// Within this scope, on this thread, a fatal error throws its message
// without printing it and without the running command's prefix: for the
// readers of a finished collection, which are no command, may run on
// several threads at once and report through the caller instead.
class QuietErrors : public ThreadScope<QuietErrors> {};

void setVerbosity(int level);
int getVerbosity();

// One line on standard error: "<prefix> : <text>\n" (no " : " for an empty
// prefix). A line end is added unless the text already ends with one.
void Message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void VMessage(const char* fmt, va_list args);

// Prints like Message() whatever the verbosity, then throws FatalExit.
[[noreturn]] void FatalError(int ExitCode, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// FatalError for a system call that failed with `error_number` on the file
// `filename`: the line is the formatted text followed by ": " and the
// system's reason ("No space left on device"), and the FatalExit carries
// both. Pass errno as it was right after the failing call.
[[noreturn]] void FatalSystemError(int ExitCode, int error_number, const std::string& filename,
                                   const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// For code that reports a failed system call with a message and returns
// failure to a caller that then stops with a fatal error of its own (a
// pass's init or done): prints like Message() the formatted text followed
// by ": " and the system's reason, and keeps the failure (until the next
// one, or until taken), so that the fatal error can carry it.
void SystemMessage(int error_number, const std::string& filename, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// errno as the failed call left it; EIO when it left none (a stream's
// error flag found later, say).
int system_error_number();

// The failure SystemMessage() kept last, whatever thread reported it: the
// errno, the file and the text without the reason.
struct SystemFailure {
  int error_number = 0;
  std::string filename;
  std::string text;
};
// Moves the kept failure into *failure; false when none is kept.
bool take_system_failure(SystemFailure* failure);
// Forgets it (each command does at its start).
void forget_system_failure();

// Within this scope, on this thread, fatal errors are formed as always
// (prefix included) and thrown, but not printed: for a host that reports
// them itself and asked for silence (the binding at verbosity 0).
class UnprintedErrors : public ThreadScope<UnprintedErrors> {};

// The coding library's own fatal messages: the text goes to standard error
// exactly as formatted (no prefix, no added line end), then FatalExit(1).
[[noreturn]] void RawFatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text "<prefix> : " or "" that Message() would put before a line.
std::string message_lead();

}  // namespace qv
