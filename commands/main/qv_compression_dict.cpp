/*
 * Program entry: a fatal error of the dictionary command becomes the exit status.
 */
#include "commands/commands.h"

int main(int argc, char** argv) { return qv::run_as_executable(qv::qv_compression_dict_main, argc, argv); }
