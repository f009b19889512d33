// qrvn.fwtool: flashes a firmware image onto a camera, or reboots it, over
// SSH with a user name and password. Its caller reads the exit status and
// standard output: "rpc.sts.ok" and 0 on success, an error line and 255 on
// the first failure, the usage and 0 for a command line it cannot use.
//
//   qrvn.fwtool [options] flash  host port user password firmware-file
//   qrvn.fwtool [options] reboot host port user password [ignored]
//
// Options, each at most once and before the command word:
//   -publicKey <md5>           a camera whose host-key MD5 fingerprint
//                              ("aa:bb:..."; the digits in either case)
//                              differs is refused before the password is sent
//   -maxFirmwareBytes <bytes>  the largest firmware file flashed (default
//                              kFirmwareMaxBytesDefault, 64 MiB)
//
// The flash reads the firmware file before it connects: a file that is not
// a regular one (a FIFO, a device), is empty or is larger than the cap is
// refused without a connection. It then uploads and checks the image
// (camera_remote.h) and starts the flash in the background. A start that
// ends with a non-zero exit status is a failure even when it printed
// nothing.
//
// Everything is logged through the shared logger at its built-in settings
// (console on, no colour, no tee file). One thread; no state between runs.
#include <ctype.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"
#include "nvr/ssh/camera_remote.h"
#include "nvr/ssh/libssh2_api.h"

namespace {

const int kExitFailure = 255;
const char* const kFlashCommand = "bgnd -r fwupdate -- /sbin/fwupdate -m";
const char* const kRebootCommand = "reboot";

struct FwtoolArgs {
  std::string command;    // "flash" or "reboot"
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string firmware;   // flash only
  std::string publicKey;  // expected fingerprint, lower case; empty: any key
  size_t maxFirmwareBytes = kFirmwareMaxBytesDefault;
};

// The two command forms, then the options that may come before them, then
// an empty line.
void printFwtoolUsage() {
  logWrite(
      "Usage:  qrvn.fwtool  flash  <host>  <port>  <user>  <pass>  <fw>\n"
      "        qrvn.fwtool reboot  <host>  <port>  <user>  <pass>\n"
      "Options, each at most once, before flash or reboot:\n"
      "  -publicKey <md5>          refuse a camera whose host-key MD5 fingerprint (aa:bb:...) differs\n"
      "  -maxFirmwareBytes <n>     [" +
          std::to_string(kFirmwareMaxBytesDefault) +
          "] largest firmware file flashed\n"
          "\n",
      kLogInfo);
}

// A decimal port 1 to 65535, digits only.
bool parsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  long value = strtol(text.c_str(), nullptr, 10);
  if (value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

// 16 two-digit hexadecimal numbers joined by ':', given back in lower case,
// the form the SSH layer gives the camera's key in.
bool parseFingerprint(const std::string& text, std::string& fingerprint) {
  if (text.size() != 47) return false;
  fingerprint.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool colon = i % 3 == 2;
    if (colon ? c != ':' : !isxdigit(c)) return false;
    fingerprint += static_cast<char>(tolower(c));
  }
  return true;
}

// A decimal byte count of 1 or more, digits only.
bool parseByteCount(const std::string& text, size_t& count) {
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long value = strtoull(text.c_str(), nullptr, 10);
  if (value == 0) return false;
  count = static_cast<size_t>(value);
  return true;
}

// false when the usage is to be printed.
bool parseArgs(int argc, char** argv, FwtoolArgs& args) {
  std::vector<std::string> words(argv + 1, argv + argc);
  bool haveKey = false, haveCap = false;
  while (!words.empty() && (words[0] == "-publicKey" || words[0] == "-maxFirmwareBytes")) {
    bool key = words[0] == "-publicKey";
    bool& seen = key ? haveKey : haveCap;
    if (seen || words.size() < 2) return false;
    if (key ? !parseFingerprint(words[1], args.publicKey) : !parseByteCount(words[1], args.maxFirmwareBytes)) {
      return false;
    }
    seen = true;
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.size() != 5 && words.size() != 6) return false;
  args.command = words[0];
  if (args.command != "flash" && args.command != "reboot") return false;
  if (args.command == "flash" && words.size() != 6) return false;
  if (!parsePort(words[2], args.port)) return false;
  args.host = words[1];
  args.user = words[3];
  args.password = words[4];
  if (args.command == "flash") args.firmware = words[5];
  return true;
}

// libssh2's process-wide state, shut down last.
class Libssh2Guard {
 public:
  Libssh2Guard() : initialized_(false), ok_(false) { initLibssh2(initialized_, ok_); }
  ~Libssh2Guard() { cleanupLibssh2(initialized_); }
  Libssh2Guard(const Libssh2Guard&) = delete;
  Libssh2Guard& operator=(const Libssh2Guard&) = delete;
  bool ok() const { return ok_; }

 private:
  bool initialized_;
  bool ok_;
};

int reboot(SshSessionContext& context) {
  if (sshExec(context, kRebootCommand, nullptr, nullptr, kCameraCommandBudgetMs) != 0) {
    LOG_ERROR("Reboot failure");
    return -1;
  }
  return 0;
}

int flash(SshSessionContext& context, const ByteBuffer& image) {
  int uploadResult = 0;
  int rc = uploadAndCheckFirmware(context, image, uploadResult);
  if (rc == kFirmwareUploadFailed) {
    LOG_ERROR("Failed to upload firmware to device" << uploadResult);
    return -1;
  }
  if (rc != kFirmwareAccepted) {
    LOG_ERROR("Firmware validation failure");
    return -1;
  }
  int status = -1;
  rc = sshExecStatus(context, kFlashCommand, nullptr, nullptr, status, kCameraCommandBudgetMs);
  if (rc != 0 || status != 0) {
    LOG_ERROR("Firmware update failure");
    return -1;
  }
  return 0;
}

// The firmware file first, then the camera; every object is released in
// reverse order of creation.
int run(const FwtoolArgs& args) {
  ByteBuffer image;
  bool opened = false;
  if (args.command == "flash" && readFirmwareImage(args.firmware, args.maxFirmwareBytes, image, opened) != 0) {
    LOG_ERROR("Firmware file access failure");
    return -1;
  }
  Libssh2Guard libssh2;
  if (!libssh2.ok()) {
    LOG_ERROR("LibSSH initialization failure");
    return -1;
  }
  int fd = -1;
  bool ok = false;
  AutoSocket socket(args.host, args.port, fd, ok);
  if (!ok) {
    LOG_ERROR("SSH connection failure");
    return -1;
  }
  SshSessionContext context;
  AutoSshSession session;
  std::string fingerprint;
  sshSessionInit(session, fd, context, fingerprint, ok);
  if (!ok) {
    LOG_ERROR("SSH connection failure");
    return -1;
  }
  if (!args.publicKey.empty() && fingerprint != args.publicKey) {
    LOG_ERROR("Host public key changed, expected=[" << args.publicKey << "], actual=[" << fingerprint << "]");
    return -1;
  }
  if (session.userauthPassword(args.user, args.password) != 0) {
    LOG_ERROR("SSH authentication failure");
    return -1;
  }
  int rc = args.command == "reboot" ? reboot(context) : flash(context, image);
  if (rc != 0) return -1;
  LOG_INFO(kStsOk);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FwtoolArgs args;
  if (!parseArgs(argc, argv, args)) {
    printFwtoolUsage();
    return 0;
  }
  return run(args) == 0 ? 0 : kExitFailure;
}
