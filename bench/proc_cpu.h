// CPU time of other processes from /proc, for the benches that compare our
// CPU with the simulated cameras' (camera_load, system_load).
#ifndef QRVN_BENCH_PROC_CPU_H
#define QRVN_BENCH_PROC_CPU_H

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// One process's CPU reading: its start time (so a reused pid is not taken
// for the same process) and utime + stime + cutime + cstime in ms, which
// include the commands an sshd session ran and reaped.
struct ProcessCpu {
  unsigned long long started = 0;
  double cpuMs = 0;
};

inline bool readProcessCpu(pid_t pid, ProcessCpu& cpu) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return false;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  int i = 3;
  for (; i <= 22 && fields >> f; ++i) {
    if (i >= 14 && i <= 17) ticks += atof(f.c_str());
    if (i == 22) cpu.started = strtoull(f.c_str(), nullptr, 10);
  }
  cpu.cpuMs = ticks * 1000.0 / sysconf(_SC_CLK_TCK);
  return i == 23;
}

// A process's CPU time so far in ms; 0 when it cannot be read.
inline double processCpuMs(pid_t pid) {
  ProcessCpu cpu;
  return readProcessCpu(pid, cpu) ? cpu.cpuMs : 0;
}

typedef std::map<pid_t, ProcessCpu> CpuByPid;

// Readings of every process in pids that can still be read.
inline void sampleCpu(const std::vector<pid_t>& pids, CpuByPid& into) {
  for (pid_t pid : pids) {
    ProcessCpu reading;
    if (readProcessCpu(pid, reading)) into[pid] = reading;
  }
}

// CPU used between two samples by the processes that lived through both
// (short-lived children are in their parents' times once reaped).
inline double cpuBetween(const CpuByPid& before, const CpuByPid& after) {
  double total = 0;
  for (const auto& a : after) {
    auto b = before.find(a.first);
    if (b != before.end() && b->second.started == a.second.started) total += a.second.cpuMs - b->second.cpuMs;
  }
  return total;
}

#endif  // QRVN_BENCH_PROC_CPU_H
