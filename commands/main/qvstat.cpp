/*
 * Program entry: the statistics report goes to standard output.
 */
#include "commands/commands.h"

int main(int argc, char** argv) { return qv::run_as_executable(qv::qvstat_main, argc, argv); }
