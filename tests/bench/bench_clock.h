// Timing shared by the benchmarks: seconds per call of a job, found by
// repeating it until a round is long enough to drown the clock's step.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>

namespace bench {

// Processor time of the calling thread: on a machine shared with other
// jobs, the time spent waiting for a processor does not count.
inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Thread processor seconds per call over one round of at least span seconds.
inline double cpu_time_per_call(const std::function<void()> &fn, double span) {
  long calls = 0;
  const double start = thread_cpu_seconds();
  double elapsed = 0;
  do {
    fn();
    ++calls;
    elapsed = thread_cpu_seconds() - start;
  } while (elapsed < span);
  return elapsed / static_cast<double>(calls);
}

// Wall-clock seconds per call: one warm-up call, then the best of five
// rounds of at least span seconds each.
inline double best_time_per_call(const std::function<void()> &fn, double span) {
  fn();
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    long calls = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      fn();
      ++calls;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < span);
    best = std::min(best, elapsed / static_cast<double>(calls));
  }
  return best;
}

}  // namespace bench
