// The CPU count from the process's affinity mask, which the kernel keeps per thread and a new
// thread inherits: the main thread's mask is the process's unless it was changed for itself.
#include "jobs/platform_cpus.h"

#include <sched.h>

namespace jobs {

unsigned usable_cpus() noexcept {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int count = CPU_COUNT(&cpus);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace jobs
