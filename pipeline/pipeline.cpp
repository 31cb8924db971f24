#include "pipeline/pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"
#include "lib/messages.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/collection/publication.h"
#include "src/collection/word_rule.h"
#include "src/driver/driver_hooks.h"
#include "src/invert/document_words.h"
#include "src/invert/positions_file.h"
#include "src/query/collection_index.h"

namespace qv {

namespace {

// "<dir>/<name><suffix>"
std::string collection_path(const char* dir, const char* name, const char* suffix) {
  std::string path(dir);
  path.append("/").append(name).append(suffix);
  return path;
}

// Removes the files of a build that its collection does not keep from the
// staging area, before the switch.
void remove_intermediate_files(const char* dir, const char* name) {
  for (const CollectionFile& file : collection_files())
    if (file.life == FileLife::intermediate) std::remove(collection_path(dir, name, file.suffix).c_str());
}

// One command of the pipeline: the line it prints (always with the sample
// name "alice") and its argument vector, in which "{N}" stands for the
// collection name, "{S}" for the source path, "{M}" for the stem method and
// "{J}" for the threads a step other than a driver run may use.
// `weight` is the step's share of a build's time, roughly: the two driver
// runs take nearly all of it.
struct Step {
  const char* shown;
  int (*command)(int, char**);
  std::vector<std::string> args;
  bool verbose_only;
  double weight;
};

std::vector<Step> pipeline_steps() {
  return {
      {"qv_passes -f alice -2 -m 32 -s <stem> -t 10 -T1 -I1\n", qv_passes_main,
       {"qv_passes", "-f", "{N}", "-2", "-m", "32", "-s", "{M}", "-t", "10", "-T1", "-I1", "{S}"},
       false, 45},
      {"qv_perf_hash_build -f alice\n", qv_perf_hash_build_main, {"qv_perf_hash_build", "-f", "{N}"}, false, 1},
      {"qv_compression_dict -f alice -S\n", qv_compression_dict_main, {"qv_compression_dict", "-f", "{N}", "-S"}, false, 1},
      {"qv_passes -f alice -2 -c 3 -t 10 -T2 -I2\n", qv_passes_main,
       {"qv_passes", "-f", "{N}", "-2", "-c", "3", "-t", "10", "-T2", "-I2", "{S}"}, false, 45},
      {"qv_weights_build -f alice -b 6\n", qv_weights_build_main, {"qv_weights_build", "-f", "{N}", "-b", "6", "{J}"}, false, 5},
      {"qv_invf_dict -f alice -b 4096\n", qv_invf_dict_main, {"qv_invf_dict", "-f", "{N}", "-b", "4096"}, false, 2},
      {"qvstat -f alice -E\n", qvstat_main, {"qvstat", "-f", "{N}", "-E"}, true, 1},
  };
}

// The step's argument vector with the real name, source and stem method;
// the driver runs are told how many threads they may use.
std::vector<std::string> step_arguments(const Step& step, const char* sourcefile, const char* name,
                                        int stem, unsigned threads) {
  std::vector<std::string> args;
  for (const std::string& arg : step.args) {
    if (arg == "{N}") {
      args.emplace_back(name);
    } else if (arg == "{S}") {
      args.emplace_back("-j");
      args.push_back(std::to_string(threads));
      args.emplace_back(sourcefile);
    } else if (arg == "{J}") {
      args.emplace_back("-j");
      args.push_back(std::to_string(threads));
    } else if (arg == "{M}") {
      args.emplace_back(1, stem ? '3' : '1');
    } else {
      args.push_back(arg);
    }
  }
  return args;
}

// Unsets the base path however the build ends.
struct BasePathScope {
  explicit BasePathScope(const char* dir) { set_basepath(dir); }
  ~BasePathScope() { set_basepath(nullptr); }
};

// Writes the `size` bytes at `data` to "<dir>/<name><suffix>"; false when
// the file cannot be created, fatal when it cannot be written.
bool write_collection_file(const char* dir, const char* name, const char* suffix, const void* data,
                           size_t size) {
  std::string path = collection_path(dir, name, suffix);
  FilePtr f(open_stream(path.c_str(), "wb"));
  if (!f) return false;
  bool written = std::fwrite(data, 1, size, f.get()) == size;
  if (!close_written(f) || !written)
    FatalSystemError(1, system_error_number(), path, "Couldn't write \"%s\"", path.c_str());
  return true;
}

void write_character_table(const char* dir, const char* name) {
  // A table that cannot be created is left to the first command that
  // cannot create its files either, which says why.
  write_collection_file(dir, name, CHARTAB_SUFFIX, getAllowedCharacters(), CHARTAB_BYTES);
}

// "<name>.wordrule" for a collection whose rule is not the Latin-1 one.
void write_word_rule(const char* dir, const char* name) {
  const std::string text = word_rule_text(getWordRule());
  if (text.empty()) return;
  if (!write_collection_file(dir, name, WORDRULE_SUFFIX, text.data(), text.size())) {
    const std::string path = collection_path(dir, name, WORDRULE_SUFFIX);
    FatalSystemError(1, errno, path, "Couldn't create \"%s\"", path.c_str());
  }
}

// Turns the steps' own progress into the share of the whole build done and
// hands it to the host. Each step owns the span [start, end) of that share;
// a driver run moves through its span as it reads the source.
class ProgressTracker {
 public:
  ProgressTracker(const BuildProgress* progress, const char* sourcefile) : progress_(progress) {
    struct stat st;
    if (progress_ && progress_->on_progress && stat(sourcefile, &st) == 0 && S_ISREG(st.st_mode))
      source_bytes_ = static_cast<double>(st.st_size);
  }

  bool active() const { return progress_ && progress_->on_progress; }

  void begin_step(double start, double end) {
    start_ = start;
    end_ = end;
  }
  void end_step() { report(end_); }

  // A DriverProgress hook: the bytes a driver run has read so far.
  static void on_read(void* context, unsigned long long bytes_received) {
    auto* self = static_cast<ProgressTracker*>(context);
    if (self->source_bytes_ <= 0) return;
    double part = std::min(1.0, static_cast<double>(bytes_received) / self->source_bytes_);
    self->report(self->start_ + (self->end_ - self->start_) * part);
  }

  void report(double done) {
    if (!active()) return;
    done_ = std::max(done_, std::min(done, 1.0));
    progress_->on_progress(progress_->context, done_);
  }

 private:
  const BuildProgress* progress_;
  double source_bytes_ = 0;  // 0 when unknown (not a regular file)
  double start_ = 0, end_ = 0, done_ = 0;
};

}  // namespace

unsigned default_build_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

void makeindex(const char* sourcefile, const char* dir, const char* name, int stem,
               const BuildProgress* progress, const StageSource& stage, unsigned threads,
               bool positions) {
  if (threads == 0) threads = default_build_threads();
  // The build's own failures (the lock, the staging area, the character
  // table) are no command's: no prefix left over from the last command.
  msg_prefix = "";
  StagingArea area(dir, name);
  std::string staged_source;
  if (stage) staged_source = stage(area.path());
  if (!staged_source.empty()) sourcefile = staged_source.c_str();
  struct stat st;
  if (::stat(sourcefile, &st) == 0 && !S_ISREG(st.st_mode))
    FatalError(1, "Cannot build from \"%s\": it is not a regular file, and a build reads its source twice",
               sourcefile);

  ProgressTracker tracker(progress, sourcefile);
  std::vector<Step> steps = pipeline_steps();
  std::vector<std::vector<std::string>> step_args(steps.size());
  std::vector<bool> runs(steps.size());
  double total_weight = 0;
  for (size_t i = 0; i < steps.size(); i++) {
    step_args[i] = step_arguments(steps[i], sourcefile, name, stem, threads);
    runs[i] = !(steps[i].verbose_only && getVerbosity() == 0);
    if (runs[i]) total_weight += steps[i].weight;
  }
  const char* staging = area.path().c_str();
  {
    BasePathScope base(staging);
    DriverProgress hooks;
    if (tracker.active()) hooks = {&tracker, ProgressTracker::on_read};
    DriverProgressScope hooks_in_place(hooks);
    write_character_table(staging, name);
    write_word_rule(staging, name);
    double weight_done = 0;
    for (size_t i = 0; i < steps.size(); i++) {
      if (!runs[i]) continue;
      double start = weight_done / total_weight;
      weight_done += steps[i].weight;
      tracker.begin_step(start, weight_done / total_weight);
      msg_prefix = "";
      Message("%s", steps[i].shown);
      run_with_args(steps[i].command, step_args[i]);
      tracker.end_step();
    }
  }
  // Queries' sidecars, from the finished lists and weights: documents'
  // lengths in index words, skips and score bounds.
  write_query_sidecars(staging, name);
  if (positions) {
    msg_prefix = "";  // its failures are no command's
    write_positions_file(staging, name, threads);
  }
  remove_intermediate_files(staging, name);
  // The last moment to stop: once the switch has begun, the build ends.
  tracker.report(1.0);
  msg_prefix = "";
  area.publish();
}

std::string collection_report(const char* dir, const char* name, bool exact) {
  // A report of nothing would be a page of zeros: a name without a
  // collection is an error of its own.
  bool found = false;
  for (const char* suffix : {TEXT_SUFFIX, INVF_SUFFIX, INVF_DICT_SUFFIX}) {
    struct stat st;
    found = found || ::stat(collection_path(dir, name, suffix).c_str(), &st) == 0;
  }
  if (!found) {
    QuietErrors quiet;  // the caller reports it
    FatalError(1, "There is no collection \"%s\" in \"%s\"", name, dir);
  }
  std::vector<std::string> args = {"qvstat", "-f", name};
  if (exact) args.emplace_back("-E");

  // The report is written into memory; the stream is closed (which makes
  // the text final) and its buffer freed however qvstat ends.
  struct MemoryStream {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = nullptr;
    ~MemoryStream() {
      if (f) std::fclose(f);
      std::free(text);
    }
  } stream;
  stream.f = open_memstream(&stream.text, &stream.size);
  if (!stream.f) FatalError(1, "Unable to open a stream for the report");
  {
    CollectionReadLock reading(dir, name);
    BasePathScope base(dir);
    run_with_args([&](int argc, char** argv) { return qvstat_report(stream.f, argc, argv); }, args);
  }
  std::fclose(stream.f);
  stream.f = nullptr;
  return std::string(stream.text ? stream.text : "", stream.size);
}

}  // namespace qv
