// Publishing a collection as one step, and one build per name.
//
// A build never writes over the collection it replaces. It takes the lock
// of its name, writes every file into a staging area, a hidden directory
// "<dir>/.<name>.staging" beside the collection (so on the same file
// system), and only when all of them are complete and on disk moves them
// over the collection's files in one switch. A file of the old collection
// that the new build did not make (an old ".docnames" or ".numidx", say)
// goes at that switch, so nothing of an earlier build survives it.
//
// Locks are flock(2) locks, which the system drops when their process dies:
// - the staging area, exclusively, for a build's whole run: one build per
//   name. Its file "owner" names the process. An area whose lock nobody
//   holds was left by a killed build; the next build clears it.
// - the collection's directory: shared while a reader opens a collection's
//   files, exclusive while a build switches them. A reader thus opens the
//   old collection or the new one, never a mixture, and the files it has
//   open stay those of the old one after the switch.
//
// The switch is a series of renames. Before the first, the area records the
// files to move in its file "publishing"; a build killed during the switch
// leaves that record, and the next build or reader of the name completes
// the switch from it. Readers otherwise ignore staging areas.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// True for "<name><suffix>" with a suffix of the table of collection files
// (src/collection/collection_files.h): the files a build, a numeric index
// or a folder build publishes, and the by-products of earlier builds that a
// switch removes.
bool is_collection_file(std::string_view file, std::string_view name);

// The build lock of one name and its staging area, for as long as it lives.
class StagingArea {
 public:
  // Takes the lock of `name` in `dir` (creating `dir` when it is missing
  // and `create_dir` says so) and readies an empty staging area, first
  // completing a switch that a killed build left unfinished. Fatal with
  // "another build of NAME in DIR is running (process P)" when a live
  // build holds the name; fatal, naming the file and the system's reason,
  // when the area cannot be made.
  StagingArea(const std::string& dir, const std::string& name, bool create_dir = true);
  // Removes the area and whatever is in it (and `dir`, when this created
  // it and nothing else is in it), then drops the lock. An unfinished
  // switch is left for the next build or reader to complete.
  ~StagingArea();
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;

  // The area's directory, where the build writes its files under their
  // final names.
  const std::string& path() const { return path_; }

  // Flushes every collection file of the area to disk and switches them in
  // for the collection, removing the collection's other files; fatal,
  // naming the file, when a step fails.
  void publish();

 private:
  std::string dir_, name_, area_name_, path_;
  int dir_fd_ = -1;
  int area_fd_ = -1;  // holds the build lock
  bool created_dir_ = false;
  bool switching_ = false;  // the record of the switch is written
};

// Held by a reader while it opens the files of collection `name` in `dir`:
// a shared lock of the directory, taken after completing a switch that a
// killed build left unfinished. Never fails: without a directory to lock,
// the reader's own opening reports what is wrong.
class CollectionReadLock {
 public:
  CollectionReadLock(const std::string& dir, const std::string& name);
  ~CollectionReadLock();
  CollectionReadLock(const CollectionReadLock&) = delete;
  CollectionReadLock& operator=(const CollectionReadLock&) = delete;

 private:
  int dir_fd_ = -1;
};

// For tests of a switch cut short: called after each file the switch moves,
// with the number moved so far; null (the default) for none.
void set_publication_hook(void (*hook)(size_t moved));

}  // namespace qv
