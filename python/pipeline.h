// The build pipeline: one call turns a source file of documents into a
// collection, by running the indexing commands one after the other in this
// process and then deleting the intermediate files.
#pragma once

#include <string>

namespace qv {

// How a build tells its host how far it has come. `on_progress` receives
// the share of the whole build that is done, from 0 to 1 and never
// decreasing: after every block a driver run reads, at every step's end,
// and 1 once the collection is complete. It may stop the build by throwing;
// the build then removes every file it made for the collection and lets the
// exception through.
struct BuildProgress {
  void* context = nullptr;
  void (*on_progress)(void* context, double done) = nullptr;
};

// Builds collection `name` in `dir` from `sourcefile` with the current word
// rule and allowed-character table; `stem` non-zero folds case and stems, zero only
// folds. A fatal error in a command throws FatalExit; the base path is
// unset on every way out.
void makeindex(const char* sourcefile, const char* dir, const char* name, int stem,
               const BuildProgress* progress = nullptr);

// Deletes every collection file of `name` in `dir` (missing files ignored).
void cleanup(const char* dir, const char* name);
// Deletes the intermediate files that a build leaves behind.
void cleanup_unused(const char* dir, const char* name);

// The statistics report of collection `name` in `dir`, the bytes that
// qvstat prints (sizes in bytes with `exact`, else in Kb or Mb); fatal when
// `dir` holds no collection of that name.
std::string collection_report(const char* dir, const char* name, bool exact);

}  // namespace qv
