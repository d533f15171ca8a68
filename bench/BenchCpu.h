// CPU time of this process and of the peers a bench starts, for the CPU figures printed beside
// each rate.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace qzv::bench {

// CPU seconds (user + system) this process has used so far.
inline double SelfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The fields of /proc/<pid>/stat after the process name (the first is field 3, the state).
inline std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 > line.size()) return {};
  std::istringstream rest(line.substr(close + 2));
  return {std::istream_iterator<std::string>(rest), {}};
}

// CPU seconds (user + system) another process has used so far.
inline double ProcessCpuSeconds(pid_t pid) {
  const auto f = StatFields(pid);
  if (f.size() <= 12) return 0;
  // utime and stime are fields 14 and 15.
  return (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process, its reaped children and its live descendants.
inline double TreeCpuSeconds(pid_t pid) {
  if (pid <= 0) return 0;
  double total = 0;
  const auto f = StatFields(pid);
  // utime, stime, cutime, cstime are fields 14 to 17.
  if (f.size() > 14)
    for (size_t i = 11; i <= 14; ++i)
      total += std::atof(f[i].c_str()) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child;
    while (children >> child) total += TreeCpuSeconds(child);
  }
  return total;
}

}  // namespace qzv::bench
