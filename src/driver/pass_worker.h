// Running the second of two passes on a thread of its own.
//
// In each driver run of a build the text pass and the inversion pass read
// the same documents and share nothing else: each has its own tables and
// its own files. So the driver may hand every document to the first pass
// itself and to the second through a PassWorker, which calls the second
// pass's process operation on its own thread, in document order. The files
// each pass writes are then the same as when one thread calls both.
//
// The driver hands documents over in place, so it must drain() the worker
// before it moves or overwrites any document it has handed over. A failure
// is reported as the single-threaded driver would report it: the first
// failing document in input order, and for one document the first pass
// before the second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "src/driver/pass_table.h"

namespace qv {

// Whether a run may use threads besides the driver's: `build_threads` at
// least 2, the standard allocation functions (a host's replacements need
// not be thread-safe), and the environment variable "QV_PASS_THREADS" not
// set to 1.
bool threads_allowed();

// Whether the driver may run `second` on a PassWorker beside `first`: the
// built-in text and inversion passes of one run, when threads are allowed.
bool passes_run_apart(const pass_data& first, const pass_data& second);

class PassWorker {
 public:
  struct Document {
    const unsigned char* text;
    size_t len;
  };

  PassWorker() = default;
  ~PassWorker() { stop(); }
  PassWorker(const PassWorker&) = delete;
  PassWorker& operator=(const PassWorker&) = delete;

  // Starts the thread that runs `pass`; false when no thread can be had.
  bool start(const pass_data& pass);
  bool running() const { return thread_.joinable(); }

  // Hands over the next document (numbered from 0 in the order given).
  void push(const unsigned char* text, size_t len) {
    pending_.push_back({text, len});
    if (pending_.size() >= HANDOVER) publish();
  }

  // Waits until the pass has taken every document handed over, or has
  // failed on one.
  void drain();

  // Set once the pass has failed; the worker then takes no more documents.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // After drain(), for a failed pass: the bytes of the document, and what
  // the pass threw (null when it returned -1).
  Document failed_document() const { return failed_document_; }
  std::exception_ptr error() const { return error_; }

  // Stops the thread after the document in hand and joins it.
  void stop();

 private:
  static constexpr size_t HANDOVER = 64;  // documents per handover

  void publish();
  void run();

  const pass_data* pass_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable work_ready_, work_done_;
  std::vector<Document> pending_;    // the driver's, not yet handed over
  std::vector<Document> published_;  // handed over, not yet taken
  size_t handed_ = 0, taken_ = 0;    // documents, under the mutex
  bool stopping_ = false;
  std::atomic<bool> abandon_{false};
  std::atomic<bool> failed_{false};
  Document failed_document_{nullptr, 0};
  std::exception_ptr error_;
};

}  // namespace qv
