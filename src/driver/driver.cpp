// The driver loop of src/driver/driver.h: the input, the separator search,
// the delivery of documents to the passes, and the report.

#include "src/driver/driver.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/messages.h"
#include "lib/timing.h"
#include "lib/xmalloc.h"
#include "src/collection/collection_files.h"
#include "src/collection/files.h"
#include "src/driver/batch_runner.h"
#include "src/driver/driver_hooks.h"
#include "src/driver/pass_table.h"
#include "src/driver/pass_worker.h"

namespace qv {

namespace {

constexpr unsigned char SEPARATOR_BYTE = 0x02;
constexpr uint32_t MIN_FREE = 8192;  // refill moves the unfinished document below this
// Reads take at most this much at a time, so that the bytes are still in
// the cache when the separator search and the passes go over them.
constexpr size_t READ_BLOCK = 1024 * 1024;
// The document buffer's size when a pass runs on a thread of its own, and
// when the documents go out in batches: every document in flight must be
// taken back before the buffer moves, so it holds several times what the
// batches in flight hold (two batches of about 1 MB a thread).
constexpr size_t THREADED_BUFFER = 32 * 1024 * 1024;
constexpr size_t BATCHED_BUFFER = 64 * 1024 * 1024;

const char* const kDumpRule = "-=- * -=- * -=- * -=- * -=- * -=- * -=-\n";

void validate(const DriverRun& run) {
  if (!run.collection || !*run.collection)
    FatalError(1, "A document collection name must be specified.");
  if (buf_size < 8192) FatalError(1, "The buffer size must exceed 1024 bytes.");
  if (selected(run, PASS_IVF_1) && selected(run, PASS_IVF_2))
    FatalError(1, "I1 and I2 cannot be done simultaneously.");
  if (selected(run, PASS_TEXT_1) && selected(run, PASS_TEXT_2))
    FatalError(1, "T1 and T2 cannot be done simultaneously.");
  if (run.passes == 0) FatalError(1, "S, T1, T2, I1 or I2 must be specified.");
  for (int i = 0; i < NUM_PASSES; i++)
    if (selected(run, i) && !PassData[i].process)
      FatalError(1, "The pass \"%s\" is not available in this build.", PassData[i].name);
}

// The input: the listed files one after the other as one stream, or the
// standard input when none is listed (which is never closed).
class Input {
 public:
  explicit Input(const std::vector<const char*>& files) : files_(files) {
    fd_ = files_.empty() ? 0 : open_next_file(-1);
  }
  ~Input() {
    if (fd_ > 0) ::close(fd_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Reads up to n bytes; 0 only when every input is exhausted. An empty
  // file in the list is passed over rather than taken as the end.
  size_t read(unsigned char* dst, size_t n) {
    for (;;) {
      if (fd_ < 0) return 0;
      ssize_t got = ::read(fd_, dst, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got < 0) {
        if (errno == EINTR) continue;
        FatalError(1, "Error reading the input: %s", std::strerror(errno));
      }
      fd_ = open_next_file(fd_);
    }
  }

 private:
  // Closes in_fd (unless it is the standard input); -1 when no file is
  // left, else the descriptor of the next listed file.
  int open_next_file(int in_fd) {
    if (in_fd > 0) ::close(in_fd);
    fd_ = -1;
    if (next_ == files_.size()) return -1;
    const char* path = files_[next_++];
    int fd = ::open(path, O_RDONLY);
    if (fd < 0) FatalSystemError(1, errno, path, "Cannot open %s", path);
    return fd;
  }

  std::vector<const char*> files_;
  size_t next_ = 0;
  int fd_ = -1;
};

// Closes the driver's optional output files, whatever way the run ends.
struct OutputFiles {
  FilePtr trace;
  ~OutputFiles() {
    if (Comp_Stats) std::fclose(Comp_Stats);
    Comp_Stats = nullptr;
  }
};

// Releases what the passes hold when a run stops early, and after done.
struct PassesInUse {
  uint8_t passes = 0;
  ~PassesInUse() {
    for (int i = 0; i < NUM_PASSES; i++)
      if ((passes & (1u << i)) && PassData[i].release) PassData[i].release();
  }
};

void open_output_files(const DriverRun& run, int argc, char** argv, OutputFiles& out) {
  if (run.trace != 0) {
    char name[NAME_BUFFER_SIZE];
    const char* path = run.trace_name;
    if (!path) path = make_name(run.collection, TRACE_SUFFIX, name);
    out.trace.reset(std::fopen(path, "ab"));
    if (!out.trace) Message("Unable to open \"%s\". No tracing will be done.", path);
    else std::setvbuf(out.trace.get(), nullptr, _IONBF, 0);
  }
  if (comp_stat_point != 0) {
    char name[NAME_BUFFER_SIZE];
    make_name(run.collection, COMPRESSION_STATS_SUFFIX, name);
    Comp_Stats = std::fopen(name, "wb");
    if (!Comp_Stats) Message("Unable to open \"%s\". No comp. stats. will be generated.", name);
  }
  if (out.trace) {
    FILE* f = out.trace.get();
    std::fputs("\n\n\t\t-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-\n\n", f);
    for (int i = 0; i < argc; i++) std::fprintf(f, "%s ", argv[i]);
    std::fputs("\n\n", f);
  }
}

// A pass failed on this document: report it and, if asked, dump the
// document (0x01 and 0x02 shown as line ends) to the trace file or stderr.
[[noreturn]] void process_failed(const pass_data& pass, const DriverRun& run, FILE* trace,
                                 const unsigned char* doc, size_t len) {
  SystemFailure cause;
  const bool system_cause = take_system_failure(&cause);
  Message("Error during processing of \"%s\"", pass.name);
  if (run.dump || trace) {
    FILE* out = trace ? trace : stderr;
    std::fputs(kDumpRule, out);
    std::string shown(reinterpret_cast<const char*>(doc), len);
    for (char& c : shown)
      if (c == 0x01 || c == 0x02) c = '\n';
    std::fwrite(shown.data(), 1, shown.size(), out);
    std::fputs(kDumpRule, out);
    std::fflush(out);
  }
  std::string line = message_lead() + "Error during processing of \"" + pass.name + "\"";
  if (!system_cause) throw FatalExit(1, line);
  line += ": " + cause.text + ": " + std::strerror(cause.error_number);
  throw FatalExit(1, line, cause.error_number, cause.filename);
}

// The worker's pass failed: reported as process_failed would have, or its
// own fatal error passed on.
[[noreturn]] void worker_failed(PassWorker& worker, const DriverRun& run, FILE* trace,
                                const pass_data& pass) {
  worker.stop();
  if (worker.error()) std::rethrow_exception(worker.error());
  PassWorker::Document d = worker.failed_document();
  process_failed(pass, run, trace, d.text, d.len);
}

// The first separator in [from, end), or end. Documents are often short,
// so the search is inline: 16 bytes a step with SSE2 (always there on
// x86-64), 64 bytes a step with AVX2 where the processor has it (checked
// once), a byte at a time for the tail.
#if defined(__x86_64__)
__attribute__((target("avx2"))) const unsigned char* find_separator_avx2(
    const unsigned char* from, const unsigned char* end) {
  const __m256i separator = _mm256_set1_epi8(static_cast<char>(SEPARATOR_BYTE));
  while (end - from >= 64) {
    __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)), separator);
    __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32)), separator);
    uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(a)) |
                    (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(b))) << 32);
    if (mask) return from + std::countr_zero(mask);
    from += 64;
  }
  while (from < end && *from != SEPARATOR_BYTE) from++;
  return from;
}
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

inline const unsigned char* find_separator(const unsigned char* from, const unsigned char* end) {
#if defined(__x86_64__)
  if (kHaveAvx2 && end - from >= 64) return find_separator_avx2(from, end);
#endif
#if defined(__SSE2__)
  const __m128i separator = _mm_set1_epi8(static_cast<char>(SEPARATOR_BYTE));
  while (end - from >= 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, separator)));
    if (mask) return from + std::countr_zero(mask);
    from += 16;
  }
#endif
  while (from < end && *from != SEPARATOR_BYTE) from++;
  return from;
}

// The document loop. Keeps the unread input in one buffer and never copies
// a document out of it; an unfinished document is moved to the front of
// the buffer only when fewer than MIN_FREE bytes are free behind it.
uint32_t deliver_documents(Input& input, const DriverRun& run, FILE* trace) {
  // The selected passes in table order, so that each document costs only
  // their calls.
  const pass_data* selected_passes[NUM_PASSES];
  int num_selected = 0;
  for (int i = 0; i < NUM_PASSES; i++)
    if (selected(run, i)) selected_passes[num_selected++] = &PassData[i];
  // The second of the text and inversion passes may run on a thread of its
  // own (src/driver/pass_worker.h), which must have taken every document before
  // the buffer moves. The buffer is then larger, so that the threads meet
  // seldom; documents are held to buf_size all the same.
  // With more threads, passes that can be split in two spread the
  // documents over them in batches (src/driver/batch_runner.h), which
  // also take documents in place: the fronts on all threads but this one,
  // which reads and runs the backs, and on two at least, since the fronts
  // together cost more than the passes they split.
  const bool batched = num_selected > 0 && threads_allowed() &&
                       std::all_of(selected_passes, selected_passes + num_selected,
                                   [](const pass_data* p) { return p->batch != nullptr; });
  const bool apart = num_selected == 2 && passes_run_apart(*selected_passes[0], *selected_passes[1]);
  const size_t capacity = batched ? std::max<size_t>(buf_size, BATCHED_BUFFER)
                          : apart ? std::max<size_t>(buf_size, THREADED_BUFFER)
                                  : buf_size;
  XBuffer<unsigned char> buffer;
  if (!buffer.allocate(capacity))
    FatalError(1, "Unable to allocate %u bytes for the document buffer.", static_cast<unsigned>(capacity));
  unsigned char* const start = buffer.get();
  unsigned char* base = start;
  unsigned char* look_pos = start;
  unsigned char* end_pos = start;
  size_t buf_left = capacity;
  size_t num = 1;
  uint32_t documents = 0;
  DriverProgress& progress = driver_progress();
  // Declared after the buffer, so that the threads stop before it goes.
  // A pass whose front cannot be had in this run (src/collection/batch_work.h)
  // leaves the run to the worker.
  PassWorker worker;
  BatchRunner runner;
  const bool in_batches =
      batched && runner.start(std::max(2u, build_threads - 1), selected_passes, num_selected);
  const pass_data* worker_pass = nullptr;
  if (!in_batches && apart && worker.start(*selected_passes[1])) {
    worker_pass = selected_passes[1];
    num_selected = 1;
  }
  const bool threaded = worker_pass || in_batches;
  auto drain_runner = [&] {
    if (in_batches && !runner.drain()) {
      const BatchRunner::Failure& f = runner.failure();
      process_failed(*f.pass, run, trace, f.text, f.len);
    }
  };
  // Waits for the worker's documents; a failure of one ends the run.
  auto drain_worker = [&] {
    if (!worker_pass) return;
    worker.drain();
    if (worker.failed()) worker_failed(worker, run, trace, *worker_pass);
  };
  auto too_long = [&] {
    drain_runner();
    drain_worker();
    Message("Unable to find document terminator (i.e ^B) in the document");
    FatalError(1, "The document is in excess of %d chars long", static_cast<int>(buf_size));
  };

  for (;;) {
    base = look_pos;
    look_pos = const_cast<unsigned char*>(find_separator(look_pos, end_pos));
    while (look_pos == end_pos && num != 0) {
      if (buf_left < MIN_FREE) {
        drain_runner();
        drain_worker();
        size_t kept = static_cast<size_t>(end_pos - base);
        std::memmove(start, base, kept);
        base = start;
        look_pos = end_pos = start + kept;
        buf_left = capacity - kept;
      }
      if (buf_left != 0) {
        num = input.read(end_pos, std::min(buf_left, READ_BLOCK));
        bytes_received += num;
        buf_left -= num;
        end_pos += num;
        if (progress.on_read) progress.on_read(progress.context, bytes_received);
      }
      look_pos = const_cast<unsigned char*>(find_separator(look_pos, end_pos));
      if (buf_left == 0 && base == start && look_pos == end_pos) too_long();
      if (threaded && static_cast<size_t>(look_pos - base) >= buf_size) too_long();
    }
    bool ran_to_end = look_pos == end_pos;
    if (num == 0 && base == end_pos) break;

    size_t len = static_cast<size_t>(look_pos - base);
    if (threaded && len >= buf_size) too_long();
    bytes_processed += len;
    if (in_batches && !runner.add(base, len)) {
      const BatchRunner::Failure& f = runner.failure();
      process_failed(*f.pass, run, trace, f.text, f.len);
    }
    for (int k = 0; !in_batches && k < num_selected; k++) {
      const pass_data& pass = *selected_passes[k];
      if (pass.process(base, len) == -1) {
        // A failure of the worker on an earlier document comes first.
        drain_worker();
        process_failed(pass, run, trace, base, len);
      }
    }
    if (worker_pass) {
      worker.push(base, len);
      if (worker.failed()) drain_worker();
    }
    documents++;
    if (num == 0 && ran_to_end) break;
    look_pos++;  // past the separator
  }
  drain_runner();
  runner.stop();
  drain_worker();
  if (worker_pass) worker.stop();
  return documents;
}

void print_report(const DriverRun& run, const ProgTime times[4], uint32_t documents) {
  Message("%s", "");
  Message("%10s      :    init         process        done", "");
  for (int i = 0; i < NUM_PASSES; i++) {
    if (!selected(run, i)) continue;
    const pass_data& pass = PassData[i];
    std::string init = cputime_string(&pass.init_time);
    std::string process = cputime_string(&pass.process_time);
    std::string done = cputime_string(&pass.done_time);
    Message("%-10s      : %s   %s   %s", pass.name, init.c_str(), process.c_str(), done.c_str());
  }
  Message("%s", "");
  Message("Init time       : %s", ElapsedTime(&times[0], &times[1]));
  Message("Process time    : %s", ElapsedTime(&times[1], &times[2]));
  Message("Done time       : %s", ElapsedTime(&times[2], &times[3]));
  Message("Total time      : %s", ElapsedTime(&times[0], &times[3]));
  Message("Documents       : %u", documents);
}

// The fatal error of a pass's init or done that returned failure; when a
// system call was the cause (a file that could not be created or written),
// the error names that file and the system's reason after the line.
[[noreturn]] void pass_failed(const char* step, const pass_data& pass) {
  SystemFailure cause;
  if (take_system_failure(&cause))
    FatalSystemError(1, cause.error_number, cause.filename, "Error during %s of \"%s\": %s", step,
                     pass.name, cause.text.c_str());
  FatalError(1, "Error during %s of \"%s\"", step, pass.name);
}

}  // namespace

void run_driver(const DriverRun& run, int argc, char** argv) {
  for (pass_data& pass : PassData) pass.init_time = pass.process_time = pass.done_time = TimeVal{};
  validate(run);

  Input input(run.files);
  OutputFiles out;
  open_output_files(run, argc, argv, out);

  ProgTime times[4];
  GetTime(&times[0]);
  PassesInUse in_use;
  for (int i = 0; i < NUM_PASSES; i++) {
    if (!selected(run, i)) continue;
    in_use.passes |= 1u << i;
    if (PassData[i].init(run.collection) == -1) pass_failed("init", PassData[i]);
  }
  GetTime(&times[1]);

  uint32_t documents = deliver_documents(input, run, out.trace.get());
  for (int i = 0; i < NUM_PASSES; i++)
    if (selected(run, i)) time_normalise(&PassData[i].process_time);
  GetTime(&times[2]);

  for (int i = 0; i < NUM_PASSES; i++) {
    if (selected(run, i) && PassData[i].done(run.collection) == -1) pass_failed("done", PassData[i]);
  }
  GetTime(&times[3]);

  print_report(run, times, documents);
}

}  // namespace qv
