/*
 * The two ends of a command's fatal exit: the usage printer throws FatalExit, and the wrapper run
 * from main() turns that, or a failed allocation, into an exit status.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/commands.h"
#include "lib/messages.h"

namespace qv {

int run_as_executable(int (*command)(int, char**), int argc, char** argv) {
  try {
    return command(argc, argv);
  } catch (const FatalExit& e) {
    return e.status;
  } catch (const std::bad_alloc&) {
    std::fputs("Out of memory\n", stderr);
    return 1;
  }
}

void command_usage(const char* err, const char* usage_text) {
  if (err) Message("%s", err);
  const char* prefix = msg_prefix ? msg_prefix : "";
  int width = static_cast<int>(std::strlen(prefix));
  // Fill the text by hand: "%s" is the prefix, "%*s" blanks of its width.
  std::string text;
  for (const char* p = usage_text; *p; p++) {
    if (p[0] == '%' && p[1] == 's') {
      text += prefix;
      p++;
    } else if (p[0] == '%' && p[1] == '*' && p[2] == 's') {
      text.append(width, ' ');
      p += 2;
    } else {
      // Any other '%', even a doubled one, is copied as it stands, since the text never goes
      // through printf.
      text += *p;
    }
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  throw FatalExit(1, err ? message_lead() + err : text);
}

}  // namespace qv
