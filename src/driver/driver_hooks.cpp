/*
 * Keeps the process-wide hooks in one function-local static, built on first use.
 */
#include "src/driver/driver_hooks.h"

namespace qv {

DriverProgress& driver_progress() {
  static DriverProgress progress;
  return progress;
}

}  // namespace qv
