// Ping, motion-data reads and statistics of the camera object.

#include "nvr/camera/camera_api_impl.h"
#include "nvr/camera/camera_api_parse.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"

namespace {

// The motion file tells its length in its header, so its download stops
// there. One read of 4 KiB makes libssh2 ask for 16 KiB in one request,
// which brings a whole grid of up to 128 x 127 cells in one answer.
const SftpFileLength kMotionFileLength{4096, motionFileLength};

// Clears a busy flag on every return path of its single-flight call.
class BusyFlagRelease {
 public:
  explicit BusyFlagRelease(std::atomic<bool>& flag) : flag_(flag) {}
  ~BusyFlagRelease() { flag_.store(false); }
  BusyFlagRelease(const BusyFlagRelease&) = delete;
  BusyFlagRelease& operator=(const BusyFlagRelease&) = delete;

 private:
  std::atomic<bool>& flag_;
};

bool claimBusy(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

const uint64_t kWrap = 1ULL << 32;

// The increase of a 32-bit counter; a counter that went down wrapped once.
uint64_t increase32(uint64_t now, uint64_t before) { return static_cast<uint32_t>(now - before); }

}  // namespace

int CameraApiSSH_impl::ping(bool& alive) {
  alive = false;
  if (!checkInitialised() || !checkAlive()) return -1;
  if (!claimBusy(pingBusy_)) return 1;
  BusyFlagRelease release(pingBusy_);
  std::string answer;
  int rc = sshExec(ping_.context, pingCommand_, &answer, nullptr, timings_.commandMs);
  if (rc != 0 || rtrim(answer) != "ok") {
    // The caller reports the lost camera; from here every call fails at once.
    invalidate();
    return 0;
  }
  alive = true;
  return 0;
}

int CameraApiSSH_impl::readMotionData(MvData& grid) {
  if (!checkAlive() || !checkNotRebooting()) return -1;
  if (!claimBusy(motionBusy_)) return 1;
  BusyFlagRelease release(motionBusy_);
  // A configuration update keeps the gate closed while the video service
  // restarts; the time behind it is not motion data lost, so the loss clock
  // starts again from when the gate opened.
  struct timespec gateOpened;
  videoRestartGate_.pass(gateOpened);
  if (!checkAlive() || !checkNotRebooting()) return -1;
  struct timespec start;
  monotonicNow(start);
  ByteBuffer bytes;
  int rc = sftpWaitAndMoveDown(motion_.context, motion_.sftp, kMotionFile, bytes, timings_.motionReadMs,
                               kMotionFileLength);
  if (firstMotionReadPending_) {
    firstMotionReadPending_ = false;
    lastMotionSuccess_ = start;
  }
  if (elapsedMs(lastMotionSuccess_, gateOpened) > 0) lastMotionSuccess_ = gateOpened;
  if (rc != 0) {
    LOG_ERROR("sftpWaitAndMoveDown failure, res=" << rc << uuidTail());
    if (elapsedMs(lastMotionSuccess_, start) > timings_.motionLossMs) {
      LOG_WARN("Motion data inaccessible for 15 seconds, invalidating camera" << uuidTail());
      invalidate();
    }
    return -1;
  }
  lastMotionSuccess_ = start;
  if (parseMotionData(bytes, grid) != 0) {
    LOG_ERROR("Invalid motion data" << uuidTail());
    return -1;
  }
  return 0;
}

int CameraApiSSH_impl::getMotion(MvData& grid) {
  if (!checkInitialised()) return -1;
  int rc = readMotionData(grid);
  if (rc == 1) return 1;
  if (rc != 0) {
    LOG_ERROR("Motion detection failure" << uuidTail());
    return -1;
  }
  if (grid.cols != info_.mvWidth || grid.rows != info_.mvHeight) {
    LOG_ERROR("Motion detector sensor resolution changed" << uuidTail());
    return -1;
  }
  return 0;
}

int CameraApiSSH_impl::getStat(CameraStat& stat) {
  stat = CameraStat();
  std::string ignored;  // the statistics report no status text
  std::unique_ptr<AutoLock> hold;
  if (!openCommandOperation(ignored, hold)) return -1;

  // Downloads one counter file into text; false after logging.
  std::string text;
  auto download = [this, &text](const char* path) {
    ByteBuffer bytes;
    int rc = sftpRecv(cmd_.context, cmd_.sftp, path, bytes, timings_.fileMs);
    if (rc != 0) {
      LOG_ERROR("sftpRecv failure, res=" << rc << uuidTail());
      return false;
    }
    text.assign(bytes.begin(), bytes.end());
    return true;
  };
  if (!download("/proc/meminfo")) return -1;
  std::string error;
  if (!parseMemInfo(text, stat.memUsage, error)) {
    LOG_ERROR(error << uuidTail());
    return -1;
  }

  if (!download("/proc/stat")) return -1;
  CpuTicks ticks;
  if (!parseProcStat(text, ticks)) {
    LOG_ERROR("Failed to parse /proc/stat" << uuidTail());
    return -1;
  }
  const uint64_t user = ticks.user, nice = ticks.nice, system = ticks.system, idle = ticks.idle;
  if (stat_.haveSample) {
    uint64_t busy = increase32(user, stat_.prevUser) + increase32(nice, stat_.prevNice) +
                    increase32(system, stat_.prevSystem);
    uint64_t totalTicks = busy + increase32(idle, stat_.prevIdle);
    if (totalTicks != 0) stat.cpuUsage = static_cast<int>(100.0 * busy / totalTicks);
  }
  stat_.prevUser = user;
  stat_.prevNice = nice;
  stat_.prevSystem = system;
  stat_.prevIdle = idle;

  if (!download("/proc/net/dev")) return -1;
  uint64_t rx = 0, tx = 0;
  if (!parseNetDev(text, rx, tx)) {
    LOG_ERROR("Failed to parse /proc/net/dev" << uuidTail());
    return -1;
  }
  struct timespec now;
  monotonicNow(now);
  if (stat_.haveSample) {
    uint64_t rxBefore = stat_.rxWraps * kWrap + stat_.prevRx;
    uint64_t txBefore = stat_.txWraps * kWrap + stat_.prevTx;
    if (rx < stat_.prevRx) ++stat_.rxWraps;
    if (tx < stat_.prevTx) ++stat_.txWraps;
    uint64_t rxTotal = stat_.rxWraps * kWrap + rx;
    uint64_t txTotal = stat_.txWraps * kWrap + tx;
    stat.rxBytes = rxTotal - stat_.rxBase;
    stat.txBytes = txTotal - stat_.txBase;
    uint64_t ms = static_cast<uint64_t>(elapsedMs(stat_.prevTime, now));
    if (ms != 0) {
      stat.downBps = (rxTotal - rxBefore) * 1000 / ms;
      stat.upBps = (txTotal - txBefore) * 1000 / ms;
    }
  } else {
    stat_.rxBase = rx;
    stat_.txBase = tx;
  }
  stat_.prevRx = rx;
  stat_.prevTx = tx;
  stat_.haveSample = true;
  stat_.prevTime = now;
  return 0;
}
