// The cores this process may run on: what "every core" means for a default
// thread count. A process pinned to some of the machine's cores, or held to
// a CPU quota by its control group, gains nothing from threads beyond those.
#pragma once

#include <optional>
#include <string>

namespace columns {

// The cores of the process's CPU affinity, lowered to its control group's
// CPU quota where one is set (rounded up); at least 1.
unsigned availableCores();

// The CPU quota, in whole cores rounded up, of the control group that
// `procCgroup` (the text of /proc/self/cgroup) names, read under
// `cgroupRoot` (/sys/fs/cgroup): the smallest of the group's and its
// parents' quotas, for version 2's cpu.max and version 1's cpu.cfs_quota_us;
// nothing where none is set or none can be read.
std::optional<unsigned> cgroupCoreQuota(const std::string& procCgroup,
                                        const std::string& cgroupRoot);

}  // namespace columns
