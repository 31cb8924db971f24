// The build pipeline: one call turns a source file of documents into a
// collection, by running the indexing commands one after the other in this
// process, in a staging area of the collection's name, and then switching
// the finished files in for the collection in one step
// (src/collection/publication.h).
#pragma once

#include <functional>
#include <string>

namespace qv {

// How a build tells its host how far it has come. `on_progress` receives
// the share of the whole build that is done, from 0 to 1 and never
// decreasing: after every block a driver run reads, at every step's end,
// and 1 once the collection is complete. It may stop the build by throwing;
// the build then removes its staging area and lets the exception through;
// the collection of that name is as it was.
struct BuildProgress {
  void* context = nullptr;
  void (*on_progress)(void* context, double done) = nullptr;
};

// What a host may do in a build's staging area before the passes run (a
// folder build writes its documents and their names there): called once
// with the area's path, it returns the source to build from, or "" to keep
// the one given. Files "<name>.<suffix>" that it leaves there with a
// collection suffix (".docnames") are published with the collection; the
// rest go with the area.
using StageSource = std::function<std::string(const std::string& area)>;

// Builds collection `name` in `dir` (created when missing) from
// `sourcefile`, a regular file, with the current word rule and
// allowed-character table; `stem` non-zero folds case and stems, zero only
// folds. The collection of that name stays whole and readable until the new
// one replaces it in one step; a file of it that the new build does not
// make goes then. A fatal error (in a command, or another build of the
// name running) throws FatalExit and leaves the old collection as it was;
// the base path is unset on every way out. The driver runs use up to
// `threads` threads (0: default_build_threads()); the files are the same
// for every number. With `positions` the collection also gets the word
// positions that phrases need (".invf.positions"); without, its files are
// those of a build without the option, to the byte.
void makeindex(const char* sourcefile, const char* dir, const char* name, int stem,
               const BuildProgress* progress = nullptr, const StageSource& stage = {},
               unsigned threads = 0, bool positions = false);

// The threads a build uses unless told: the machine's cores, up to 8.
unsigned default_build_threads();

// The statistics report of collection `name` in `dir`, the bytes that
// qvstat prints (sizes in bytes with `exact`, else in Kb or Mb); fatal when
// `dir` holds no collection of that name.
std::string collection_report(const char* dir, const char* name, bool exact);

}  // namespace qv
