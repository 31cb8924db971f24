// Hooks through which a host follows a driver run: told how many source
// bytes have been read after each block, it may show progress or stop the
// run by throwing (the run unwinds through its RAII holders, so a stopped
// run leaves no memory or open file behind).
#pragma once

namespace qv {

struct DriverProgress {
  void* context = nullptr;
  void (*on_read)(void* context, unsigned long long bytes_received) = nullptr;
};

// The process-wide hooks (empty by default).
DriverProgress& driver_progress();

// Installs `hooks` for as long as it lives, then puts the previous ones
// back, however the scope is left.
class DriverProgressScope {
 public:
  explicit DriverProgressScope(const DriverProgress& hooks) : saved_(driver_progress()) {
    driver_progress() = hooks;
  }
  ~DriverProgressScope() { driver_progress() = saved_; }
  DriverProgressScope(const DriverProgressScope&) = delete;
  DriverProgressScope& operator=(const DriverProgressScope&) = delete;

 private:
  DriverProgress saved_;
};

}  // namespace qv
