/*
 * Backs the hooks with the C allocator; the default string copy calls through Xmalloc, so
 * replacing that pointer redirects both.
 */
#include "lib/xmalloc.h"

#include <cstdlib>
#include <cstring>

namespace qv {

char* my_strdup(const char* text) {
  size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(Xmalloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// Constant initializers: the hooks are set before any static constructor runs.
void* (*Xmalloc)(size_t) = std::malloc;
void* (*Xrealloc)(void*, size_t) = std::realloc;
void (*Xfree)(void*) = std::free;
char* (*Xstrdup)(const char*) = my_strdup;

void reset_allocation_hooks() {
  Xmalloc = std::malloc;
  Xrealloc = std::realloc;
  Xfree = std::free;
  Xstrdup = my_strdup;
}

}  // namespace qv
