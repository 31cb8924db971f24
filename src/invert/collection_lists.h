// A finished collection's stem dictionary ".invf.dict" and inverted file
// ".invf", opened together: what the query sidecars (skips, lengths,
// positions) are written from.
#pragma once

#include <cstdint>
#include <string>

#include "lib/mapped_file.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/invert/inverted_file.h"
#include "src/invert/stem_dict.h"

namespace qv {

// Opens both files of the collection "<dir>/<name>", reads their headers
// and checks that the inverted file has one list per stem; fatal, naming
// the file, when one is missing, damaged or of another collection. The
// dictionary's entries are then walked through `dict`, and the lists read
// from `invf_file` (at its header's end).
struct CollectionLists {
  CollectionLists(const std::string& dir, const std::string& name);

  std::string dict_path, invf_path;
  FilePtr dict_file;
  StemDictReader dict;
  FilePtr invf_file;
  invf_file_header header{};
  // N, the documents of the inverted file.
  uint32_t num_of_docs() const { return dict.header().num_of_docs; }
  // Maps the whole of ".invf" into `invf`, to be read once from start to
  // end.
  void map_invf(MappedFile* invf) const;
};

}  // namespace qv
