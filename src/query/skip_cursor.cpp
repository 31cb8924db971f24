/*
 * Reports a corrupt inverted list fatally.
 */
#include "src/query/skip_cursor.h"

#include "lib/messages.h"

namespace qv {

// Must not return: callers would use an undecoded posting.
void SkipCursor::damaged() const {
  FatalError(1, "Corrupt inverted list in \"%s\": %s", path_, "its skips do not match its postings");
}

}  // namespace qv
