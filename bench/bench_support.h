// Shared by the benchmarks: where the real text lives.
#pragma once

#include <cstdio>
#include <string>

namespace qv_bench {

// The Python standard library's source directory, as the interpreter on
// the PATH reports it ("" when there is none).
inline std::string stdlib_dir() {
  std::string d;
  if (FILE* p = popen("python3 -c 'import sysconfig;print(sysconfig.get_paths()[\"stdlib\"])'", "r")) {
    char buf[1024] = {0};
    if (fgets(buf, sizeof buf, p)) d = buf;
    pclose(p);
  }
  while (!d.empty() && d.back() == '\n') d.pop_back();
  return d;
}

}  // namespace qv_bench
