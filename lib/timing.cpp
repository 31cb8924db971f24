/*
 * Reads the wall clock in whole seconds through std::time and formats a seconds-plus-microseconds
 * value as hours, minutes and seconds.
 */
#include "lib/timing.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace qv {

double RealTime() { return static_cast<double>(std::time(nullptr)); }

double CPUTime(double* user, double* sys) {
  if (user) *user = 0.0;
  if (sys) *sys = 0.0;
  return 0.0;
}

void GetTime(ProgTime* t) {
  t->RealTime = RealTime();
  t->CPUTime = CPUTime(nullptr, nullptr);
}

const char* ElapsedTime(const ProgTime*, const ProgTime*) { return ""; }

// The buffer is static, so the text lasts only until the next call; 3725.5 seconds give
// "01:02:05.50".
const char* cputime_string(const TimeVal* t) {
  static char buf[15];
  double total = t->tv_sec + t->tv_usec / 1000000.0;
  double hours = std::floor(total / 3600);
  double rest = total - hours * 3600;
  double minutes = std::floor(rest / 60);
  double seconds = rest - minutes * 60;
  std::snprintf(buf, sizeof buf, "%02.0f:%02.0f:%05.2f", hours, minutes, seconds);
  return buf;
}

void time_normalise(TimeVal* t) {
  // A negative part borrows whole seconds: 1 s and -250000 become 0 s and 750000.
  while (t->tv_usec < 0) {
    t->tv_sec -= 1;
    t->tv_usec += 1000000;
  }
  while (t->tv_usec > 1000000) {
    t->tv_usec -= 1000000;
    t->tv_sec += 1;
  }
}

}  // namespace qv
