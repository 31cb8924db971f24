/*
 * Finds a suffix's entry by scanning the constant table in order.
 */
#include "src/collection/collection_files.h"

namespace qv {

const CollectionFile* find_collection_file(std::string_view suffix) {
  // Compares whole strings: ".text.id" matches neither ".text" nor ".text.idx".
  for (const CollectionFile& file : COLLECTION_FILES)
    if (suffix == file.suffix) return &file;
  return nullptr;
}

}  // namespace qv
