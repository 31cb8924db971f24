// The six indexing commands. Each takes a command-line style argument
// vector (argv[0] is the command's name), reads its options, and returns 0
// when it finishes; a fatal error throws qv::FatalExit.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qv {

int qv_passes_main(int argc, char** argv);
int qv_perf_hash_build_main(int argc, char** argv);
int qv_compression_dict_main(int argc, char** argv);
int qv_weights_build_main(int argc, char** argv);
int qv_invf_dict_main(int argc, char** argv);
int qvstat_main(int argc, char** argv);

// qvstat with its report written on `out` instead of standard output.
int qvstat_report(FILE* out, int argc, char** argv);

// Runs `command` (a command's main function, or a callable like one) with
// the argument vector `args` (args[0] is its name).
template <typename Command>
int run_with_args(Command command, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return command(static_cast<int>(args.size()), argv.data());
}

// The body of an executable's main(): runs the command and turns a fatal
// error into the exit status.
int run_as_executable(int (*command)(int, char**), int argc, char** argv);

// Prints a command's usage text (with `err` first, through Message, if not
// null) and throws FatalExit(1). Each "%s" of the text is filled with the
// full message prefix and each "%*s" with blanks of the prefix's length.
[[noreturn]] void command_usage(const char* err, const char* usage_text);

}  // namespace qv
