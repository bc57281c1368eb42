// The CPU count from the process's affinity mask, which the kernel keeps per thread and a new
// thread inherits: the main thread's mask is the process's unless it was changed for itself.
// Where the system has no affinity mask to ask, the count of CPUs online.
#include "jobs/platform_cpus.h"

#include <unistd.h>

#include "platform_features.h"

#if BUNDLEZIP_HAVE_SCHED_GETAFFINITY
#include <sched.h>
#endif

namespace jobs {

unsigned usable_cpus() noexcept {
#if BUNDLEZIP_HAVE_SCHED_GETAFFINITY
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const long count = CPU_COUNT(&cpus);
#else
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
#endif
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace jobs
