// Reboot, support bundle, snapshots and firmware update of a connected
// camera object against a simulated Lumo camera with its streamer.
#include "nvr/camera/camera_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nvr/runtime/rpc_status.h"
#include "tests/nvr/camera/lumo_test_camera.h"
#include "tests/nvr/ssh/ssh_test_session.h"
#include "tests/support/open_gate.h"
#include "tests/support/test_support.h"
#include "tests/support/unusable_firmware_files.h"

namespace {

using qrvntest::capturedLog;
using Commands = std::vector<std::string>;

const char kUuidTail[] = ", uuid=cam-uuid-1";
// A user other than the daemon's, as a controller running as its own user.
const uid_t kOtherUser = 65534;
const char kJpegStart[] = "\xff\xd8\xff\xe0 lumo snapshot ";
const char kStopStreamer[] =
    "cp /etc/inittab /tmp/inittab_orig && grep -v qrvn-streamer /etc/inittab > /tmp/inittab && "
    "cp /tmp/inittab /etc/inittab && kill -1 1 && qrvn-streamer -k";
const char kRestoreStreamer[] = "cp /tmp/inittab_orig /etc/inittab && kill -1 1 && qrvn-streamer -k";
const char kUpload[] = "scp -t '/tmp/fwupdate.bin'";
const char* const kStreamerFiles[] = {"/tmp/ch00.jpeg", "/tmp/ch01.jpeg", "/tmp/ch02.jpeg", "/tmp/ch03.jpeg",
                                      "/tmp/mv_data"};

std::string randomText(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(gen());
  return text;
}

// An image the camera's stand-in updater accepts.
std::string goodImage(size_t payload) { return "SIMFWIMG" + randomText(payload, 11) + "SIMFWEND"; }

class CameraMaintenanceTest : public qrvntest::ConnectedCameraTest {
 protected:
  void SetUp() override {
    ConnectedCameraTest::SetUp();
    if (!qrvntest::inPrivateNamespaces() || HasFatalFailure()) return;
    inittab_ = lumo_.camera.readFile("/etc/inittab");
    lumo_.camera.clearCommands();
  }
  // The commands the camera ran since the connect.
  Commands commands() const { return lumo_.camera.commands(); }
  bool streamerFilesExist() const {
    for (const char* f : kStreamerFiles) {
      if (!lumo_.camera.exists(f)) return false;
    }
    return true;
  }
  // The streamer runs under the untouched init table and writes its files.
  void expectStreamerRestored() {
    EXPECT_EQ(inittab_, lumo_.camera.readFile("/etc/inittab"));
    EXPECT_EQ("running\n", lumo_.camera.readFile("/var/run/video.state"));
    EXPECT_TRUE(streamerFilesExist());
  }
  std::string firmwareFile(const std::string& content) {
    std::string path = tmp_.file("fw.bin");
    EXPECT_TRUE(qrvntest::writeFile(path, content));
    return path;
  }
  // Runs op, expecting -1 with status and message in the log; gives the log.
  std::string expectFailure(const std::function<int(std::string&)>& op, const std::string& status,
                     const std::string& message) {
    std::string got = "preset";
    int rc = 0;
    std::string log = capturedLog([&] { rc = op(got); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(status, got);
    EXPECT_TRUE(loggedWithUuid(log, message)) << log;
    return log;
  }
  // The log has a line with message that ends with the camera's uuid.
  static bool loggedWithUuid(const std::string& log, const std::string& message) {
    size_t at = log.find(message);
    if (at == std::string::npos) return false;
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return line.size() >= strlen(kUuidTail) && line.compare(line.size() - strlen(kUuidTail), std::string::npos,
                                                            kUuidTail) == 0;
  }

  std::string inittab_;
  qrvntest::TempDir tmp_;
};

TEST_F(CameraMaintenanceTest, SupportBundlesArriveByteIdentical) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const size_t sizes[] = {1, 40000, 10 << 20};
  const std::string local = tmp_.file("support.bin");
  // An existing local file is replaced, not appended to, and keeps the
  // owner and mode its maker gave it.
  ASSERT_TRUE(qrvntest::writeFile(local, std::string(50000, 'o')));
  ASSERT_EQ(0, chown(local.c_str(), kOtherUser, kOtherUser));
  ASSERT_EQ(0, chmod(local.c_str(), 0604));
  unsigned seed = 1;
  for (size_t size : sizes) {
    const std::string bundle = randomText(size, seed++);
    ASSERT_TRUE(lumo_.camera.setSwitch("support_bundle", bundle));
    lumo_.camera.clearCommands();
    std::string status = "preset";
    ASSERT_EQ(0, camera_->getSupportInfo(local, status)) << size;
    EXPECT_TRUE(qrvntest::readFile(local) == bundle) << "bundle of " << size << " bytes";
    EXPECT_EQ((Commands{"rm /tmp/lumo.sup", "support /tmp/tmpdir /tmp/lumo.sup", "scp -pf '/tmp/lumo.sup'"}),
              commands());
    struct stat st;
    ASSERT_EQ(0, stat(local.c_str(), &st));
    EXPECT_EQ(kOtherUser, st.st_uid);
    EXPECT_EQ(0604u, st.st_mode & 07777);
  }
}

TEST_F(CameraMaintenanceTest, SupportBundleTheCameraDidNotMakeIsAnSshError) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string local = tmp_.file("support.bin");
  for (const char* result : {"missing", "empty", "fail"}) {
    SCOPED_TRACE(result);
    ASSERT_TRUE(lumo_.camera.setSwitch("support_result", result));
    expectFailure([&](std::string& s) { return camera_->getSupportInfo(local, s); }, kStsErrorSsh,
                  "AutoScpRecv failure, res=");
    EXPECT_NE(0, access(local.c_str(), F_OK)) << "the local file is not touched";
  }
}

// A new snapshot's mode is 0666 less the umask: under 022 a controller
// running as its own user reads it, under 077 only the daemon's user does.
TEST_F(CameraMaintenanceTest, SnapshotsOfEveryChannelArrive) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_EQ(0, chmod(tmp_.path().c_str(), 0711));  // the other user may reach the files
  const struct {
    mode_t mask;
    int mode;
    const char* otherUserReads;  // the other user's error text; "" when it reads the file
  } cases[] = {
      {022, 0644, ""},
      {077, 0600, "Permission denied"},
  };
  for (const auto& c : cases) {
    qrvntest::UmaskScope scope(c.mask);
    for (int channel = 0; channel < 4; ++channel) {
      SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << c.mask << std::dec << ", channel " << channel);
      const std::string local = tmp_.file("snap" + std::to_string(c.mask) + "-" + std::to_string(channel));
      std::string status = "preset";
      ASSERT_EQ(0, camera_->getSnapshot(channel, local, status));
      const std::string jpeg = qrvntest::readFile(local);
      EXPECT_EQ(0u, jpeg.find(kJpegStart));
      EXPECT_EQ(c.mode, qrvntest::permissionsOf(local));
      std::string content, reason;
      qrvntest::readFileAsUser(kOtherUser, local, content, reason);
      EXPECT_EQ(c.otherUserReads, reason);
      if (reason.empty()) {
        EXPECT_EQ(jpeg, content);
      }
      // The camera's file was moved aside before it was read.
      const std::string moved = "/tmp/ch0" + std::to_string(channel) + ".jpeg_tmp_sftp";
      EXPECT_TRUE(lumo_.camera.exists(moved)) << moved;
    }
  }
  EXPECT_TRUE(commands().empty()) << "snapshots travel over SFTP only";
}

// Operations from several workers share the command session one at a time.
TEST_F(CameraMaintenanceTest, ConcurrentOperationsTakeTurnsOnTheCommandSession) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(lumo_.camera.setSwitch("support_bundle", randomText(200000, 5)));
  const int rounds = 5;
  std::atomic<int> failures(0);
  auto worker = [&](int id) {
    for (int i = 0; i < rounds; ++i) {
      std::string status;
      const std::string local = tmp_.file("w" + std::to_string(id));
      int rc = id == 0 ? camera_->getSupportInfo(local, status) : camera_->getSnapshot(id - 1, local, status);
      CameraStat stat;
      if (rc != 0 || camera_->getStat(stat) != 0) failures.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < 3; ++id) threads.emplace_back(worker, id);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  bool alive = false;
  EXPECT_EQ(0, camera_->ping(alive));
  EXPECT_TRUE(alive);
}

// A support bundle and a snapshot of one camera saved to one path, the
// snapshot asked for while the bundle is being stored: the snapshot does not
// reach the file before the bundle's save has returned, so the file ends up
// as one of the two whole, never the snapshot over part of the bundle or a
// bundle emptied halfway. The bundle's open of the file is held to keep its
// save unfinished; the streamer is stopped so that the snapshot is waiting
// on the camera and its save would go ahead at once.
TEST_F(CameraMaintenanceTest, ConcurrentSavesToOnePathLeaveOneWholeFile) {
  QRVN_IN_PRIVATE_NAMESPACES();
  lumo_.streamer.stop();
  const std::string bundle = randomText(1 << 20, 9);
  const std::string jpeg = std::string(kJpegStart) + "0 \xff\xd9";
  ASSERT_TRUE(lumo_.camera.setSwitch("support_bundle", bundle));
  ASSERT_TRUE(lumo_.camera.writeFile("/tmp/ch00.jpeg", jpeg));
  const std::string local = tmp_.file("both");
  ASSERT_TRUE(qrvntest::writeFile(local, "made by the controller"));
  int bundleRc = -1, snapshotRc = -1;
  std::string bundleStatus, snapshotStatus;
  std::thread first, second;
  {
    qrvntest::OpenGate gate(local);
    ASSERT_TRUE(gate.isInitialized());
    first = std::thread([&] { bundleRc = camera_->getSupportInfo(local, bundleStatus); });
    EXPECT_TRUE(gate.awaitOpen(20000)) << "the bundle's save never opened the file";
    second = std::thread([&] { snapshotRc = camera_->getSnapshot(0, local, snapshotStatus); });
    EXPECT_FALSE(gate.awaitOpen(1000)) << "the snapshot's save opened the file while the bundle's was unfinished";
    EXPECT_TRUE(lumo_.camera.exists("/tmp/ch00.jpeg")) << "the snapshot was fetched meanwhile";
  }  // the held opens go on
  first.join();
  second.join();
  ASSERT_EQ(0, bundleRc) << bundleStatus;
  ASSERT_EQ(0, snapshotRc) << snapshotStatus;
  const std::string stored = qrvntest::readFile(local);
  EXPECT_TRUE(stored == bundle || stored == jpeg)
      << stored.size() << " bytes, starting " << testing::PrintToString(stored.substr(0, 40));
}

TEST_F(CameraMaintenanceTest, ResolutionOutsideTheChannelsIsRefused) {
  QRVN_IN_PRIVATE_NAMESPACES();
  for (int resolution : {-1, 4, 1000}) {
    const std::string local = tmp_.file("snap.jpeg");
    expectFailure([&](std::string& s) { return camera_->getSnapshot(resolution, local, s); },
                  kStsErrorUnspecified, "Invalid resolution requested");
    EXPECT_NE(0, access(local.c_str(), F_OK));
  }
}

// A local path that cannot take the download is that request's I/O error,
// logged with the path and the reason; none of them waits, and the camera
// serves the next request.
TEST_F(CameraMaintenanceTest, UnwritableLocalPathIsAnIoError) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string fifo = tmp_.file("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {tmp_.file("no/such/dir/file"), "No such file or directory"},
      {tmp_.path(), "Is a directory"},
      {fifo, "No such device or address"},  // nobody reads it
      {"/dev/null", "not a regular file"},
      {"/dev/full", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string why = "File=" + c.path + " not written: " + c.reason;
    std::string log = expectFailure([&](std::string& s) { return camera_->getSnapshot(2, c.path, s); },
                                    kStsErrorIoHdd, "Failed to store JPEG snapshot into file=" + c.path);
    EXPECT_TRUE(loggedWithUuid(log, why)) << log;
    log = expectFailure([&](std::string& s) { return camera_->getSupportInfo(c.path, s); }, kStsErrorIoHdd,
                        "Failed to store camera support info into file=" + c.path);
    EXPECT_TRUE(loggedWithUuid(log, why)) << log;
  }
  std::string status;
  EXPECT_EQ(0, camera_->getSnapshot(0, tmp_.file("snap.jpeg"), status));
  EXPECT_EQ(0u, qrvntest::readFile(tmp_.file("snap.jpeg")).find("\xff\xd8\xff\xe0 lumo snapshot "));
}

TEST_F(CameraMaintenanceTest, GoodImageIsFlashedAndTheCameraRebooting) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string image = goodImage(3 << 20);
  std::string status = "preset";
  ASSERT_EQ(0, camera_->updateFirmware(firmwareFile(image), status));
  EXPECT_EQ((Commands{kStopStreamer, kUpload, "fwupdate -c", "fwupdate -m"}), commands());
  EXPECT_TRUE(lumo_.camera.readFile("/tmp/fwupdate.bin") == image) << "uploaded byte-identical";
  struct stat st;
  ASSERT_EQ(0, stat(lumo_.camera.hostPath("/tmp/fwupdate.bin").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(lumo_.camera.readFile("/tmp/flashed.bin") == image);
  EXPECT_EQ("reboot\n", lumo_.camera.readFile("/tmp/sim_reboots"));
  EXPECT_EQ("stopped init\n", lumo_.camera.readFile("/var/run/video.state")) << "the streamer stays stopped";

  // Rebooting: every operation but the ping refuses, without remote traffic.
  lumo_.camera.clearCommands();
  const std::string local = tmp_.file("after");
  const std::string refused = "Camera is about to reboot";
  expectFailure([&](std::string& s) { return camera_->getSnapshot(0, local, s); }, kStsErrorCameraRebooting,
                refused);
  expectFailure([&](std::string& s) { return camera_->getSupportInfo(local, s); }, kStsErrorCameraRebooting,
                refused);
  expectFailure([&](std::string& s) { return camera_->updateFirmware(firmwareFile(image), s); },
                kStsErrorCameraRebooting, refused);
  expectFailure(
      [&](std::string& s) {
        ConfigValueMap values;
        std::string ntp;
        return camera_->updateConfigFile(values, false, ntp, s);
      },
      kStsErrorCameraRebooting, refused);
  std::string log = capturedLog([&] {
    EXPECT_EQ(-1, camera_->reboot());
    CameraStat stat;
    EXPECT_EQ(-1, camera_->getStat(stat));
    MvData grid;
    EXPECT_EQ(-1, camera_->getMotion(grid));
  });
  EXPECT_TRUE(loggedWithUuid(log, refused)) << log;
  EXPECT_TRUE(commands().empty());
  bool alive = false;
  EXPECT_EQ(0, camera_->ping(alive));
  EXPECT_TRUE(alive);
}

TEST_F(CameraMaintenanceTest, RejectedImageBringsTheStreamerBack) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const struct {
    const char* image;
    const char* check;  // fwupdate_check switch; null: the image decides
  } cases[] = {
      {"not a firmware image", nullptr},
      {"SIMFWIMG good SIMFWEND", "stderr"},  // said so on its error output only
      {"SIMFWIMG good SIMFWEND", "silent"},  // said nothing, but exit status 1
      {"SIMFWIMG good SIMFWEND", "flood"},   // said more than any answer the daemon keeps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " / " + (c.check ? c.check : "-"));
    if (c.check) {
      ASSERT_TRUE(lumo_.camera.setSwitch("fwupdate_check", c.check));
    }
    lumo_.camera.clearCommands();
    const std::string file = firmwareFile(c.image);
    expectFailure([&](std::string& s) { return camera_->updateFirmware(file, s); },
                  kStsErrorFirmwareImageCorrupt, "Invalid firmware image");
    EXPECT_EQ((Commands{kStopStreamer, kUpload, "fwupdate -c", kRestoreStreamer}), commands());
    expectStreamerRestored();
  }
  EXPECT_FALSE(lumo_.camera.exists("/tmp/sim_reboots"));
  // Not rebooting: the camera still serves snapshots.
  std::string status;
  EXPECT_EQ(0, camera_->getSnapshot(1, tmp_.file("snap.jpeg"), status));
}

class CameraMaintenanceShortWaitTest : public CameraMaintenanceTest {
 protected:
  CameraMaintenanceShortWaitTest() { timings_ = qrvntest::shortStreamerWait(); }
};

TEST_F(CameraMaintenanceShortWaitTest, StreamerThatDoesNotComeBackIsAnSshError) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(lumo_.camera.setSwitch("streamer_noreturn"));
  const std::string file = firmwareFile("not a firmware image");
  expectFailure([&](std::string& s) { return camera_->updateFirmware(file, s); }, kStsErrorSsh,
                "sftpWaitForFilesExist timeout, you may see a many red messages below");
  EXPECT_EQ(inittab_, lumo_.camera.readFile("/etc/inittab")) << "the init table is restored all the same";
}

TEST_F(CameraMaintenanceTest, FailedUploadBringsTheStreamerBack) {
  QRVN_IN_PRIVATE_NAMESPACES();
  // A file of root's that the camera user cannot replace.
  ASSERT_TRUE(lumo_.camera.writeFile("/tmp/fwupdate.bin", "old", 0644, false));
  const std::string file = firmwareFile(goodImage(1000));
  expectFailure([&](std::string& s) { return camera_->updateFirmware(file, s); }, kStsErrorSsh,
                "AutoScpSend failure, res=");
  EXPECT_EQ((Commands{kStopStreamer, kUpload, kRestoreStreamer}), commands()) << "no check of a partial image";
  expectStreamerRestored();
}

TEST_F(CameraMaintenanceTest, FailedFlashIsAFailureAndBringsTheStreamerBack) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(lumo_.camera.setSwitch("fwupdate_flash", "fail"));
  const std::string file = firmwareFile(goodImage(1000));
  expectFailure([&](std::string& s) { return camera_->updateFirmware(file, s); }, kStsErrorSsh,
                "Firmware flash failure, exit=1");
  EXPECT_EQ((Commands{kStopStreamer, kUpload, "fwupdate -c", "fwupdate -m", kRestoreStreamer}), commands());
  expectStreamerRestored();
  std::string status;
  EXPECT_EQ(0, camera_->getSnapshot(0, tmp_.file("snap.jpeg"), status)) << "not rebooting";
}

// Only a regular file within the cap is read, and before the command
// session is taken: nothing reaches the camera.
TEST_F(CameraMaintenanceTest, UnusableLocalImageIsRefusedBeforeAnyRemoteCommand) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::vector<qrvntest::UnusableFirmwareFile> files =
      qrvntest::makeUnusableFirmwareFiles(tmp_, kFirmwareMaxBytesDefault);
  ASSERT_FALSE(files.empty());
  for (const qrvntest::UnusableFirmwareFile& f : files) {
    SCOPED_TRACE(f.path);
    std::string log = expectFailure([&](std::string& s) { return camera_->updateFirmware(f.path, s); },
                                    kStsErrorIoHdd,
                                    f.opens ? "stringsteam::rdbuf failure" : "Failed to open firmware file");
    EXPECT_TRUE(qrvntest::contains(log, "Firmware file=" + f.path + " refused: " + f.reason)) << log;
  }
  EXPECT_TRUE(commands().empty());
}

TEST_F(CameraMaintenanceTest, RebootMarksTheCameraRebooting) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_EQ(0, camera_->reboot());
  EXPECT_EQ(Commands{"reboot"}, commands());
  EXPECT_EQ("reboot\n", lumo_.camera.readFile("/tmp/sim_reboots"));
  std::string log = capturedLog([&] { EXPECT_EQ(-1, camera_->reboot()); });
  EXPECT_TRUE(loggedWithUuid(log, "Camera is about to reboot")) << log;
  EXPECT_EQ(Commands{"reboot"}, commands()) << "the second reboot sent nothing";
}

TEST_F(CameraMaintenanceTest, RebootThatLosesTheConnectionFails) {
  QRVN_IN_PRIVATE_NAMESPACES();
  // The camera user's processes die, the sessions' server side with them.
  ASSERT_TRUE(lumo_.camera.installProgram("reboot", "#!/bin/dash\nkill -9 -1\n"));
  int rc = 0;
  std::string log = capturedLog([&] { rc = camera_->reboot(); });
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(loggedWithUuid(log, "sshExec failure, res=")) << log;
  std::string status;
  log = capturedLog([&] { EXPECT_EQ(-1, camera_->getSnapshot(0, tmp_.file("snap.jpeg"), status)); });
  EXPECT_EQ(kStsErrorSsh, status) << "not marked rebooting: the next operation tries the camera";
}

}  // namespace
