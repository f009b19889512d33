// qrvn.fwtool run as a program, as its caller runs it: exact standard output
// and exit status, against a simulated camera's real sshd and stand-ins.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "nvr/ssh/camera_remote.h"
#include "tests/sim/sim_camera.h"
#include "tests/support/log_capture.h"
#include "tests/sim/text_peer.h"
#include "tests/support/test_support.h"
#include "tests/support/unusable_firmware_files.h"

#ifndef QRVN_FWTOOL_PATH
#error "QRVN_FWTOOL_PATH must name the built qrvn.fwtool"
#endif

namespace {

using qrvnsim::SimCamera;
using Words = std::vector<std::string>;
using qrvntest::errorMessages;

const char kUsage[] =
    "Usage:  qrvn.fwtool  flash  <host>  <port>  <user>  <pass>  <fw>\n"
    "        qrvn.fwtool reboot  <host>  <port>  <user>  <pass>\n"
    "Options, each at most once, before flash or reboot:\n"
    "  -publicKey <md5>          refuse a camera whose host-key MD5 fingerprint (aa:bb:...) differs\n"
    "  -maxFirmwareBytes <n>     [67108864] largest firmware file flashed\n"
    "\n";
const char kFlashCommand[] = "bgnd -r fwupdate -- /sbin/fwupdate -m";

struct ToolRun {
  int exitStatus = -1;  // -1: did not exit normally
  std::string out;
};

// Runs the tool with args and collects its standard output.
ToolRun runFwtool(const Words& args, const qrvntest::TempDir& tmp) {
  std::string outPath = tmp.file("fwtool.out");
  int status = qrvntest::runInChild(
      [&] {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("qrvn.fwtool"));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(QRVN_FWTOOL_PATH, argv.data());
        return 127;
      },
      outPath, 120000);
  ToolRun run;
  if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  run.out = qrvntest::readFile(outPath);
  return run;
}

// The unit that wrote each error line ("fwtool/main", "nvr/...").
std::string lastUnit(const std::string& out) {
  static const std::regex kUnit(R"( in ([a-z0-9_/]+):\d+ [^\n]*\n$)");
  std::smatch m;
  return std::regex_search(out, m, kUnit) ? m[1].str() : "";
}

std::string firmwareImage(size_t payload, unsigned seed) {
  std::mt19937 gen(seed);
  std::string image = "SIMFWIMG";
  for (size_t i = 0; i < payload; ++i) image += static_cast<char>(gen());
  return image + "SIMFWEND";
}

// A loopback listener that nobody should connect to.
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), port_(0) {
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  bool connected() const {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    close(c);
    return true;
  }

 private:
  int fd_;
  int port_;
};

TEST(FwtoolUsageTest, UnusableCommandLinesPrintTheUsageAndConnectNowhere) {
  qrvntest::TempDir tmp;
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  const std::string port = std::to_string(listener.port());
  const std::string fw = tmp.file("fw.bin");
  const Words cases[] = {
      {},
      {"flash"},
      {"flash", "127.0.0.1", port, "u", "p"},  // flash without its firmware file
      {"FLASH", "127.0.0.1", port, "u", "p", fw},
      {"Reboot", "127.0.0.1", port, "u", "p"},
      {"update", "127.0.0.1", port, "u", "p", fw},
      {"flash", "127.0.0.1", "0", "u", "p", fw},
      {"flash", "127.0.0.1", "65536", "u", "p", fw},
      {"flash", "127.0.0.1", "ssh", "u", "p", fw},
      {"reboot", "127.0.0.1", "22x", "u", "p"},
      {"reboot", "127.0.0.1", "-22", "u", "p"},
      {"reboot", "127.0.0.1", port, "u"},
      {"flash", "127.0.0.1", port, "u", "p", fw, "extra"},
      {"reboot", "127.0.0.1", port, "u", "p", "x", "y"},
      {"-publicKey"},
      {"-publicKey", "reboot", "127.0.0.1", port, "u", "p"},  // the command word taken for the key
      {"-publicKey", "00:11:22", "reboot", "127.0.0.1", port, "u", "p"},
      {"-publicKey", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:fg", "reboot", "127.0.0.1", port, "u", "p"},
      {"-publicKey", "00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff", "reboot", "127.0.0.1", port, "u", "p"},
      {"reboot", "-publicKey", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff", "127.0.0.1", port, "u"},
      {"-maxFirmwareBytes", "0", "flash", "127.0.0.1", port, "u", "p", fw},
      {"-maxFirmwareBytes", "1e6", "flash", "127.0.0.1", port, "u", "p", fw},
      {"-maxFirmwareBytes", "9", "-maxFirmwareBytes", "9", "flash", "127.0.0.1", port, "u", "p", fw},
      {"-maxFirmwareBytes", "flash", "127.0.0.1", port, "u", "p", fw},
  };
  for (const Words& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    ToolRun run = runFwtool(args, tmp);
    EXPECT_EQ(0, run.exitStatus) << shown;
    EXPECT_EQ(kUsage, run.out) << shown;
    EXPECT_FALSE(listener.connected()) << shown;
  }
}

TEST(FwtoolUsageTest, ClosedPortIsAConnectionFailure) {
  qrvntest::TempDir tmp;
  ASSERT_TRUE(qrvntest::writeFile(tmp.file("fw.bin"), firmwareImage(100, 6)));
  int port = 0;
  {
    Listener gone;  // a port that was free a moment ago and is closed now
    port = gone.port();
  }
  ASSERT_GT(port, 0);
  for (const char* command : {"reboot", "flash"}) {
    Words args = {command, "127.0.0.1", std::to_string(port), "u", "p"};
    if (std::string(command) == "flash") args.push_back(tmp.file("fw.bin"));
    ToolRun run = runFwtool(args, tmp);
    EXPECT_EQ(255, run.exitStatus);
    Words messages = errorMessages(run.out);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("SSH connection failure", messages.back()) << run.out;
    EXPECT_EQ("fwtool/main", lastUnit(run.out));
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
      EXPECT_EQ(0u, messages[i].find("Socket connect failure")) << run.out;
    }
  }
}

TEST(FwtoolUsageTest, HostThatCannotBeResolvedIsAConnectionFailure) {
  qrvntest::TempDir tmp;
  ToolRun run = runFwtool({"reboot", "no such host", "22", "u", "p"}, tmp);
  EXPECT_EQ(255, run.exitStatus);
  Words messages = errorMessages(run.out);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("SSH connection failure", messages.back()) << run.out;
}

// A FIFO would block the tool for ever and /dev/zero fill its memory, both
// while logged in: the file is checked before any connection is made.
TEST(FwtoolUsageTest, UnusableFirmwareFileIsRefusedBeforeConnecting) {
  qrvntest::TempDir tmp;
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  std::vector<qrvntest::UnusableFirmwareFile> files =
      qrvntest::makeUnusableFirmwareFiles(tmp, kFirmwareMaxBytesDefault);
  ASSERT_FALSE(files.empty());
  // A file past a cap given on the command line.
  ASSERT_TRUE(qrvntest::writeFile(tmp.file("ten.bin"), "0123456789"));
  files.push_back({tmp.file("ten.bin"), true, "larger than 9 bytes"});
  for (const qrvntest::UnusableFirmwareFile& f : files) {
    SCOPED_TRACE(f.path);
    Words args = {"flash", "127.0.0.1", std::to_string(listener.port()), "u", "p", f.path};
    if (f.path == tmp.file("ten.bin")) args.insert(args.begin(), {"-maxFirmwareBytes", "9"});
    ToolRun run = runFwtool(args, tmp);
    EXPECT_EQ(255, run.exitStatus);
    EXPECT_EQ((Words{"Firmware file=" + f.path + " refused: " + f.reason, "Firmware file access failure"}),
              errorMessages(run.out))
        << run.out;
    EXPECT_FALSE(listener.connected());
  }
}

// A peer that keeps sending text instead of an SSH greeting: the tool gives
// up at its handshake budget instead of reading for ever (the peer stops by
// itself after 20 s, which bounds the run when the budget is not kept).
TEST(FwtoolUsageTest, PeerSendingEndlessTextIsAConnectionFailureAtTheBudget) {
  qrvntest::TempDir tmp;
  qrvnsim::TextPeer chatty("220 this is no ssh server\r\n", qrvnsim::TextPeer::kEndless, 20000);
  ASSERT_GT(chatty.port(), 0);
  ToolRun run = runFwtool({"reboot", "127.0.0.1", std::to_string(chatty.port()), "u", "p"}, tmp);
  EXPECT_EQ(255, run.exitStatus);
  EXPECT_EQ((Words{"timed_libssh2_session_handshake failure, res=-37", "SSH connection failure"}),
            errorMessages(run.out));
  EXPECT_GT(chatty.bytesSent(), 0u);
}

class FwtoolTest : public ::testing::Test {
 protected:
  void SetUp() override { qrvntest::startCameraInNamespaces(camera_); }
  Words args(const std::string& command, const std::string& password = "") const {
    return {command, camera_.host(), std::to_string(camera_.port()), camera_.user(),
            password.empty() ? camera_.password() : password};
  }
  Words flashArgs(const std::string& file) const {
    Words w = args("flash");
    w.push_back(file);
    return w;
  }
  // Writes a firmware file and gives its path.
  std::string firmwareFile(const std::string& content) {
    std::string path = tmp_.file("fw.bin");
    EXPECT_TRUE(qrvntest::writeFile(path, content));
    return path;
  }
  // The one error message of a failed run, written by the tool itself.
  void expectOnlyFailure(const ToolRun& run, const std::string& message) {
    EXPECT_EQ(255, run.exitStatus);
    EXPECT_EQ(Words{message}, errorMessages(run.out)) << run.out;
    EXPECT_EQ("fwtool/main", lastUnit(run.out));
  }
  bool sshdSawAPassword() const { return camera_.sshdLog().find(" password for ") != std::string::npos; }

  SimCamera camera_;
  qrvntest::TempDir tmp_;
};

TEST_F(FwtoolTest, FlashUploadsChecksAndStartsTheUpdate) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string image = firmwareImage(3 << 20, 1);
  ToolRun run = runFwtool(flashArgs(firmwareFile(image)), tmp_);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ("rpc.sts.ok\n", run.out);
  EXPECT_TRUE(camera_.readFile("/tmp/fwupdate.bin") == image) << "uploaded byte-identical";
  struct stat st;
  ASSERT_EQ(0, stat(camera_.hostPath("/tmp/fwupdate.bin").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ((Words{"scp -t '/tmp/fwupdate.bin'", "fwupdate -c", kFlashCommand}), camera_.commands());
  // The update runs in the background: it flashes the image and reboots.
  EXPECT_TRUE(qrvntest::waitUntil([&] { return camera_.readFile("/tmp/sim_reboots") == "reboot\n"; }, 10000));
  EXPECT_TRUE(camera_.readFile("/tmp/flashed.bin") == image);

  // An image of exactly the cap is flashed.
  Words capped = flashArgs(firmwareFile(image));
  capped.insert(capped.begin(), {"-maxFirmwareBytes", std::to_string(image.size())});
  run = runFwtool(capped, tmp_);
  EXPECT_EQ(0, run.exitStatus);
  EXPECT_EQ("rpc.sts.ok\n", run.out);
}

TEST_F(FwtoolTest, RebootRunsTheRebootCommand) {
  QRVN_IN_PRIVATE_NAMESPACES();
  Words withExtra = args("reboot");
  withExtra.push_back("ignored");
  for (const Words& a : {args("reboot"), withExtra}) {
    camera_.clearCommands();
    ToolRun run = runFwtool(a, tmp_);
    EXPECT_EQ(0, run.exitStatus);
    EXPECT_EQ("rpc.sts.ok\n", run.out);
    EXPECT_EQ(Words{"reboot"}, camera_.commands());
  }
  EXPECT_EQ("reboot\nreboot\n", camera_.readFile("/tmp/sim_reboots"));
}

TEST_F(FwtoolTest, WrongPasswordIsAnAuthenticationFailure) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string fw = firmwareFile(firmwareImage(100, 2));
  Words flash = args("flash", "wrong");
  flash.push_back(fw);
  for (const Words& a : {args("reboot", "wrong"), flash}) {
    expectOnlyFailure(runFwtool(a, tmp_), "SSH authentication failure");
  }
  EXPECT_TRUE(camera_.commands().empty());
  EXPECT_FALSE(camera_.exists("/tmp/fwupdate.bin"));
}

TEST_F(FwtoolTest, RejectedImageIsAValidationFailureAndNotFlashed) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const struct {
    const char* image;
    const char* forced;  // fwupdate_check switch; null: the image decides
  } cases[] = {
      {"not a firmware image", nullptr},
      {"SIMFWIMG truncated upload", nullptr},
      {"SIMFWIMG good SIMFWEND", "reject"},
      {"SIMFWIMG good SIMFWEND", "stderr"},
      {"SIMFWIMG good SIMFWEND", "warn"},    // exit status 0, but it said something
      {"SIMFWIMG good SIMFWEND", "silent"},  // said nothing, but exit status 1
  };
  for (const auto& c : cases) {
    if (c.forced) {
      ASSERT_TRUE(camera_.setSwitch("fwupdate_check", c.forced));
    } else {
      ASSERT_TRUE(camera_.clearSwitch("fwupdate_check"));
    }
    camera_.clearCommands();
    SCOPED_TRACE(std::string(c.image) + " / " + (c.forced ? c.forced : "-"));
    expectOnlyFailure(runFwtool(flashArgs(firmwareFile(c.image)), tmp_), "Firmware validation failure");
    EXPECT_EQ((Words{"scp -t '/tmp/fwupdate.bin'", "fwupdate -c"}), camera_.commands());
  }
  EXPECT_FALSE(camera_.exists("/tmp/sim_reboots"));
}

TEST_F(FwtoolTest, FailedStartOfTheUpdateIsAnUpdateFailure) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(camera_.setSwitch("bgnd", "fail"));
  expectOnlyFailure(runFwtool(flashArgs(firmwareFile(firmwareImage(1000, 3))), tmp_), "Firmware update failure");
  EXPECT_EQ((Words{"scp -t '/tmp/fwupdate.bin'", "fwupdate -c", kFlashCommand}), camera_.commands());
}

TEST_F(FwtoolTest, FailedRebootIsARebootFailure) {
  QRVN_IN_PRIVATE_NAMESPACES();
  // The camera closes the connection while the command runs.
  ASSERT_TRUE(camera_.installProgram("reboot", "#!/bin/dash\nkill -9 -1\n"));
  ToolRun run = runFwtool(args("reboot"), tmp_);
  EXPECT_EQ(255, run.exitStatus);
  Words messages = errorMessages(run.out);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("Reboot failure", messages.back()) << run.out;
}

TEST_F(FwtoolTest, UploadTheCameraRefusesIsAnUploadFailure) {
  QRVN_IN_PRIVATE_NAMESPACES();
  // A file of root's that the camera user cannot replace.
  ASSERT_TRUE(camera_.writeFile("/tmp/fwupdate.bin", "old", 0644, false));
  ToolRun run = runFwtool(flashArgs(firmwareFile(firmwareImage(1000, 4))), tmp_);
  EXPECT_EQ(255, run.exitStatus);
  Words messages = errorMessages(run.out);
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(std::regex_match(messages.back(), std::regex("Failed to upload firmware to device-?[0-9]+")))
      << run.out;
  EXPECT_EQ("fwtool/main", lastUnit(run.out));
  EXPECT_EQ(Words{"scp -t '/tmp/fwupdate.bin'"}, camera_.commands()) << "not checked";
  EXPECT_EQ("old", camera_.readFile("/tmp/fwupdate.bin"));
}

TEST_F(FwtoolTest, ExpectedHostKeyIsCheckedBeforeThePasswordIsSent) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string actual = camera_.hostKeyMd5();
  ASSERT_EQ(47u, actual.size());
  const std::string other = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
  Words refused = args("reboot");
  refused.insert(refused.begin(), {"-publicKey", other});
  expectOnlyFailure(runFwtool(refused, tmp_),
                    "Host public key changed, expected=[" + other + "], actual=[" + actual + "]");
  EXPECT_FALSE(sshdSawAPassword());
  EXPECT_TRUE(camera_.commands().empty());

  // The camera's own key passes, in either case of its digits.
  std::string upper = actual;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (const std::string& key : {actual, upper}) {
    Words accepted = flashArgs(firmwareFile(firmwareImage(1000, 5)));
    accepted.insert(accepted.begin(), {"-publicKey", key});
    ToolRun run = runFwtool(accepted, tmp_);
    EXPECT_EQ(0, run.exitStatus) << key;
    EXPECT_EQ("rpc.sts.ok\n", run.out) << key;
  }
}

}  // namespace
