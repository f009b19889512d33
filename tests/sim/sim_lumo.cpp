// The simulated Lumo camera's files and streamer.
#include "tests/sim/sim_lumo.h"

#include <stdio.h>
#include <unistd.h>

#include <sstream>

namespace qrvnsim {

const char* const kLumoBoard = "Lumo";
const char* const kLumoVersion = "Lumo.v1.3.0.17000.140101.1200";
const char* const kLumoMac = "00:11:22:33:44:55";
const char* const kLumoInittab =
    "::sysinit:/etc/init.d/rcS\n"
    "::respawn:/bin/qrvn-streamer\n"
    "::respawn:/sbin/getty -L ttyS0 115200 vt100\n"
    "::ctrlaltdel:/sbin/reboot\n"
    "::shutdown:/bin/umount -a -r\n";

namespace {

const int kStreamerPeriodMs = 40;

// A camera's configuration file as the firmware ships it: a subset of the
// parameter table and keys the recorder does not know.
const char kSystemCfg[] =
    "network.eth0.dhcp=1\n"
    "ntpclient.1.server=pool.ntp.org\n"
    "ntpclient.1.status=1\n"
    "ntpclient.status=1\n"
    "resolv.host.1.name=lumo-cam\n"
    "system.timezone=GMT\n"
    "video.audiotrack.codec=6\n"
    "video.audiotrack.status=1\n"
    "video.audiotrack.volume=50\n"
    "video.brightness=50\n"
    "video.contrast=50\n"
    "video.input.framerate=25\n"
    "video.jpeg.1.fps=1\n"
    "video.jpeg.2.fps=5\n"
    "video.jpeg.3.fps=20\n"
    "video.jpeg.4.fps=30\n"
    "video.motion.status=1\n"
    "video.mpeg.bitrate=2048\n"
    "video.recording.mode=veyra\n"
    "video.rtsp.auth.status=0\n"
    "video.rtsp.port=554\n"
    "video.status=1\n";

const char kProcNetDevHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0 "
    "      0          0\n";

void appendLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Writes a camera file by rename, so readers see the old or the new bytes.
bool writeAtomically(SimCamera& camera, const std::string& path, const std::string& content, int mode = 0644) {
  std::string slash = path.substr(path.rfind('/') + 1);
  std::string temp = "/tmp/.streamer." + slash;
  if (!camera.writeFile(temp, content, mode, true)) return false;
  return rename(camera.hostPath(temp).c_str(), camera.hostPath(path).c_str()) == 0;
}

}  // namespace

bool writeLumoCpu(SimCamera& camera, uint64_t user, uint64_t nice, uint64_t system, uint64_t idle) {
  std::ostringstream text;
  text << "cpu  " << user << " " << nice << " " << system << " " << idle << " 0 0 0 0 0 0\n"
       << "cpu0 " << user << " " << nice << " " << system << " " << idle << " 0 0 0 0 0 0\n"
       << "intr 0\nctxt 0\nbtime 0\nprocesses 1\n";
  return camera.writeFile("/proc/stat", text.str(), 0644, false);
}

bool writeLumoNet(SimCamera& camera, uint64_t rxBytes, uint64_t txBytes) {
  std::ostringstream text;
  text << kProcNetDevHeader << "  eth0: " << rxBytes << "    5000    0    0    0     0          0         0 "
       << txBytes << "    4000    0    0    0     0       0          0\n";
  return camera.writeFile("/proc/net/dev", text.str(), 0644, false);
}

bool writeLumoMem(SimCamera& camera, long long totalKb, long long freeKb) {
  std::ostringstream text;
  text << "MemTotal:        " << totalKb << " kB\n"
       << "MemFree:         " << freeKb << " kB\n"
       << "Buffers:            1024 kB\n"
       << "Cached:             4096 kB\n";
  return camera.writeFile("/proc/meminfo", text.str(), 0644, false);
}

bool installLumoCamera(SimCamera& camera) {
  std::string plugin = camera.readFile("/bin/plugin");
  bool ok = camera.writeFile("/etc/board.info", std::string("board.vendor=Quorvane\nboard.name=") + kLumoBoard +
                                                    "\nboard.hwrev=2\n",
                             0644, false) &&
            camera.writeFile("/etc/version", std::string(kLumoVersion) + "\n", 0644, false) &&
            camera.writeFile("/sys/class/net/eth0/address", std::string(kLumoMac) + "\n", 0644, false) &&
            writeLumoMem(camera, 126000, 31500) && writeLumoCpu(camera, 1000, 0, 500, 8500) &&
            writeLumoNet(camera, 1000000, 2000000) && camera.writeFile("/tmp/system.cfg", kSystemCfg) &&
            !plugin.empty() && camera.writeFile("/usr/etc/init.d/plugin", plugin, 0755, false) &&
            camera.writeFile("/usr/etc/inittab", kLumoInittab, 0644, false) &&
            camera.writeFile("/etc/inittab", kLumoInittab) &&
            camera.writeFile("/var/run/vy2mgr.slot", "") && camera.writeFile("/var/run/video.state", "running\n") &&
            camera.writeFile("/var/run/qrvnconf.runs", "") && camera.writeFile("/var/flash/system.cfg", "") &&
            camera.writeFile("/var/log/vy2mgr.args", "") && camera.writeFile("/var/log/ntpprobe.args", "");
  const char* const liveFiles[] = {"/proc/isp0/command",      "/proc/asound/adda300_RIM", "/proc/asound/adda300_LIM",
                                   "/proc/asound/adda300_RIV", "/proc/asound/adda300_LIV", "/proc/sys/kernel/hostname"};
  for (const char* path : liveFiles) ok = ok && camera.writeFile(path, "");
  return ok;
}

std::string lumoMotionFile(uint32_t cols, uint32_t rows, uint32_t sequence) {
  std::string out;
  appendLe32(out, cols);
  appendLe32(out, rows);
  appendLe32(out, sequence);
  uint64_t cells = static_cast<uint64_t>(cols) * rows;
  for (uint64_t i = 0; i < cells; ++i) out += static_cast<char>((i + sequence) & 0x3f);
  return out;
}

bool writeLumoMotion(SimCamera& camera, uint32_t cols, uint32_t rows, const std::vector<uint8_t>& cells) {
  std::string out;
  appendLe32(out, cols);
  appendLe32(out, rows);
  appendLe32(out, 0);
  out.append(cells.begin(), cells.end());
  return writeAtomically(camera, "/tmp/mv_data", out);
}

void LumoStreamer::start() {
  if (thread_.joinable()) return;
  stop_.store(false);
  thread_ = std::thread([this] { run(); });
}

void LumoStreamer::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

bool LumoStreamer::running() const {
  bool stopped = camera_.readFile("/var/run/video.state").compare(0, 7, "stopped") == 0;
  return !stopped && !camera_.exists("/etc/sim/streamer_off");
}

void LumoStreamer::run() {
  for (uint32_t sequence = 0; !stop_.load(); ++sequence) {
    if (running()) {
      writeRound(sequence);
      // A stop that came between the check and the writes may have removed
      // the files before this round wrote them: a stopped streamer leaves
      // none behind, as the camera's own does.
      if (running()) {
        rounds_.fetch_add(1);
      } else {
        for (const char* path : {"/tmp/ch00.jpeg", "/tmp/ch01.jpeg", "/tmp/ch02.jpeg", "/tmp/ch03.jpeg",
                                 "/tmp/mv_data"}) {
          camera_.removeFile(path);
        }
      }
    }
    usleep(kStreamerPeriodMs * 1000);
  }
}

void LumoStreamer::writeRound(uint32_t sequence) {
  uint32_t cols = kLumoGridCols, rows = kLumoGridRows;
  std::istringstream grid(camera_.readFile("/etc/sim/mv_grid"));
  uint32_t c = 0, r = 0;
  if (grid >> c >> r) {
    cols = c;
    rows = r;
  }
  std::string jpeg = "\xff\xd8\xff\xe0 lumo snapshot " + std::to_string(sequence) + " \xff\xd9";
  for (int ch = 0; ch < 4; ++ch) writeAtomically(camera_, "/tmp/ch0" + std::to_string(ch) + ".jpeg", jpeg);
  int mode = camera_.exists("/etc/sim/mv_unreadable") ? 0 : 0644;
  writeAtomically(camera_, "/tmp/mv_data", lumoMotionFile(cols, rows, sequence), mode);
}

}  // namespace qrvnsim
