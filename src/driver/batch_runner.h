// Spreading the documents of a driver run over several threads.
//
// When every selected pass can be split in two (src/collection/batch_work.h),
// the driver gathers the documents into batches of consecutive documents
// and hands each batch to a pool of threads, each of which runs its own
// front of every pass over the whole batch. The driver's thread then takes
// the batches back in input order and runs, for each document, the passes'
// backs in table order (or their process operations, for a document that a
// front declined). Everything that depends on the order of the documents
// happens there, so the files are those of one thread, and a failure is the
// one that one thread would meet first: the first failing document, and for
// one document the first pass in table order.
//
// The documents stay in the driver's buffer, so the driver must drain()
// the runner before it moves or overwrites any document it has added.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/driver/pass_table.h"

namespace qv {

class BatchRunner {
 public:
  // A document whose back or process operation failed.
  struct Failure {
    const pass_data* pass = nullptr;
    const unsigned char* text = nullptr;
    size_t len = 0;
  };

  BatchRunner() = default;
  ~BatchRunner() { stop(); }
  BatchRunner(const BatchRunner&) = delete;
  BatchRunner& operator=(const BatchRunner&) = delete;

  // Starts `threads` threads for the `n` passes at `passes`, after their
  // inits; false, with nothing started, when a pass cannot be split in this
  // run or no thread or memory can be had.
  bool start(unsigned threads, const pass_data* const* passes, int n);

  // Adds the next document; false once a pass has failed on a document
  // (failure() says which), after which nothing more may be added.
  bool add(const unsigned char* text, size_t len) {
    Batch& b = *filling_;
    b.docs.push_back({text, len});
    b.bytes += len;
    if (b.docs.size() >= BATCH_DOCUMENTS || b.bytes >= BATCH_BYTES) return submit();
    return true;
  }

  // Takes back every batch; false as for add().
  bool drain();
  const Failure& failure() const { return failure_; }

  // Stops the threads after their batches in hand and joins them.
  void stop();

 private:
  // Large enough that what a front numbers per batch is a small share of
  // the tokens, which the back then meets once per batch.
  static constexpr size_t BATCH_DOCUMENTS = 4096;
  static constexpr size_t BATCH_BYTES = 1024 * 1024;
  // The end of a document's share in its pass's work, with this bit set
  // when the front declined it.
  static constexpr uint32_t DECLINED = 0x80000000u;

  struct Document {
    const unsigned char* text;
    size_t len;
  };
  struct Batch {
    std::vector<Document> docs;
    size_t bytes = 0;
    std::vector<std::vector<unsigned char>> work;  // per pass
    std::vector<std::vector<uint32_t>> ends;       // per pass, per document
    bool lost = false;  // a front's end_batch failed
    bool done = false;  // under the mutex
  };

  bool submit();
  bool take_back_oldest();
  void run(unsigned worker);

  std::vector<const pass_data*> passes_;
  // fronts_[worker][pass]
  std::vector<std::vector<std::unique_ptr<BatchFront>>> fronts_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Batch>> ring_;  // batches in flight from oldest_, then free
  size_t oldest_ = 0, in_flight_ = 0;
  Batch* filling_ = nullptr;
  std::mutex mutex_;
  std::condition_variable work_ready_, work_done_;
  std::deque<Batch*> queue_;  // submitted, not yet taken by a thread
  bool stopping_ = false;
  Failure failure_;
};

}  // namespace qv
