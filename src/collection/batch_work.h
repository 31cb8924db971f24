// Passes that split their work per document in two, so that a driver run
// may spread documents over several threads and still write the files of
// one thread.
//
// The front of a pass does what needs only the document and what the pass
// holds fixed from its init on (a dictionary, a stem table): it leaves the
// document's share in a buffer of bytes, in a layout of the pass's own.
// Each thread has a front of its own, so what a front keeps between
// documents (a cache) is never shared. The back takes the shares in
// document order, on one thread, and does the rest: whatever depends on
// the documents before (numbering, chunks, file offsets) and the writing.
// A front may decline a document, which then goes whole to the pass's
// process operation in its turn; so a front never prints, and every
// message and failure of a document comes from the back's thread, in the
// order of one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qv {

class BatchFront {
 public:
  virtual ~BatchFront() = default;
  // Called before the first document of each batch (consecutive documents
  // that one front takes in turn, whose shares the back takes together): a
  // front may number what it meets from 0 in each batch, naming each
  // number's meaning in the share where it first uses it.
  virtual void begin_batch() {}
  // Whether a document declined takes every document of its batch with it
  // (a front that numbers per batch, whose numbers a lost share named).
  virtual bool declines_whole_batch() const { return false; }
  // Appends what the batch's documents leave for after the last of them
  // (sums whose order does not matter) to `out`.
  virtual void end_batch(std::vector<unsigned char>& /*out*/) {}
  // Appends the share of the `len` bytes at `text` to `out`; false to leave
  // the document to the process operation (`out` may then hold anything
  // past its length on entry).
  virtual bool run(const unsigned char* text, size_t len, std::vector<unsigned char>& out) = 0;
};

struct BatchOps {
  // A front for one thread, after the pass's init; null when the pass's
  // settings of this run keep it to one thread, or no memory is left.
  std::unique_ptr<BatchFront> (*make_front)();
  // Takes the share `work` of `work_len` bytes of the document at `text`;
  // 0, or -1 after a message, as process would return.
  int (*back)(const unsigned char* text, size_t len, const unsigned char* work, size_t work_len);
  // Takes what end_batch left, after the batch's last document; may be
  // null. 0, or -1 after a message (reported with the batch's last
  // document).
  int (*back_batch)(const unsigned char* work, size_t work_len) = nullptr;
};

}  // namespace qv
