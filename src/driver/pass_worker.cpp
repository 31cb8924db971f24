/*
 * Runs one pass's process operation on a second thread, fed in batches. The driver's thread
 * gathers documents in a list of its own, publish() moves them under the mutex to a shared list,
 * and run() swaps that list out whole, so input order holds and the lock is free while the pass
 * works. Two counts, handed and taken, tell drain() when the worker is finished with the driver's
 * buffer.
 */
#include "src/driver/pass_worker.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "lib/xmalloc.h"
#include "src/invert/inversion_pass1.h"
#include "src/invert/inversion_pass2.h"
#include "src/text/statistics_pass.h"
#include "src/text/compression_pass.h"

namespace qv {

bool threads_allowed() {
  if (build_threads < 2) return false;
  const char* setting = std::getenv("QV_PASS_THREADS");
  if (setting && std::strcmp(setting, "1") == 0) return false;
  using Malloc = void* (*)(size_t);
  using Realloc = void* (*)(void*, size_t);
  using Free = void (*)(void*);
  return Xmalloc == static_cast<Malloc>(std::malloc) &&
         Xrealloc == static_cast<Realloc>(std::realloc) && Xfree == static_cast<Free>(std::free);
}

bool passes_run_apart(const pass_data& first, const pass_data& second) {
  const bool pair = (first.process == process_text_1 && second.process == process_ivf_1) ||
                    (first.process == process_text_2 && second.process == process_ivf_2);
  return pair && threads_allowed();
}

bool PassWorker::start(const pass_data& pass) {
  pass_ = &pass;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void PassWorker::publish() {
  if (pending_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.insert(published_.end(), pending_.begin(), pending_.end());
    handed_ += pending_.size();
  }
  pending_.clear();
  work_ready_.notify_one();
}

// Publishing comes first because handed_ counts only published documents: with a part-filled batch
// still pending, the two counts could agree too early. The failure test is needed since a failed
// worker returns without raising taken_.
void PassWorker::drain() {
  publish();
  std::unique_lock<std::mutex> lock(mutex_);
  work_done_.wait(lock, [this] { return taken_ == handed_ || failed(); });
}

// Drops whatever the worker has not processed, so a run that wants every document taken calls
// drain() before this.
void PassWorker::stop() {
  if (!thread_.joinable()) return;
  abandon_.store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_one();
  thread_.join();
}

void PassWorker::run() {
  std::vector<Document> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !published_.empty(); });
      if (published_.empty()) return;
      batch.swap(published_);
    }
    for (const Document& d : batch) {
      if (abandon_.load(std::memory_order_relaxed)) return;
      int result;
      try {
        result = pass_->process(d.text, d.len);
      } catch (...) {
        error_ = std::current_exception();
        result = -1;
      }
      if (result == -1) {
        failed_document_ = d;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Stored under the mutex although atomic; otherwise drain() could test its condition
          // just before the store and then sleep through the notification. The failed document and
          // error are written earlier, so whoever sees the flag sees them too.
          failed_.store(true, std::memory_order_release);
        }
        work_done_.notify_all();
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_ += batch.size();
    }
    work_done_.notify_all();
    batch.clear();
  }
}

}  // namespace qv
