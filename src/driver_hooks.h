// Hooks through which a host follows a driver run: told how many source
// bytes have been read after each block, it may show progress or stop the
// run by throwing.
#pragma once

namespace qv {

struct DriverProgress {
  void* context = nullptr;
  void (*on_read)(void* context, unsigned long long bytes_received) = nullptr;
};

// The process-wide hooks (empty by default).
DriverProgress& driver_progress();

}  // namespace qv
