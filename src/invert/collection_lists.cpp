/*
 * Opens a collection's stem dictionary and inverted file and checks that their headers agree on
 * the number of stems. The members are built in the order of their declaration, so `dict_file` is
 * open before `dict` reads from it.
 */
#include "src/invert/collection_lists.h"

#include <sys/mman.h>

#include <cerrno>

#include "lib/messages.h"

namespace qv {

CollectionLists::CollectionLists(const std::string& dir, const std::string& name)
    : dict_path(collection_file_path(dir, name, INVF_DICT_SUFFIX)),
      invf_path(collection_file_path(dir, name, INVF_SUFFIX)),
      dict_file(open_named_file(dict_path.c_str(), "rb", MAGIC_STEM_DICT, MAGIC_FATAL)),
      dict(dict_file.get(), dict_path.c_str()),
      invf_file(open_named_file(invf_path.c_str(), "rb", MAGIC_INVF, MAGIC_FATAL)) {
  read_invf_file_header(invf_file.get(), invf_path.c_str(), &header);
  if (dict.header().dict_size != header.no_of_words)
    FatalError(1, "\"%s\" has %u lists, but \"%s\" %u stems", invf_path.c_str(), header.no_of_words,
               dict_path.c_str(), dict.header().dict_size);
}

void CollectionLists::map_invf(MappedFile* invf) const {
  if (!invf->map(fileno(invf_file.get())))
    FatalSystemError(1, errno, invf_path, "Unable to map \"%s\"", invf_path.c_str());
  // Only a hint for reading ahead, so its result is ignored; an empty file has no bytes to advise
  // on.
  if (invf->size() > 0) ::madvise(const_cast<unsigned char*>(invf->data()), invf->size(), MADV_SEQUENTIAL);
}

}  // namespace qv
