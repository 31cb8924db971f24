// The pass "ivf.pass2": the end. The lists are moved from their reserved
// places in the working file together behind the header, the list index is
// written, and the pass reports its figures.
#include "src/invert/inversion_pass2_state.h"

#include <unistd.h>

namespace qv::ivf_pass2 {

// ---- the end --------------------------------------------------------------------------

// Moves the lists down behind the header and writes the list index;
// returns the final length of ".invf".
qv_ullong compact() {
  IvfPass2& p = *pass;
  FILE* in = p.invf_in.get();
  FILE* out = p.invf_out.get();
  FILE* idx = p.idx.get();

  invf_file_header h{};
  h.no_of_words = p.S;
  h.no_of_ptrs = p.c.no_of_ptrs;
  h.skip_mode = 0;
  h.InvfLevel = InvfLevel;
  if (fseeko(out, 4, SEEK_SET) != 0 || !write_invf_file_header(out, h)) write_failed(p.path.invf);
  qv_ullong out_pos = INVF_LISTS_OFFSET;

  if (fseeko(p.dict_file.get(), 4, SEEK_SET) != 0) corrupt(p.path.dict, "cannot be read again");
  StemDictReader dict(p.dict_file.get(), p.path.dict.c_str());
  XBuffer<unsigned char> copy;
  if (!copy.allocate(COPY_BYTES)) FatalError(1, "No memory for moving the inverted lists");
  qv_ullong R = FIRST_LIST_BIT;
  for (uint32_t k = 0; k < p.S; k++) {
    if (!dict.next()) corrupt(p.path.dict, "fewer stems than its header says");
    const invf_state_rec& st = p.cache.get(k);
    const qv_ullong next = R + reserved_bits(p.N, dict.fcnt(), dict.wcnt(), st.Disk_B, p.counts);
    // Every stem has a posting, and no list may pass its reserved place.
    if (st.Disk_Ptr <= R || st.Disk_Ptr > next)
      FatalError(1, "The inverted list of stem %u does not fit its place in \"%s\"", k,
                 p.path.invf.c_str());
    const qv_ullong from = R / 8, to = (st.Disk_Ptr + 7) / 8;
    if (out_pos + (to - from) > INVF_MAX_BYTES)
      FatalError(1,
                 "The inverted file would pass %llu bytes, the most its 32-bit list offsets can "
                 "address",
                 static_cast<unsigned long long>(INVF_MAX_BYTES));
    if (!le::write_u32(idx, static_cast<uint32_t>(out_pos))) write_failed(p.path.idx);
    if (fseeko(in, static_cast<off_t>(from), SEEK_SET) != 0) corrupt(p.path.invf, "cannot be read");
    for (qv_ullong at = from; at < to;) {
      size_t n = static_cast<size_t>(std::min<qv_ullong>(COPY_BYTES, to - at));
      size_t got = std::fread(copy.get(), 1, n, in);
      // The working file may end inside the last byte of a list that was
      // never written back in full; what is missing there is zero.
      std::memset(copy.get() + got, 0, n - got);
      at += n;
      if (at == to && (st.Disk_Ptr & 7) != 0)
        copy[n - 1] &= static_cast<unsigned char>(0xFF00u >> (st.Disk_Ptr & 7));
      if (std::fwrite(copy.get(), 1, n, out) != n) write_failed(p.path.invf);
    }
    out_pos += to - from;
    R = next;
  }
  if (std::fflush(out) != 0 || ftruncate(fileno(out), static_cast<off_t>(out_pos)) != 0)
    write_failed(p.path.invf);
  if (!close_written(p.invf_out)) write_failed(p.path.invf);
  if (!le::write_u32(idx, static_cast<uint32_t>(out_pos)) || !close_written(p.idx))
    write_failed(p.path.idx);
  return out_pos;
}

void report(qv_ullong peak, qv_ullong final_size) {
  IvfPass2& p = *pass;
  const Counters& c = p.c;
  PrefixScope prefix("ivf.pass2");
  const qv_ullong sizes[6] = {file_size(p.chunk_file.get()),  file_size(p.trans_file.get()),
                              file_size(p.chunks.get()),      file_size(p.chunk_state.get()),
                              file_size(p.invf_state.get()), peak};
  auto line = [](const char* fmt, qv_ullong bytes) {
    Message(fmt, static_cast<unsigned long long>(bytes));
  };
  Message("File sizes\n");
  line("  Chunk desc    : %10llu bytes\n", sizes[0]);
  line("  Chunk trans   : %10llu bytes\n", sizes[1]);
  line("  Chunks        : %10llu bytes\n", sizes[2]);
  line("  Chunk state   : %10llu bytes\n", sizes[3]);
  line("  Invf state    : %10llu bytes\n", sizes[4]);
  line("  Peak invf     : %10llu bytes\n", sizes[5]);
  line("  Final invf    : %10llu bytes\n", final_size);
  double total = 0;
  for (qv_ullong s : sizes) total += static_cast<double>(s);
  Message("Peak disk usage : %10.2f %%\n", total * 100 / static_cast<double>(final_size));
  const double mb = 1048576.0;
  Message("Pass two data structures      : %6.3f Mbyte\n", static_cast<double>(c.totalDbytes) / mb);
  Message("Pass two hash structure(s)    : %6.3f Mbyte\n", static_cast<double>(c.totalHbytes) / mb);
  Message("Peak extra memory in use      : %6.3f Mbyte\n", c.MaxMemInUse / mb);
  const double total_memory =
      static_cast<double>(c.totalDbytes) + static_cast<double>(c.totalHbytes) + c.MaxMemInUse;
  Message("Peak total memory in use      : %6.3f Mbyte\n", total_memory / mb);
}

}  // namespace qv::ivf_pass2
