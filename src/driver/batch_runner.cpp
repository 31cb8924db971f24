/*
 * Circulates a ring of batches between the driver's thread, which fills and queues them, and the
 * workers, which write each pass's work bytes and end offsets for take_back_oldest to hand to the
 * backs. The mutex covers the queue and the flags done and stopping_; the rest of a batch belongs
 * to one thread at a time. start must succeed before add, and drain must come before stop, since
 * workers told to stop leave queued batches undone.
 */
#include "src/driver/batch_runner.h"

#include <system_error>

#include "lib/messages.h"

namespace qv {

bool BatchRunner::start(unsigned threads, const pass_data* const* passes, int n) {
  passes_.assign(passes, passes + n);
  for (const pass_data* pass : passes_)
    if (!pass->batch) return false;
  fronts_.resize(threads);
  for (auto& fronts : fronts_) {
    for (const pass_data* pass : passes_) {
      fronts.push_back(pass->batch->make_front());
      if (!fronts.back()) {
        fronts_.clear();
        return false;
      }
    }
  }
  // Two batches a thread: one in work, one waiting to be taken back.
  ring_.resize(2 * size_t{threads});
  for (auto& b : ring_) {
    b = std::make_unique<Batch>();
    b->docs.reserve(BATCH_DOCUMENTS);
    b->work.resize(passes_.size());
    b->ends.resize(passes_.size());
    for (auto& ends : b->ends) ends.reserve(BATCH_DOCUMENTS);
  }
  filling_ = ring_[0].get();
  try {
    for (unsigned i = 0; i < threads; i++) threads_.emplace_back([this, i] { run(i); });
  } catch (const std::system_error&) {
    // The threads already started hold references into fronts_, so they must be joined before it
    // is cleared.
    stop();
    fronts_.clear();
    return false;
  }
  return true;
}

bool BatchRunner::submit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(filling_);
  }
  work_ready_.notify_one();
  in_flight_++;
  bool ok = true;
  // A full ring leaves no batch to fill. With 4 batches and oldest_ at 1, taking back moves
  // oldest_ to 2 and in_flight_ to 3, so filling_ becomes batch (2 + 3) % 4 = 1, the one just
  // freed.
  if (in_flight_ == ring_.size()) ok = take_back_oldest();
  filling_ = ring_[(oldest_ + in_flight_) % ring_.size()].get();
  return ok;
}

bool BatchRunner::drain() {
  bool ok = true;
  if (!filling_->docs.empty()) ok = submit();
  while (ok && in_flight_ > 0) ok = take_back_oldest();
  return ok;
}

bool BatchRunner::take_back_oldest() {
  Batch& b = *ring_[oldest_];
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Later batches may finish first; waiting for this one keeps the input order.
    work_done_.wait(lock, [&b] { return b.done; });
    b.done = false;
  }
  oldest_ = (oldest_ + 1) % ring_.size();
  in_flight_--;
  const size_t n = passes_.size();
  std::vector<uint32_t> starts(n, 0);
  bool ok = true;
  for (size_t d = 0; ok && d < b.docs.size(); d++) {
    const Document& doc = b.docs[d];
    for (size_t k = 0; k < n; k++) {
      const pass_data& pass = *passes_[k];
      // Ends are running offsets: with 10, 10 | DECLINED and 25, the first document has bytes 0 to
      // 9, the second goes to process and the third has bytes 10 to 24.
      const uint32_t end = b.ends[k][d];
      const uint32_t from = starts[k];
      int result;
      if (end & DECLINED) {
        result = pass.process(doc.text, doc.len);
        starts[k] = end & ~DECLINED;
      } else {
        result = pass.batch->back(doc.text, doc.len, b.work[k].data() + from, end - from);
        starts[k] = end;
      }
      if (result == -1) {
        failure_ = {&pass, doc.text, doc.len};
        ok = false;
        break;
      }
    }
  }
  for (size_t k = 0; ok && k < n && !b.docs.empty(); k++) {
    const pass_data& pass = *passes_[k];
    const Document& last = b.docs.back();
    if (b.lost) {
      Message("Unable to allocate memory for the batch of \"%s\"", pass.name);
      failure_ = {&pass, last.text, last.len};
      ok = false;
    } else if (pass.batch->back_batch) {
      // What end_batch appended lies behind the last document's share; it is empty when the whole
      // batch was declined.
      const uint32_t from = b.ends[k].back() & ~DECLINED;
      if (pass.batch->back_batch(b.work[k].data() + from, b.work[k].size() - from) == -1) {
        failure_ = {&pass, last.text, last.len};
        ok = false;
      }
    }
  }
  b.lost = false;
  b.docs.clear();
  b.bytes = 0;
  return ok;
}

void BatchRunner::stop() {
  {
    // Set under the mutex, so that a worker about to wait cannot miss the notice.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void BatchRunner::run(unsigned worker) {
  std::vector<std::unique_ptr<BatchFront>>& fronts = fronts_[worker];
  for (;;) {
    Batch* b;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      b = queue_.front();
      queue_.pop_front();
    }
    for (size_t k = 0; k < fronts.size(); k++) {
      std::vector<unsigned char>& work = b->work[k];
      std::vector<uint32_t>& ends = b->ends[k];
      work.clear();
      ends.clear();
      fronts[k]->begin_batch();
      bool declined = false;
      for (const Document& doc : b->docs) {
        // A front that declines may have appended bytes already; they are cut back to here.
        const size_t at = work.size();
        bool taken;
        try {
          taken = fronts[k]->run(doc.text, doc.len, work);
        } catch (...) {
          taken = false;  // the process operation meets the same trouble and reports it
        }
        // A batch's share stays far below 2 GB: its documents hold at most
        // BATCH_BYTES plus one document's bytes.
        if (!taken) work.resize(at);
        declined = declined || !taken;
        ends.push_back(static_cast<uint32_t>(work.size()) | (taken ? 0 : DECLINED));
      }
      // Flags the documents already taken as well, so that process handles the whole batch for
      // this pass.
      if (declined && fronts[k]->declines_whole_batch()) {
        work.clear();
        for (uint32_t& end : ends) end = DECLINED;
        continue;
      }
      try {
        fronts[k]->end_batch(work);
      } catch (...) {
        // Only sums of documents taken go here; without room for them the
        // back cannot be given the batch.
        b->lost = true;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Setting the flag under the mutex also makes the work written above visible to
      // take_back_oldest.
      b->done = true;
    }
    work_done_.notify_all();
  }
}

}  // namespace qv
