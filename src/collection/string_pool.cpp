/*
 * Starts a pool's blocks and releases them together through one memory chain.
 */
#include "src/collection/string_pool.h"

#include "lib/xmalloc.h"

namespace qv {

bool BlockPool::new_block() {
  auto* block = static_cast<unsigned char*>(Xmalloc(block_bytes_));
  if (!block) return false;
  try {
    if (!chain_) chain_ = memchain_create(nullptr);
    // Until the chain holds the block, a throw would leak it; next_ and end_ still describe the
    // old block.
    memchain_add(chain_, block);
  } catch (const std::bad_alloc&) {
    Xfree(block);
    return false;
  }
  next_ = block;
  end_ = block + block_bytes_;
  blocks_++;
  return true;
}

void BlockPool::release() {
  memchain_free(chain_);
  chain_ = nullptr;
  next_ = end_ = nullptr;
  blocks_ = 0;
}

}  // namespace qv
