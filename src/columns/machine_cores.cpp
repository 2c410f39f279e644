/*
 * Works out how many cores the process can use: the affinity mask's count, capped by the smallest
 * CPU quota found for its control group or an ancestor. availableCores passes the text of
 * /proc/self/cgroup to cgroupCoreQuota, which turns its lines into folders, reads their quota
 * files and folds the results into one minimum. A quota file that cannot be opened or parsed
 * counts as no limit, so such failures leave the core count as it was. Outside Linux just the
 * hardware count is used.
 */
#include "columns/machine_cores.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace columns {

namespace {

std::optional<std::string> fileText(const std::string& path) {
  std::ifstream stream(path);
  if (!stream) return std::nullopt;
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// ceil(quota / period) for a quota and period in microseconds; nothing for
// an unlimited (or unreadable) one.
std::optional<unsigned> coresOf(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // 150000 over 100000 gives 249999 / 100000 = 2; 50000 over 100000 gives 1.
  const long long cores = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<long long>(cores, UINT32_MAX));
}

// Version 2: "max 100000" or "150000 100000".
std::optional<unsigned> cpuMaxQuota(const std::string& folder) {
  const auto text = fileText(folder + "/cpu.max");
  if (!text) return std::nullopt;
  std::istringstream fields(*text);
  std::string quota;
  long long period = 0;
  if (!(fields >> quota >> period) || quota == "max") return std::nullopt;
  try {
    return coresOf(std::stoll(quota), period);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Version 1: cpu.cfs_quota_us (-1 for none) over cpu.cfs_period_us.
std::optional<unsigned> cfsQuota(const std::string& folder) {
  const auto quota = fileText(folder + "/cpu.cfs_quota_us");
  const auto period = fileText(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  try {
    // stoll stops at the file's trailing newline, and throws on text with no number or one out of
    // range.
    return coresOf(std::stoll(*quota), std::stoll(*period));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The group's folder and each of its parents' up to the root, under `mount`.
std::vector<std::string> foldersUp(const std::string& mount, std::string group) {
  std::vector<std::string> folders;
  while (!group.empty() && group.back() == '/') group.pop_back();
  // For "/a/b": mount/a/b, mount/a, then mount itself, when group is empty and rfind finds no
  // slash.
  for (;;) {
    folders.push_back(mount + group);
    const std::size_t slash = group.rfind('/');
    if (slash == std::string::npos) break;
    group.resize(slash);
  }
  return folders;
}

void lower(std::optional<unsigned>& limit, std::optional<unsigned> other) {
  if (other && (!limit || *other < *limit)) limit = other;
}

}  // namespace

std::optional<unsigned> cgroupCoreQuota(const std::string& procCgroup,
                                        const std::string& cgroupRoot) {
  std::optional<unsigned> limit;
  std::istringstream lines(procCgroup);
  for (std::string line; std::getline(lines, line);) {
    // hierarchy-ID:controllers:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // Everything after the second colon, so a path with colons of its own stays whole.
    const std::string group = line.substr(second + 1);
    if (controllers.empty()) {  // version 2's one hierarchy
      for (const std::string& folder : foldersUp(cgroupRoot, group)) {
        lower(limit, cpuMaxQuota(folder));
      }
      continue;
    }
    std::istringstream names(controllers);
    bool cpu = false;
    // Whole names are compared, so "cpuset" or "cpuacct" alone does not count as "cpu".
    for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    // Mounted under the controllers' names ("cpu,cpuacct"), or "cpu" alone.
    for (const std::string& mount : {cgroupRoot + "/" + controllers, cgroupRoot + "/cpu"}) {
      // Where both mounts lead to the same files, reading them twice does not change a minimum.
      for (const std::string& folder : foldersUp(mount, group)) lower(limit, cfsQuota(folder));
    }
  }
  return limit;
}

unsigned availableCores() {
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the call fails, the hardware count stands.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    cores = std::max(1, CPU_COUNT(&set));
  }
  if (const auto text = fileText("/proc/self/cgroup")) {
    if (const auto quota = cgroupCoreQuota(*text, "/sys/fs/cgroup")) {
      // A quota can only lower the count: with 8 cores, 2 gives 2 and 16 leaves 8.
      cores = std::max(1u, std::min(cores, *quota));
    }
  }
#endif
  return cores;
}

}  // namespace columns
