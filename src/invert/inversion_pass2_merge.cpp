// The pass "ivf.pass2": the chunks. Each chunk's regions are laid out from
// the chunk file when it starts; a finished chunk waits in the chunks file,
// and the waiting ones are merged, stem by stem, into the working inverted
// file.
#include "src/invert/inversion_pass2_state.h"

#include "lib/bitio_m_mems.h"

namespace qv::ivf_pass2 {

// ---- chunks -----------------------------------------------------------------------

namespace {

void add_chunk_state(qv_ullong pos, uint32_t start_doc, uint32_t N) {
  IvfPass2& p = *pass;
  size_t used = p.c.chunks_read;
  if (used == p.chunk_table.size()) {
    if (!p.chunk_table.resize(2 * used)) FatalError(1, "No memory for the chunk descriptors");
    p.c.totalDbytes += used * sizeof(chunk);
  }
  p.chunk_table[used] = chunk{start_doc, pos, 0, N};
  p.c.chunks_read++;
}

}  // namespace

// Reads the next chunk's description and lays out its regions.
void start_chunk() {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  if (!p.MemoryBuffer) {
    if (p.MemoryBuffer.allocate(p.MemBufSize)) {
      advise_huge_pages(p.MemoryBuffer.get(), p.MemBufSize);
      ChangeMemInUse2(static_cast<int64_t>(p.MemBufSize));
    } else if (p.spare.MemoryBuffer) {
      // The merge in hand holds the other buffer, and there is no room
      // for a second: the chunk waits for that one.
      wait_for_merge();
      std::swap(p.MemoryBuffer, p.spare.MemoryBuffer);
    } else {
      FatalError(1, "Unable to allocate memory for buffer");
    }
  }
  c.docs_left = c.next_docs_left;
  if (c.docs_left == 0) FatalError(1, "The number of docs in the current chunk is 0");
  if (c.docs_left > p.N - c.callnum)
    corrupt(p.path.chunk, "more documents than the dictionary counts");
  InputBits& r = p.chunk_bits;
  c.BufToUse = gamma_decode(r, nullptr) - 1;
  const uint32_t s = gamma_decode(r, nullptr) - 1;
  if (c.BufToUse > p.max_buffer_len) corrupt(p.path.chunk, "a chunk larger than its largest");
  if (s > p.S) corrupt(p.path.chunk, "more stems than the dictionary holds");
  c.local_N = c.docs_left;
  const uint32_t S = p.S;
  word_rec* const words = p.words.get();
  std::fill_n(words, S, word_rec{});
  std::fill_n(p.lg_bs.get(), S, uint8_t{0});

  const qv_ullong buffer_bits = qv_ullong{c.BufToUse} * 8;
  for (uint32_t j = 0; j < s; j++) {
    const uint32_t k = p.trans.occur_to_lexical(j);
    const uint32_t w = gamma_decode(r, nullptr) - 1;
    const uint32_t d = w > 1 ? gamma_decode(r, nullptr) : w;
    if (w == 0) continue;
    if (d == 0 || d > w || d > c.local_N || words[k].left != 0)
      corrupt(p.path.chunk, "stem counts that do not fit the chunk");
    words[k].left = d;
    words[k].occurrences = w;
    const int local_N = static_cast<int>(c.local_N);
    const int b = BIO_Bblock_Init_W(local_N, static_cast<int>(d));
    qv_ullong size = static_cast<qv_ullong>(bblock_bound_bits(local_N, d, b));
    if (p.counts) size += w;
    if (size > buffer_bits) FatalError(1, "Pointers exceed buffer size");
    words[k].ptr = static_cast<uint32_t>(size);
    p.lg_bs[k] = static_cast<uint8_t>(floorlog_2(b));
  }

  const qv_ullong params_pos = BIO_Random_Tell_LL(&p.chunk_state_bits.s);
  qv_ullong t = 0, previous = 0;
  {
    RandomBitStream out(&p.chunk_state_bits.s);
    for (uint32_t k = 0; k < S; k++) {
      word_rec& wr = words[k];
      const uint32_t size = wr.ptr;
      wr.last = c.callnum;
      gamma_encode(out, wr.left + 1, nullptr);
      if (wr.left > 0) {
        delta_encode(out, static_cast<uint32_t>(t - previous + 1), nullptr);
        previous = t;
      }
      wr.ptr = static_cast<uint32_t>(t);
      t += size;
      if (t > buffer_bits) FatalError(1, "Pointers exceed buffer size");
    }
  }
  add_chunk_state(params_pos, c.callnum, c.local_N);
  c.next_docs_left = gamma_decode(r, nullptr) - 1;
}

namespace {

// The waiting chunks: their files, their descriptions and the buffer of
// the last of them, which never went to the chunks file.
struct MergeGroup {
  FILE* chunk_state;
  FILE* chunks;
  random_bitio_state* chunk_state_bits;
  const chunk* chunk_table;
  uint32_t m;
  const uint8_t* buffer;
};

MergeGroup current_group() {
  IvfPass2& p = *pass;
  return {p.chunk_state.get(), p.chunks.get(), &p.chunk_state_bits.s, p.chunk_table.get(),
          p.c.chunks_read, p.MemoryBuffer.get()};
}

// What merging m chunks holds besides the chunks: the readers' blocks.
int64_t merge_memory(uint32_t m) {
  return int64_t{m} * 8 + (2 * int64_t{m} - 1) * (RANDOM_BLOCK_BYTES + sizeof(random_bitio_state));
}

// Copies the postings of the group's chunks into the working file, stem
// by stem, and rewinds the group's chunk state. Touches nothing else of
// the pass but the state records and the working file's writer, so it may
// run beside the inversion of the next chunks.
void merge(const MergeGroup& g) {
  IvfPass2& p = *pass;
  const uint32_t m = g.m;
  BIO_Random_Flush(g.chunk_state_bits);
  if (std::fflush(g.chunk_state) != 0 || std::ferror(g.chunk_state))
    write_failed(p.path.chunk_state);
  if (std::fflush(g.chunks) != 0 || std::ferror(g.chunks)) write_failed(p.path.chunks);

  // One reader of the chunk state per chunk, one of the chunks file per
  // chunk on disk; released with their blocks whatever way this ends.
  struct Readers {
    XBuffer<random_bitio_state> state;
    size_t started = 0;
    ~Readers() {
      for (size_t i = 0; i < started; i++)
        if (state[i].Buf) Xfree(state[i].Buf);
    }
  } params, codes;
  XBuffer<uint32_t> offset, docs;
  if (!params.state.allocate(m) || !codes.state.allocate(m) || !offset.allocate(m) ||
      !docs.allocate(m))
    FatalError(1, "No memory for merging %u chunks", m);
  for (uint32_t i = 0; i < m; i++) {
    params.state[i].Buf = nullptr;
    BIO_Random_Start(g.chunk_state, RANDOM_BLOCK_BYTES, &params.state[i]);
    params.state[i].name = p.path.chunk_state.c_str();
    params.started++;
    BIO_Random_Seek_LL(g.chunk_table[i].params_pos, &params.state[i]);
    offset[i] = 0;
  }
  for (uint32_t i = 0; i + 1 < m; i++) {
    codes.state[i].Buf = nullptr;
    BIO_Random_Start(g.chunks, RANDOM_BLOCK_BYTES, &codes.state[i]);
    codes.state[i].name = p.path.chunks.c_str();
    codes.started++;
  }

  const bool counts = p.counts;
  for (uint32_t k = 0; k < p.S; k++) {
    bool any = false;
    for (uint32_t i = 0; i < m; i++) {
      RandomBitStream r(&params.state[i]);
      uint32_t d = gamma_decode(r, nullptr) - 1;
      if (d > 0) offset[i] += delta_decode(r, nullptr) - 1;
      docs[i] = d;
      any |= d > 0;
    }
    if (!any) continue;
    invf_state_rec& st = p.cache.get(k);
    BIO_Random_Seek_LL(st.Disk_Ptr, &p.invf_bits.s);
    {
      RandomBitStream out(&p.invf_bits.s);
      for (uint32_t i = 0; i < m; i++) {
        const uint32_t d = docs[i];
        if (d == 0) continue;
        const chunk& ch = g.chunk_table[i];
        const uint32_t local_b = static_cast<uint32_t>(
            1 << floorlog_2(BIO_Bblock_Init_W(static_cast<int>(ch.N), static_cast<int>(d))));
        auto copy = [&](auto& in) {
          for (uint32_t j = 0; j < d; j++) {
            uint32_t x = bblock_decode(in, local_b, nullptr);
            if (j == 0) x = static_cast<uint32_t>(x + ch.start_doc - st.Disk_Last);
            st.Disk_Last += x;
            if (st.Disk_Last > ch.start_doc + ch.N) [[unlikely]]
              corrupt(p.path.chunks, "a posting past its chunk");
            bblock_encode(out, x, st.Disk_B, nullptr);
            if (counts) gamma_encode(out, unary_decode(in, nullptr), nullptr);
          }
        };
        if (i + 1 == m) {
          mems_bitio_state ms{const_cast<uint8_t*>(g.buffer), offset[i],
                              static_cast<uint32_t>(p.MemBufSize)};
          MemsBitReader in(&ms);
          copy(in);
        } else {
          BIO_Random_Seek_LL(ch.disk_pos + offset[i], &codes.state[i]);
          RandomBitStream in(&codes.state[i]);
          copy(in);
        }
      }
    }
    st.Disk_Ptr = BIO_Random_Tell_LL(&p.invf_bits.s);
  }
  BIO_Random_Seek(0, g.chunk_state_bits);
}

void empty_chunk_table() {
  Counters& c = pass->c;
  c.chunks_read = 0;
  c.Disk_pos = 0;
  c.disk_chunks = 0;
}

// Merges the waiting chunks on a thread of their own, after the merge
// before them, and hands the next chunks the spare buffer and files.
// False when no thread can be had, with nothing changed but the merge
// before ended.
bool start_merge() {
  IvfPass2& p = *pass;
  wait_for_merge();
  IvfPass2::ChunkSet& s = p.spare;
  std::swap(p.chunk_state, s.chunk_state);
  std::swap(p.chunks, s.chunks);
  std::swap(p.chunk_state_bits.s, s.chunk_state_bits.s);
  std::swap(p.chunk_table, s.chunk_table);
  std::swap(p.MemoryBuffer, s.MemoryBuffer);
  const MergeGroup g{s.chunk_state.get(), s.chunks.get(), &s.chunk_state_bits.s,
                     s.chunk_table.get(), p.c.chunks_read, s.MemoryBuffer.get()};
  if (!p.merging.start([g] { merge(g); })) {
    std::swap(p.chunk_state, s.chunk_state);
    std::swap(p.chunks, s.chunks);
    std::swap(p.chunk_state_bits.s, s.chunk_state_bits.s);
    std::swap(p.chunk_table, s.chunk_table);
    std::swap(p.MemoryBuffer, s.MemoryBuffer);
    return false;
  }
  p.merge_mem = merge_memory(g.m);
  ChangeMemInUse2(p.merge_mem);
  empty_chunk_table();
  return true;
}

}  // namespace

void wait_for_merge() {
  IvfPass2& p = *pass;
  if (!p.merging.pending()) return;
  ChangeMemInUse2(-std::exchange(p.merge_mem, 0));
  p.merging.wait();
}

void end_chunk() {
  IvfPass2& p = *pass;
  Counters& c = p.c;
  // Every region got exactly the postings the first pass counted.
  const word_rec* words = p.words.get();
  for (uint32_t k = 0; k < p.S; k++)
    if (words[k].left != 0 || words[k].occurrences != 0) documents_differ();
  // A merge beside the inversion costs the documents nothing: then each
  // chunk is merged from its buffer as it ends, and never waits on disk.
  if (p.overlap_merges || c.disk_chunks == ChunkLimit || c.next_docs_left == 0) {
    if (p.overlap_merges && c.next_docs_left != 0 && start_merge()) return;
    wait_for_merge();
    const int64_t mem = merge_memory(c.chunks_read);
    ChangeMemInUse2(mem);
    merge(current_group());
    ChangeMemInUse2(-mem);
    empty_chunk_table();
    return;
  }
  FILE* f = p.chunks.get();
  if (fseeko(f, static_cast<off_t>(c.Disk_pos), SEEK_SET) != 0 ||
      std::fwrite(p.MemoryBuffer.get(), 1, c.BufToUse, f) != c.BufToUse)
    write_failed(p.path.chunks);
  p.chunk_table[c.chunks_read - 1].disk_pos = 8 * c.Disk_pos;
  c.Disk_pos += c.BufToUse;
  c.disk_chunks++;
}

}  // namespace qv::ivf_pass2
