// Random delays at the job pool's synchronisation points, for the stress tests.
//
// Built with -DBUNDLEZIP_PERTURB=ON, every lock, unlock, notify, wait and job hand-over of
// the pool may first yield or sleep a few microseconds. The delays stretch exactly the
// windows in which an ordering fault (a lost wake-up, a change published without the lock)
// shows, so that a test run finds in seconds what ordinary runs show once in thousands.
// The choices come from a seed: BUNDLEZIP_PERTURB_SEED in the environment replays a run
// (as nearly as the system's own scheduling allows); without it a seed is drawn, and the
// first delay prints it on standard error. In the ordinary build perturb_point is empty.
#pragma once

#include <cstdint>

namespace jobs {

#ifdef BUNDLEZIP_PERTURB
inline constexpr bool kPerturbScheduling = true;
#else
inline constexpr bool kPerturbScheduling = false;
#endif

// The seed of this process's delays (drawn or taken from the environment on first use).
std::uint64_t perturb_seed() noexcept;
// With some probability, yields or sleeps 1..50 microseconds.
void perturb_delay() noexcept;

inline void perturb_point() noexcept {
  if constexpr (kPerturbScheduling) perturb_delay();
}

}  // namespace jobs
