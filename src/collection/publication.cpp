#include "src/collection/publication.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "lib/messages.h"
#include "src/collection/collection_files.h"

namespace qv {

bool is_collection_file(std::string_view file, std::string_view name) {
  return file.size() > name.size() && file.starts_with(name) &&
         find_collection_file(file.substr(name.size())) != nullptr;
}

namespace {

constexpr const char* OWNER_FILE = "owner";
constexpr const char* SWITCH_RECORD = "publishing";
// The record as it is written; renamed to SWITCH_RECORD once whole, so that
// a build killed while writing it never leaves a record that names only
// some of the files (whose switch would remove the others).
constexpr const char* SWITCH_RECORD_DRAFT = "publishing.draft";

void (*publication_hook)(size_t) = nullptr;

std::string area_name_of(const std::string& name) { return "." + name + ".staging"; }

std::string joined(const std::string& dir, const std::string& file) { return dir + "/" + file; }

// flock, tried again when a signal cuts it short.
int lock(int fd, int operation) {
  int result;
  do result = ::flock(fd, operation);
  while (result != 0 && errno == EINTR);
  return result;
}

// The directory `dir` opened for locking and for the *at calls; -1 with
// errno set when it cannot be.
int open_directory(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The names in the directory open as `fd`, but "." and "..".
std::vector<std::string> entries_of(int fd) {
  std::vector<std::string> names;
  int copy = ::dup(fd);
  if (copy < 0) return names;
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return names;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// The whole of a small file in the directory `fd`; empty when it cannot be
// read.
std::string read_small_file(int fd, const char* file) {
  std::string text;
  int f = ::openat(fd, file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (f < 0) return text;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(f, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(f);
  return text;
}

// Writes `text` as the file `file` of the directory `fd` and flushes it to
// disk; the errno of the failing call, or 0.
int write_durable_file(int fd, const char* file, const std::string& text) {
  int f = ::openat(fd, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (f < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(f, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      int e = put < 0 ? errno : EIO;
      ::close(f);
      return e;
    }
    done += static_cast<size_t>(put);
  }
  int e = ::fsync(f) != 0 ? errno : 0;
  if (::close(f) != 0 && e == 0) e = errno;
  return e;
}

// The files that the switch record of the area `area_fd` names, those that
// are collection files of `name` (anything else is ignored: the record is
// only ever written by a build, but never trusted to name other files).
std::vector<std::string> recorded_switch(int area_fd, const std::string& name) {
  std::vector<std::string> files;
  const std::string record = read_small_file(area_fd, SWITCH_RECORD);
  size_t start = 0;
  while (start < record.size()) {
    size_t end = record.find('\0', start);
    if (end == std::string::npos) end = record.size();
    std::string file = record.substr(start, end - start);
    if (is_collection_file(file, name) && file.find('/') == std::string::npos) files.push_back(file);
    start = end + 1;
  }
  return files;
}

// Moves `files` from the area into the directory, removes the collection's
// other files there and flushes the directory; the caller holds the
// directory's exclusive lock. A file already moved (by a switch cut short)
// is no error.
void switch_files(int dir_fd, const std::string& dir, int area_fd, const std::string& area,
                  const std::string& name, const std::vector<std::string>& files) {
  for (size_t i = 0; i < files.size(); i++) {
    if (::renameat(area_fd, files[i].c_str(), dir_fd, files[i].c_str()) != 0 && errno != ENOENT)
      FatalSystemError(1, errno, joined(area, files[i]), "Unable to move \"%s\" into \"%s\"",
                       joined(area, files[i]).c_str(), dir.c_str());
    if (publication_hook) publication_hook(i + 1);
  }
  for (const CollectionFile& collection_file : collection_files()) {
    const std::string file = name + collection_file.suffix;
    if (std::find(files.begin(), files.end(), file) != files.end()) continue;
    if (::unlinkat(dir_fd, file.c_str(), 0) != 0 && errno != ENOENT)
      FatalSystemError(1, errno, joined(dir, file), "Unable to remove \"%s\"", joined(dir, file).c_str());
  }
  if (::fsync(dir_fd) != 0) FatalSystemError(1, errno, dir, "Unable to flush \"%s\"", dir.c_str());
}

// Completes the switch that the area's record describes, under the
// directory's exclusive lock, and removes the record.
void complete_switch(int dir_fd, const std::string& dir, int area_fd, const std::string& area,
                     const std::string& name) {
  const std::vector<std::string> files = recorded_switch(area_fd, name);
  lock(dir_fd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() { lock(fd, LOCK_UN); }
  } unlock{dir_fd};
  switch_files(dir_fd, dir, area_fd, area, name, files);
  ::unlinkat(area_fd, SWITCH_RECORD, 0);
}

// Removes every file of the area open as `area_fd`.
void clear_area(int area_fd) {
  for (const std::string& file : entries_of(area_fd)) ::unlinkat(area_fd, file.c_str(), 0);
}

bool has_switch_record(int area_fd) {
  struct stat st;
  return ::fstatat(area_fd, SWITCH_RECORD, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The process named by the area's owner file; it is written right after
// the lock is taken, so a moment's wait covers a build that has just begun.
std::string owner_of(int area_fd) {
  for (int attempt = 0; attempt < 50; attempt++) {
    std::string text = read_small_file(area_fd, OWNER_FILE);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "unknown";
}

}  // namespace

void set_publication_hook(void (*hook)(size_t moved)) { publication_hook = hook; }

StagingArea::StagingArea(const std::string& dir, const std::string& name, bool create_dir)
    : dir_(dir.empty() ? std::string(".") : dir), name_(name), area_name_(area_name_of(name)) {
  path_ = joined(dir_, area_name_);
  if (name_.empty() || name_.find('/') != std::string::npos)
    FatalError(1, "\"%s\" is no collection name: a name is a file name without '/'", name_.c_str());
  dir_fd_ = open_directory(dir_);
  if (dir_fd_ < 0 && errno == ENOENT && create_dir) {
    if (::mkdir(dir_.c_str(), 0777) != 0 && errno != EEXIST)
      FatalSystemError(1, errno, dir_, "Unable to create \"%s\"", dir_.c_str());
    created_dir_ = true;
    dir_fd_ = open_directory(dir_);
  }
  if (dir_fd_ < 0) FatalSystemError(1, errno, dir_, "Unable to open \"%s\"", dir_.c_str());

  // The area is locked through its own descriptor. A build that ends
  // removes its area before it lets the lock go, so an area found locked
  // after it was replaced is taken again.
  for (int attempt = 0;; attempt++) {
    if (::mkdirat(dir_fd_, area_name_.c_str(), 0755) != 0 && errno != EEXIST)
      FatalSystemError(1, errno, path_, "Unable to create \"%s\"", path_.c_str());
    int fd = ::openat(dir_fd_, area_name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT && attempt < 100) continue;
      FatalSystemError(1, errno, path_, "Unable to open \"%s\"", path_.c_str());
    }
    if (lock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e == EWOULDBLOCK) {
        const std::string owner = owner_of(fd);
        ::close(fd);
        FatalError(1, "another build of %s in %s is running (process %s)", name_.c_str(), dir_.c_str(),
                   owner.c_str());
      }
      ::close(fd);
      FatalSystemError(1, e, path_, "Unable to lock \"%s\"", path_.c_str());
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 &&
        ::fstatat(dir_fd_, area_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      area_fd_ = fd;
      break;
    }
    ::close(fd);
    if (attempt >= 100) FatalError(1, "Unable to lock \"%s\": it keeps being replaced", path_.c_str());
  }

  // Whatever is in the area was left by a killed build: a finished build's
  // switch is completed, anything else is cleared.
  if (has_switch_record(area_fd_)) complete_switch(dir_fd_, dir_, area_fd_, path_, name_);
  clear_area(area_fd_);
  const std::string owner = std::to_string(::getpid()) + "\n";
  if (int e = write_durable_file(area_fd_, OWNER_FILE, owner))
    FatalSystemError(1, e, joined(path_, OWNER_FILE), "Unable to write \"%s\"",
                     joined(path_, OWNER_FILE).c_str());
}

StagingArea::~StagingArea() {
  if (area_fd_ >= 0) {
    if (!switching_) {
      clear_area(area_fd_);
      ::unlinkat(dir_fd_, area_name_.c_str(), AT_REMOVEDIR);
    }
    ::close(area_fd_);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (created_dir_ && !switching_) ::rmdir(dir_.c_str());
}

void StagingArea::publish() {
  std::vector<std::string> files;
  for (const std::string& file : entries_of(area_fd_))
    if (is_collection_file(file, name_)) files.push_back(file);
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    const std::string path = joined(path_, file);
    int f = ::openat(area_fd_, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) FatalSystemError(1, errno, path, "Unable to open \"%s\"", path.c_str());
    const int e = ::fsync(f) != 0 ? errno : 0;
    ::close(f);
    if (e) FatalSystemError(1, e, path, "Unable to write \"%s\"", path.c_str());
  }
  std::string record;
  for (const std::string& file : files) record.append(file).push_back('\0');
  if (int e = write_durable_file(area_fd_, SWITCH_RECORD_DRAFT, record))
    FatalSystemError(1, e, joined(path_, SWITCH_RECORD_DRAFT), "Unable to write \"%s\"",
                     joined(path_, SWITCH_RECORD_DRAFT).c_str());
  if (::renameat(area_fd_, SWITCH_RECORD_DRAFT, area_fd_, SWITCH_RECORD) != 0)
    FatalSystemError(1, errno, joined(path_, SWITCH_RECORD), "Unable to write \"%s\"",
                     joined(path_, SWITCH_RECORD).c_str());
  if (::fsync(area_fd_) != 0) FatalSystemError(1, errno, path_, "Unable to flush \"%s\"", path_.c_str());
  switching_ = true;
  complete_switch(dir_fd_, dir_, area_fd_, path_, name_);
  switching_ = false;
  created_dir_ = false;  // the directory now holds the collection
}

CollectionReadLock::CollectionReadLock(const std::string& dir, const std::string& name) {
  const std::string d = dir.empty() ? std::string(".") : dir;
  dir_fd_ = open_directory(d);
  if (dir_fd_ < 0) return;
  const std::string area_name = area_name_of(name);
  struct stat st;
  const std::string record = area_name + "/" + SWITCH_RECORD;
  if (::fstatat(dir_fd_, record.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A switch was cut short, or one is under way: with the area's lock
    // free, its build is gone and the switch is completed here (when this
    // reader may write there); else the live build completes it while
    // this reader waits for the directory.
    int area_fd = ::openat(dir_fd_, area_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (area_fd >= 0) {
      if (lock(area_fd, LOCK_EX | LOCK_NB) == 0 && has_switch_record(area_fd)) {
        QuietErrors quiet;
        try {
          complete_switch(dir_fd_, d, area_fd, joined(d, area_name), name);
        } catch (const FatalExit&) {
          // Not this reader's to mend (no right to write, say): it opens
          // what there is.
        }
      }
      ::close(area_fd);
    }
  }
  lock(dir_fd_, LOCK_SH);
}

CollectionReadLock::~CollectionReadLock() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

}  // namespace qv
