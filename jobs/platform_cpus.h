// The pool's one look at the machine: how many CPUs this process may run on.
#pragma once

namespace jobs {

// The CPUs in this process's affinity mask (what `taskset` or a container leaves it); on a
// system without one, the CPUs online. 1 when the system cannot say.
unsigned usable_cpus() noexcept;

}  // namespace jobs
