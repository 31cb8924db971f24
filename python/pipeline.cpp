#include "python/pipeline.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "lib/messages.h"
#include "src/build.h"
#include "src/qv_files.h"
#include "src/words.h"

namespace qv {

namespace {

const char* const kCollectionSuffixes[] = {
    "invf",         "invf.dict",        "invf.idx",      "text.idx",   "trace",
    "invf.chunk",   "invf.dict.blocked", "text",         "text.idx.wgt", "weight",
    "invf.chunk.trans", "invf.dict.hash", "text.dict",   "text.stats", "weight.approx",
    "numidx",       "numidx2",
};

const char* const kIntermediateSuffixes[] = {
    "invf.idx", "text.stats", "text.idx",         "trace",
    "weight",   "invf.chunk", "invf.chunk.trans", "invf.dict.hash",
};

// "<dir>/<name>.<suffix>"
std::string collection_path(const char* dir, const char* name, const char* suffix) {
  std::string path(dir);
  path.append("/").append(name).append(".").append(suffix);
  return path;
}

void remove_suffixes(const char* dir, const char* name, const char* const* suffixes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    std::remove(collection_path(dir, name, suffixes[i]).c_str());
  }
}

// One command of the pipeline: the line it prints (always with the sample
// name "alice") and its argument vector, in which "{N}" stands for the
// collection name, "{S}" for the source path and "{M}" for the stem method.
struct Step {
  const char* shown;
  int (*command)(int, char**);  // null while the command is not built
  std::vector<std::string> args;
  bool verbose_only;
};

std::vector<Step> pipeline_steps() {
  return {
      {"qv_passes -f alice -2 -m 32 -s <stem> -t 10 -T1 -I1\n", qv_passes_main,
       {"qv_passes", "-f", "{N}", "-2", "-m", "32", "-s", "{M}", "-t", "10", "-T1", "-I1", "{S}"},
       false},
      {"qv_perf_hash_build -f alice\n", qv_perf_hash_build_main, {"qv_perf_hash_build", "-f", "{N}"}, false},
      {"qv_compression_dict -f alice -S\n", qv_compression_dict_main, {"qv_compression_dict", "-f", "{N}", "-S"}, false},
      {"qv_passes -f alice -2 -c 3 -t 10 -T2 -I2\n", qv_passes_main,
       {"qv_passes", "-f", "{N}", "-2", "-c", "3", "-t", "10", "-T2", "-I2", "{S}"}, false},
      {"qv_weights_build -f alice -b 6\n", qv_weights_build_main, {"qv_weights_build", "-f", "{N}", "-b", "6"}, false},
      {"qv_invf_dict -f alice -b 4096\n", qv_invf_dict_main, {"qv_invf_dict", "-f", "{N}", "-b", "4096"}, false},
      {"qvstat -f alice -E\n", qvstat_main, {"qvstat", "-f", "{N}", "-E"}, true},
  };
}

// Leaves out driver passes that this build does not have yet; false when
// nothing would be left for the step to do.
bool keep_available_passes(std::vector<std::string>& args) {
  struct Flag {
    const char* option;
    int position;
  } flags[] = {{"-T1", PASS_TEXT_1}, {"-T2", PASS_TEXT_2}, {"-I1", PASS_IVF_1}, {"-I2", PASS_IVF_2}};
  bool any = false;
  for (const auto& flag : flags) {
    for (auto it = args.begin(); it != args.end(); ++it) {
      if (*it != flag.option) continue;
      if (PassData[flag.position].process) any = true;
      else args.erase(it);
      break;
    }
  }
  return any;
}

// The step's argument vector with the real name, source and stem method;
// false when the step cannot run in this build yet.
bool step_arguments(const Step& step, const char* sourcefile, const char* name, int stem,
                    std::vector<std::string>& args) {
  if (!step.command) return false;
  args = step.args;
  for (std::string& arg : args) {
    if (arg == "{N}") arg = name;
    else if (arg == "{S}") arg = sourcefile;
    else if (arg == "{M}") arg.assign(1, stem ? '3' : '1');
  }
  return step.command != qv_passes_main || keep_available_passes(args);
}

int run_step(const Step& step, std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return step.command(static_cast<int>(args.size()), argv.data());
}

// Unsets the base path however the build ends.
struct BasePathScope {
  explicit BasePathScope(const char* dir) { set_basepath(dir); }
  ~BasePathScope() { set_basepath(nullptr); }
};

void write_character_table(const char* dir, const char* name) {
  std::string path = collection_path(dir, name, "chartab");
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) return;  // the first command that cannot create its files says why
  bool written = std::fwrite(getAllowedCharacters(), 1, 256, f.get()) == 256;
  if (!close_written(f) || !written) FatalError(1, "Couldn't write \"%s\"", path.c_str());
}

}  // namespace

void cleanup(const char* dir, const char* name) {
  remove_suffixes(dir, name, kCollectionSuffixes, std::size(kCollectionSuffixes));
}

void cleanup_unused(const char* dir, const char* name) {
  remove_suffixes(dir, name, kIntermediateSuffixes, std::size(kIntermediateSuffixes));
}

void makeindex(const char* sourcefile, const char* dir, const char* name, int stem) {
  cleanup(dir, name);
  {
    BasePathScope base(dir);
    ::mkdir(dir, 0777);  // an existing directory is reused
    write_character_table(dir, name);
    for (const Step& step : pipeline_steps()) {
      std::vector<std::string> args;
      if (!step_arguments(step, sourcefile, name, stem, args)) continue;
      if (step.verbose_only && getVerbosity() == 0) continue;
      msg_prefix = "";
      Message("%s", step.shown);
      run_step(step, args);
    }
  }
  cleanup_unused(dir, name);
}

}  // namespace qv
