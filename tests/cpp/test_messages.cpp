// Message formatting, prefixes and fatal errors.
#include <gtest/gtest.h>

#include "lib/messages.h"

using namespace qv;

namespace {

// Checks the text that Message, FatalError and RawFatal send to stderr, and the status and message
// in the FatalExit that the two fatal calls throw. Prefix and verbosity outlive a single test, so
// a test that changes them creates this guard first; its destructor puts both back, also when an
// assertion leaves the test early.
struct PrefixGuard {
  const char* saved = msg_prefix;
  int verbosity = getVerbosity();
  ~PrefixGuard() {
    msg_prefix = saved;
    setVerbosity(verbosity);
  }
};

// Takes a plain function pointer, so a lambda passed here can't capture anything.
std::string captured(void (*emit)()) {
  testing::internal::CaptureStderr();
  emit();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(Message, LineEndsAndPrefix) {
  PrefixGuard guard;
  setVerbosity(1);
  struct Case {
    const char* prefix;
    void (*emit)();
    const char* expected;
  } cases[] = {
      {"", [] { Message("abc"); }, "abc\n"},
      {"", [] { Message("abc\n"); }, "abc\n"},
      {"", [] { Message("a\nb"); }, "a\nb\n"},
      {"qv_passes", [] { Message("Documents       : %u", 12u); }, "qv_passes : Documents       : 12\n"},
      {"/usr/bin/qv_passes", [] { Message("x"); }, "qv_passes : x\n"},
      {"qv_passes", [] { Message("%s", ""); }, "qv_passes : \n"},
  };
  // Of a prefix with a path, just the part after the last slash is printed, and a line feed is
  // added unless the text already ends in one.
  for (const auto& c : cases) {
    msg_prefix = c.prefix;
    EXPECT_EQ(captured(c.emit), c.expected) << c.prefix;
  }
}

TEST(Message, SilentAtVerbosityZeroButFatalStillPrints) {
  PrefixGuard guard;
  msg_prefix = "cmd";
  setVerbosity(0);
  EXPECT_EQ(captured([] { Message("hidden"); }), "");
  testing::internal::CaptureStderr();
  try {
    FatalError(3, "broken %d", 7);
    FAIL() << "FatalError returned";
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.status, 3);
    // The exception's message has the prefix but not the final line feed that stderr gets.
    EXPECT_EQ(e.message, "cmd : broken 7");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cmd : broken 7\n");
}

TEST(Message, LongTextIsKeptWhole) {
  PrefixGuard guard;
  msg_prefix = "";
  std::string long_text(5000, 'x');
  testing::internal::CaptureStderr();
  Message("%s", long_text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), long_text + "\n");
}

TEST(RawFatal, PrintsExactlyAndThrowsStatusOne) {
  testing::internal::CaptureStderr();
  try {
    // No prefix is added here, and status 1 is implied rather than passed.
    RawFatal("Error: Cannot gamma encode %lu\n", 0ul);
    FAIL();
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.message, "Error: Cannot gamma encode 0");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Cannot gamma encode 0\n");
}
