// Clock helpers for the pass reports.
//
// Only calendar time is measured; processor time reads 0, so the per-pass
// times of the driver's report always show "00:00:00.00".
#pragma once

#include <cstdint>

namespace qv {

struct ProgTime {
  double RealTime;
  double CPUTime;
};

// A seconds and microseconds pair, as kept for each pass.
struct TimeVal {
  int32_t tv_sec;
  int32_t tv_usec;
};

double RealTime();                     // calendar time in whole seconds
double CPUTime(double* user, double* sys);  // always 0.0
void GetTime(ProgTime* t);
const char* ElapsedTime(const ProgTime* StartTime, const ProgTime* FinishTime);  // ""
// "hh:mm:ss.ss" in a static buffer that the next call overwrites.
const char* cputime_string(const TimeVal* t);
// Carries whole seconds so that tv_usec lies in range.
void time_normalise(TimeVal* t);

}  // namespace qv
