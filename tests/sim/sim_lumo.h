// A simulated Lumo camera on top of SimCamera: the camera's identity files,
// its /proc counters, its configuration file, the service and NTP programs
// (scripts of camera_bin) and the streamer that keeps writing the motion
// file and the four snapshots.
//
// Camera-side state the scripts keep: /var/run/vy2mgr.slot (the management
// slot's three lines), /var/run/video.state ("running" or "stopped"),
// /var/flash/system.cfg (the flash copy), /var/log/vy2mgr.args and
// /var/log/ntpprobe.args (the last call's arguments, one a line).
//
// Switch files (SimCamera::setSwitch) for the failure paths:
//   vy2mgr_answer, vy2mgr_sleep, vy2mgr_hold,
//   vy2mgr_fail, vy2mgr_stderr                 the management program
//   cfgmtd_fail                                the flash save exits 1
//   qrvnconf_fail                              the configuration tool exits 1
//   plugin_nostart                             "start video" does not start
//   plugin_sleep                               seconds "start video" takes
//   ntpprobe_answer, ntpprobe_sleep            the probe's answer, a slow probe
//   streamer_off                               the streamer writes nothing
//   mv_grid                                    "cols rows" of the motion grid
//   mv_unreadable                              the motion file has mode 0
#ifndef QRVN_TESTS_SIM_SIM_LUMO_H
#define QRVN_TESTS_SIM_SIM_LUMO_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/sim_camera.h"

namespace qrvnsim {

// The healthy camera's identity.
extern const char* const kLumoBoard;    // "Lumo"
extern const char* const kLumoVersion;  // build 17000
extern const char* const kLumoMac;      // "00:11:22:33:44:55"
// The init table: the streamer among the system's other entries.
extern const char* const kLumoInittab;
const int kLumoGridCols = 32;
const int kLumoGridRows = 18;

// Writes the healthy camera's files into camera (before or after start):
// board and version, MAC, /proc files, /tmp/system.cfg, the init script,
// inittab and the files the live commands write; an empty slot and a
// running video service. false on a failed write.
bool installLumoCamera(SimCamera& camera);

// /proc/stat, /proc/net/dev and /proc/meminfo with the given counters.
bool writeLumoCpu(SimCamera& camera, uint64_t user, uint64_t nice, uint64_t system, uint64_t idle);
bool writeLumoNet(SimCamera& camera, uint64_t rxBytes, uint64_t txBytes);
bool writeLumoMem(SimCamera& camera, long long totalKb, long long freeKb);

// The camera's streamer: a thread that every 40 ms (25 Hz) writes
// /tmp/ch00.jpeg to /tmp/ch03.jpeg and /tmp/mv_data, each by rename so a
// reader never sees a partial file, unless the video service is stopped or
// the switch streamer_off is set. The grid size comes from the switch
// mv_grid ("cols rows"), else kLumoGridCols x kLumoGridRows.
class LumoStreamer {
 public:
  explicit LumoStreamer(SimCamera& camera) : camera_(camera), stop_(false), rounds_(0) {}
  ~LumoStreamer() { stop(); }
  LumoStreamer(const LumoStreamer&) = delete;
  LumoStreamer& operator=(const LumoStreamer&) = delete;

  void start();
  // Joins the thread (at most one period). Idempotent.
  void stop();
  // Rounds that wrote the files so far.
  uint64_t rounds() const { return rounds_.load(); }

 private:
  void run();
  // The service runs and the streamer is not switched off.
  bool running() const;
  void writeRound(uint32_t sequence);

  SimCamera& camera_;
  std::atomic<bool> stop_;
  std::atomic<uint64_t> rounds_;
  std::thread thread_;
};

// The motion file's bytes: cols, rows and sequence as little-endian 32-bit
// numbers, then cols x rows cells.
std::string lumoMotionFile(uint32_t cols, uint32_t rows, uint32_t sequence);
// Writes /tmp/mv_data by rename with the given grid (sequence 0), for tests
// that stop the streamer and choose the camera's readings. false on failure.
bool writeLumoMotion(SimCamera& camera, uint32_t cols, uint32_t rows, const std::vector<uint8_t>& cells);

}  // namespace qrvnsim

#endif  // QRVN_TESTS_SIM_SIM_LUMO_H
