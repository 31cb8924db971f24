// The build pipeline: one call turns a source file of documents into a
// collection, by running the indexing commands one after the other in this
// process and then deleting the intermediate files.
#pragma once

namespace qv {

// Builds collection `name` in `dir` from `sourcefile` with the current
// allowed-character table; `stem` non-zero folds case and stems, zero only
// folds. A fatal error in a command throws FatalExit; the base path is
// unset on every way out.
void makeindex(const char* sourcefile, const char* dir, const char* name, int stem);

// Deletes every collection file of `name` in `dir` (missing files ignored).
void cleanup(const char* dir, const char* name);
// Deletes the intermediate files that a build leaves behind.
void cleanup_unused(const char* dir, const char* name);

}  // namespace qv
