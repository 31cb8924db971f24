// What the fuzz targets share: a scratch directory, the tiny collection
// every target mutates (built once per process from base_source.txt), and
// the seed writer.
//
// Most targets take an input whose first byte picks one file of the built
// collection and whose rest replaces that file's bytes; the target then
// runs the reader or command that reads it, and puts the original back.
// Running with QV_FUZZ_WRITE_SEEDS=<dir> writes one seed per file (the
// selector byte and the file as built) into <dir> and ends the process.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/messages.h"
#include "pipeline/pipeline.h"
#include "src/collection/files.h"
#include "src/collection/word_rule.h"

namespace qv_fuzz {

inline constexpr const char* kName = "fz";

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const std::string& path, const void* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

// A directory of this process's own, on a memory file system where there is
// one, removed at exit.
inline std::string scratch_dir(const char* kind) {
  static std::vector<std::string>* made = nullptr;
  std::string root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string templ = root + "/qvfuzz-" + kind + "-XXXXXX";
  if (!mkdtemp(templ.data())) std::abort();
  if (!made) {
    made = new std::vector<std::string>;
    std::atexit([] {
      std::error_code ec;
      for (const auto& d : *made) std::filesystem::remove_all(d, ec);
    });
  }
  made->push_back(templ);
  return templ;
}

inline std::string base_source() {
  if (const char* env = std::getenv("QV_FUZZ_BASE")) return env;
  return QV_SOURCE_DIR "/tests/fuzz/base_source.txt";
}

inline std::string path_of(const std::string& dir, const char* suffix) {
  return dir + "/" + kName + suffix;
}

// Runs one command over the collection in the current base path; a fatal
// error there is the caller's to judge.
inline void run(int (*command)(int, char**), std::vector<std::string> args) {
  qv::run_with_args(command, std::move(args));
}

// The steps of a build, as the pipeline runs them, keeping every file.
inline void passes_first(const std::string& source) {
  run(qv::qv_passes_main, {"qv_passes", "-f", kName, "-2", "-m", "32", "-s", "3", "-t", "10", "-T1",
                           "-I1", source});
}
inline void perf_hash_build() { run(qv::qv_perf_hash_build_main, {"qv_perf_hash_build", "-f", kName}); }
inline void compression_dict() {
  run(qv::qv_compression_dict_main, {"qv_compression_dict", "-f", kName, "-S"});
}
inline void passes_second(const std::string& source) {
  run(qv::qv_passes_main,
      {"qv_passes", "-f", kName, "-2", "-c", "3", "-t", "10", "-T2", "-I2", source});
}
inline void weights_build() { run(qv::qv_weights_build_main, {"qv_weights_build", "-f", kName, "-b", "6"}); }
inline void invf_dict_build() { run(qv::qv_invf_dict_main, {"qv_invf_dict", "-f", kName, "-b", "4096"}); }

// A collection of the base source with every intermediate file kept.
inline std::string build_with_intermediates() {
  std::string dir = scratch_dir("stages");
  qv::setVerbosity(0);
  qv::setAllowedCharacters(qv::allowedchars_alphanumeric);
  qv::set_basepath(dir.c_str());
  try {
    passes_first(base_source());
    perf_hash_build();
    compression_dict();
    passes_second(base_source());
    weights_build();
    invf_dict_build();
  } catch (const qv::FatalExit& e) {
    std::fprintf(stderr, "fuzz set-up: the base build failed: %s\n", e.message.c_str());
    std::abort();
  }
  qv::set_basepath(nullptr);
  return dir;
}

// A finished collection of the base source, as makeindex leaves it.
inline std::string build_collection() {
  std::string dir = scratch_dir("collection");
  qv::setVerbosity(0);
  qv::setAllowedCharacters(qv::allowedchars_alphanumeric);
  try {
    qv::makeindex(base_source().c_str(), dir.c_str(), kName, 1);
  } catch (const qv::FatalExit& e) {
    std::fprintf(stderr, "fuzz set-up: the base build failed: %s\n", e.message.c_str());
    std::abort();
  }
  return dir;
}

// One file of a built collection that an input replaces for one run.
class Slot {
 public:
  Slot(const std::string& dir, const char* suffix)
      : suffix_(suffix), path_(path_of(dir, suffix)), original_(read_bytes(path_)) {}
  void replace(const uint8_t* data, size_t size) const { write_bytes(path_, data, size); }
  void restore() const { write_bytes(path_, original_.data(), original_.size()); }
  const std::string& original() const { return original_; }
  const char* suffix() const { return suffix_; }

 private:
  const char* suffix_;
  std::string path_;
  std::string original_;
};

// Writes the seeds of a selector-and-file target when asked to, then ends
// the process: seed i is byte i followed by slot i's file as built.
inline void maybe_write_seeds(const std::vector<Slot>& slots) {
  const char* out = std::getenv("QV_FUZZ_WRITE_SEEDS");
  if (!out) return;
  std::filesystem::create_directories(out);
  for (size_t i = 0; i < slots.size(); i++) {
    std::string seed(1, static_cast<char>(i));
    seed += slots[i].original();
    std::string name = std::string(out) + "/seed" + slots[i].suffix();
    write_bytes(name, seed.data(), seed.size());
  }
  std::exit(0);
}

// Writes one seed of a plain target when asked to (see maybe_write_seeds);
// the caller ends the process after its last one.
inline bool write_seed(const char* name, const std::string& bytes) {
  const char* out = std::getenv("QV_FUZZ_WRITE_SEEDS");
  if (!out) return false;
  std::filesystem::create_directories(out);
  std::string path = std::string(out) + "/" + name;
  write_bytes(path, bytes.data(), bytes.size());
  return true;
}

// Runs `body` over the input: slot data[0] % slots holds the rest of the
// input for the run, and is put back afterwards. A fatal error is the sound
// outcome for a damaged file; anything else must not escape.
template <typename Body>
inline void with_replaced(const std::vector<Slot>& slots, const uint8_t* data, size_t size,
                          Body body) {
  if (size == 0) return;
  const Slot& slot = slots[data[0] % slots.size()];
  slot.replace(data + 1, size - 1);
  try {
    body();
  } catch (const qv::FatalExit&) {
  }
  slot.restore();
}

}  // namespace qv_fuzz
