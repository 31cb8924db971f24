// Helpers shared by the C++ tests: scratch directories, whole files,
// running a command with a captured standard error, allocation faults,
// little-endian fields of hand-built files, and real text to index.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/le_io.h"
#include "lib/messages.h"
#include "lib/xmalloc.h"
#include "src/collection/word_rule.h"

namespace qv_test {

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

// Every file of a directory, by name, with its bytes.
inline std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    files[e.path().filename().string()] = read_file(e.path().string());
  return files;
}

struct CommandResult {
  int status = 0;
  std::string message;  // the FatalExit line, if any
  std::string err;      // everything printed on standard error
};

// Runs `command` with the argument vector `args` (args[0] is its name).
inline CommandResult run_command(int (*command)(int, char**), std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  CommandResult result;
  testing::internal::CaptureStderr();
  try {
    result.status = command(static_cast<int>(args.size()), argv.data());
  } catch (const qv::FatalExit& e) {
    result.status = e.status;
    result.message = e.message;
  }
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

// Counts the allocation hooks' calls, keeps the blocks that are live and
// fails the call numbered `fail_at` (from 0).
struct AllocationWatch {
  static inline size_t calls = 0;
  static inline long fail_at = -1;
  static inline std::set<void*>* live = nullptr;

  AllocationWatch() {
    calls = 0;
    fail_at = -1;
    live = new std::set<void*>;
    qv::Xmalloc = [](size_t n) -> void* {
      if (static_cast<long>(calls++) == fail_at) return nullptr;
      void* p = std::malloc(n);
      live->insert(p);
      return p;
    };
    qv::Xrealloc = [](void* p, size_t n) -> void* {
      if (static_cast<long>(calls++) == fail_at) return nullptr;
      void* q = std::realloc(p, n);
      if (q) {
        live->erase(p);
        live->insert(q);
      }
      return q;
    };
    qv::Xfree = [](void* p) {
      live->erase(p);
      std::free(p);
    };
  }
  ~AllocationWatch() {
    qv::reset_allocation_hooks();
    delete live;
    live = nullptr;
  }
};

// Fails the k-th allocation through the hooks (k from 0), counting calls.
struct FailingAllocations {
  static inline int fail_at = -1;
  static inline int calls = 0;
  static void* malloc_hook(size_t n) { return calls++ == fail_at ? nullptr : std::malloc(n); }
  static void* realloc_hook(void* p, size_t n) {
    return calls++ == fail_at ? nullptr : std::realloc(p, n);
  }
  explicit FailingAllocations(int k) {
    fail_at = k;
    calls = 0;
    qv::Xmalloc = malloc_hook;
    qv::Xrealloc = realloc_hook;
  }
  ~FailingAllocations() { qv::reset_allocation_hooks(); }
  bool reached() const { return calls > fail_at; }
};

// A byte string as the unsigned bytes the readers take.
inline const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Little-endian 32-bit fields of files built or taken apart by hand.
inline std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  qv::le::put_u32(reinterpret_cast<unsigned char*>(s.data()), v);
  return s;
}
inline void put32(std::string& s, uint32_t v) { s += u32le(v); }
inline uint32_t get32(const std::string& s, size_t at) {
  (void)s.at(at + 3);  // a field cut short throws rather than reading past the end
  return qv::le::get_u32(bytes(s) + at);
}
inline void set32(std::string& s, size_t at, uint32_t v) {
  (void)s.at(at + 3);
  qv::le::put_u32(reinterpret_cast<unsigned char*>(s.data()) + at, v);
}

// The document offsets of a text index file, after its 36-byte header.
inline std::vector<uint32_t> text_index_offsets(const std::string& path) {
  std::string idx = read_file(path);
  std::vector<uint32_t> out;
  for (size_t at = 36; at + 4 <= idx.size(); at += 4) out.push_back(get32(idx, at));
  return out;
}

// Optimal total cost sum(freq * length) of a prefix code, by the textbook
// merging on a priority queue; independent of the tie-breaks of the array
// construction. One symbol alone still takes one bit.
inline uint64_t optimal_cost(const std::vector<uint32_t>& f) {
  std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> q;
  for (uint32_t x : f)
    if (x) q.push(x);
  if (q.size() == 1) return q.top();
  uint64_t cost = 0;
  while (q.size() > 1) {
    uint64_t a = q.top();
    q.pop();
    uint64_t b = q.top();
    q.pop();
    cost += a + b;
    q.push(a + b);
  }
  return cost;
}

// Real text, found from the source tree and the interpreter, never at a
// fixed place: the Python standard library's sources, as `python3` on the
// PATH reports them ($QV_PYTHON_STDLIB overrides; "" when neither holds
// os.py).
inline std::string python_stdlib_dir() {
  std::string dir;
  if (const char* env = std::getenv("QV_PYTHON_STDLIB")) {
    dir = env;
  } else if (FILE* p = popen("python3 -c 'import sysconfig;print(sysconfig.get_paths()[\"stdlib\"])' 2>/dev/null",
                             "r")) {
    char buf[1024] = {0};
    if (fgets(buf, sizeof buf, p)) dir = buf;
    pclose(p);
  }
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  std::error_code ec;
  return !dir.empty() && std::filesystem::exists(dir + "/os.py", ec) ? dir : "";
}

// The shared corpora: ../shared/corpora beside the repository (documents
// separated by 0x02); `sub` names a folder in it ("utf8"). Every test that
// reads the corpora finds them here.
inline std::filesystem::path corpora_dir(const char* sub = nullptr) {
  std::filesystem::path dir = std::filesystem::path(QV_SOURCE_DIR).parent_path() / "shared" / "corpora";
  return sub ? dir / sub : dir;
}

// The top-level modules of the standard library in name order, one document
// each, at most `limit` of them; none when the sources are not found.
inline std::vector<std::string> python_documents(size_t limit = std::numeric_limits<size_t>::max()) {
  std::string dir = python_stdlib_dir();
  std::vector<std::string> docs;
  if (dir.empty()) return docs;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".py") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i < files.size() && docs.size() < limit; i++) docs.push_back(read_file(files[i].string()));
  return docs;
}

// The documents of the corpora's .src files, split at 0x02 (a separator at
// the very end of a file makes no empty document); none when absent.
inline std::vector<std::string> corpus_documents() {
  std::vector<std::string> docs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(corpora_dir(), ec)) {
    if (e.path().extension() != ".src") continue;
    std::string all = read_file(e.path().string());
    size_t start = 0;
    for (size_t i = 0; i < all.size(); i++)
      if (all[i] == '\x02') {
        docs.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    if (start < all.size()) docs.push_back(all.substr(start));
  }
  return docs;
}

// A token of the text passes, as the build's word rule splits a document.
struct SplitToken {
  int token_class;
  std::string text;
};

inline std::vector<SplitToken> split_tokens(std::string_view doc) {
  std::vector<SplitToken> tokens;
  qv::split_document(reinterpret_cast<const unsigned char*>(doc.data()), doc.size(),
                     [&](int c, const unsigned char* t) { tokens.push_back({c, std::string(qv::str255_view(t))}); });
  return tokens;
}

// The stems of a document's words under the build's word rule.
inline std::vector<std::string> stem_words(std::string_view doc, int method) {
  std::vector<std::string> words;
  qv::for_each_stem_word(reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), method,
                         [&](unsigned char* w) { words.emplace_back(qv::str255_view(w)); });
  return words;
}

// A source text with every document followed by its 0x02.
inline std::string terminated_source(const std::vector<std::string>& docs) {
  std::string all;
  for (const auto& d : docs) all += d + '\x02';
  return all;
}

}  // namespace qv_test
