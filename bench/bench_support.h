// Shared by the benchmarks: where the real text lives, found from the
// source tree and the interpreter, never at a fixed place.
#pragma once

#include <cstdio>
#include <filesystem>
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

// The shared corpora: ../shared/corpora beside the repository (documents
// separated by 0x02); `sub` names a folder in it ("utf8").
inline std::filesystem::path corpora_dir(const char* sub = nullptr) {
  std::filesystem::path dir = std::filesystem::path(QV_SOURCE_DIR).parent_path() / "shared" / "corpora";
  return sub ? dir / sub : dir;
}

}  // namespace qv_bench
