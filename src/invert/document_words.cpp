/*
 * Counts the index words of each document by walking the dictionary and the inverted lists side by
 * side, and turns the counts into the bytes of ".invf.lengths", which DocumentWords parses and
 * checks. The same counts go on to make_skip_file, so the counting comes first.
 * write_query_sidecars writes both files straight to their paths, while add_query_sidecars makes
 * them in memory and moves each into place by a rename.
 */
#include "src/invert/document_words.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>

#include "lib/le_io.h"
#include "lib/mapped_file.h"
#include "lib/messages.h"
#include "src/collection/collection_files.h"
#include "src/collection/publication.h"
#include "src/invert/collection_lists.h"

namespace qv {

std::vector<uint32_t> count_document_words(const std::string& dir, const std::string& name,
                                           SkipFileKey* key) {
  CollectionLists collection(dir, name);
  StemDictReader& dict = collection.dict;
  const std::string& invf_path = collection.invf_path;
  const invf_file_header& header = collection.header;
  const uint32_t N = collection.num_of_docs();
  MappedFile invf;
  collection.map_invf(&invf);
  *key = {header.no_of_words, N, header.no_of_ptrs, header.InvfLevel, invf.size()};

  std::vector<uint32_t> words(N, 0);
  size_t at = INVF_LISTS_OFFSET;
  // Each list starts where the one before it ended, so the dictionary's entries must be taken in
  // order and each list read to its end before `at` moves on.
  while (dict.next()) {
    if (at > invf.size()) FatalError(1, "\"%s\" ends before its last list", invf_path.c_str());
    InvfListReader list(invf.data() + at, invf.size() - at, N, dict.fcnt(), header.InvfLevel,
                        invf_path.c_str());
    // The reader is given everything up to the end of the file, so later lists may follow this
    // one's last posting.
    list.allow_bytes_after();
    uint32_t doc, freq;
    while (list.next(&doc, &freq)) {
      if (words[doc - 1] > UINT32_MAX - freq)
        FatalError(1, "A document of \"%s\" holds more than %u index words", invf_path.c_str(), UINT32_MAX);
      words[doc - 1] += freq;
    }
    // Lists start on byte boundaries, so the bits read are rounded up: 17 bits take (17 + 7) / 8 =
    // 3 bytes.
    at += static_cast<size_t>((list.bit_position() + 7) / 8);
  }
  if (at != invf.size())
    FatalError(1, "\"%s\" holds %zu bytes after its last list", invf_path.c_str(), invf.size() - at);
  return words;
}

std::vector<unsigned char> make_lengths_file(const std::vector<uint32_t>& words, const SkipFileKey& key) {
  // The body is made first because its total and checksum stand in front of it.
  le::Writer body;
  uint64_t total = 0;
  for (uint32_t w : words) {
    body.u32(w);
    total += w;
  }
  le::Writer out;
  out.u32(MAGIC_INVF_LENGTHS).u32(LENGTHS_FILE_VERSION);
  key.write(out);
  out.u64(total).u64(skip_checksum(body.bytes().data(), body.size()));
  out.raw(body.bytes().data(), body.size());
  return out.bytes();
}

DocumentWords::DocumentWords(const unsigned char* bytes, size_t n, const SkipFileKey& key,
                             const std::string& path) {
  auto damaged = [&path](const char* what) { throw FatalExit(1, "\"" + path + "\" " + what); };
  if (n < LENGTHS_HEADER_BYTES) damaged("is too short for its header");
  le::Reader r(bytes, n);
  if (r.u32() != MAGIC_INVF_LENGTHS) damaged("has the wrong magic number");
  if (r.u32() != LENGTHS_FILE_VERSION) damaged("is of another version");
  if (SkipFileKey::read(r) != key)
    damaged("belongs to another inverted file");
  const uint64_t total = r.u64();
  const uint64_t checksum = r.u64();
  // The first size test keeps this subtraction from wrapping below zero, and the 64-bit product
  // cannot wrap for a large num_of_docs.
  if (n - LENGTHS_HEADER_BYTES != 4 * uint64_t{key.num_of_docs})
    damaged("does not hold one length per document of the inverted file");
  if (skip_checksum(bytes + LENGTHS_HEADER_BYTES, n - LENGTHS_HEADER_BYTES) != checksum)
    damaged("fails its checksum");
  words_.resize(key.num_of_docs);
  uint64_t sum = 0;
  for (uint32_t d = 0; d < key.num_of_docs; d++) {
    words_[d] = r.u32();
    sum += words_[d];
  }
  // The checksum covers only the lengths, so the header's total needs a test of its own.
  if (sum != total) damaged("holds a total that is not the sum of its lengths");
  total_ = total;
}

void write_query_sidecars(const std::string& dir, const std::string& name) {
  SkipFileKey key;
  const std::vector<uint32_t> words = count_document_words(dir, name, &key);
  write_synced_file(collection_file_path(dir, name, INVF_LENGTHS_SUFFIX), make_lengths_file(words, key));
  const std::string skips_path = collection_file_path(dir, name, INVF_SKIPS_SUFFIX);
  const std::vector<unsigned char> skips = make_skip_file(dir, name, SKIP_BLOCK_POSTINGS, &words);
  if (skips.empty()) {
    std::remove(skips_path.c_str());
    return;
  }
  write_synced_file(skips_path, skips);
}

void add_query_sidecars(const std::string& dir, const std::string& name) {
  StagingArea area(dir, name, false);
  std::vector<unsigned char> lengths, skips;
  {
    // Both files are complete in memory before either is published, and the read lock ends with
    // this scope.
    CollectionReadLock reading(dir, name);
    SkipFileKey key;
    const std::vector<uint32_t> words = count_document_words(dir, name, &key);
    lengths = make_lengths_file(words, key);
    skips = make_skip_file(dir, name, SKIP_BLOCK_POSTINGS, &words);
  }
  auto publish = [&](const char* suffix, const std::vector<unsigned char>& bytes) {
    const std::string path = collection_file_path(dir, name, suffix);
    const std::string staged = collection_file_path(area.path(), name, suffix);
    write_synced_file(staged, bytes);
    // rename replaces an existing file in one step, so whoever opens the path gets either the old
    // file or the new one, whole.
    if (std::rename(staged.c_str(), path.c_str()) != 0)
      FatalSystemError(1, errno, path, "Couldn't move \"%s\" into place", path.c_str());
  };
  publish(INVF_LENGTHS_SUFFIX, lengths);
  const std::string skips_path = collection_file_path(dir, name, INVF_SKIPS_SUFFIX);
  if (skips.empty()) std::remove(skips_path.c_str());
  else publish(INVF_SKIPS_SUFFIX, skips);
}

}  // namespace qv
