// The camera connect: three SSH sessions, host-key and login checks, the
// camera's identity (MAC, board, firmware version), the management-slot
// claim, the firmware build minimum, the recorder's settings with the NTP
// server, the RTSP settings and the first motion read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "nvr/camera/camera_api_impl.h"
#include "nvr/camera/camera_api_parse.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"

namespace {

// Builds above this one have a management slot; builds below the minimum
// are refused after the claim.
const int kSlotMinBuildExclusive = 16205;
const int kMinBuild = 16846;

const char* const kOutdatedFirmwares[] = {"Lumo.v1.1", "LumoDome.v1.1", "LumoMini.v1.1"};
const char* const kSupportedModels[] = {"LumoMini", "LumoPRO", "Lumo", "LumoDome"};

void resetInfo(CameraInfo& info) {
  info.publicKey.clear();
  info.model.clear();
  info.firmware.clear();
  info.build = -1;
  info.mac.clear();
  info.mvWidth = -1;
  info.mvHeight = -1;
  info.rtspAuth = false;
  info.rtspUser.clear();
  info.rtspPass.clear();
  info.rtspPort = -1;
}

}  // namespace

CameraApiSSH_impl::CameraApiSSH_impl(const CameraAddParams& params, CameraInfo& info, bool& ok,
                                     std::string& status, const CameraTimings& timings)
    : timings_(timings),
      initialised_(false),
      uuid_(params.uuid),
      host_(params.host),
      alive_(true),
      rebooting_(false),
      pingBusy_(false),
      motionBusy_(false),
      firmwareMaxBytes_(params.firmwareMaxBytes),
      lastMotionSuccess_{0, 0},
      firstMotionReadPending_(true) {
  ok = false;
  resetInfo(info);
  if (!openSessions(params, info, status) || !checkIdentity(params, info, status) ||
      !claimSlot(params, info, status) || !completeConnect(params, info, status)) {
    return;
  }
  ok = true;
}

bool CameraApiSSH_impl::openSessions(const CameraAddParams& params, CameraInfo& info, std::string& status) {
  CameraSshSession* const sessions[] = {&cmd_, &motion_, &ping_};
  status = kStsErrorSshConn;
  for (CameraSshSession* s : sessions) {
    bool connected = false;
    s->socketOwner.reset(new AutoSocket(host_, params.port, s->socket, connected));
    if (!connected) {
      LOG_ERROR("Failed to connect to SSH server socket" << uuidTail());
      return false;
    }
  }
  struct sockaddr_in local = {};
  socklen_t length = sizeof(local);
  if (getsockname(cmd_.socket, reinterpret_cast<struct sockaddr*>(&local), &length) != 0 ||
      local.sin_family != AF_INET) {
    LOG_ERROR("Failed to resolve self hostname" << uuidTail());
    return false;
  }
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&local.sin_addr.s_addr);
  info.nvrIpSeenByCam = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                        std::to_string(b[3]);

  status = kStsErrorSsh;
  for (CameraSshSession* s : sessions) {
    if (sshSessionCreate(s->context, s->socket) != 0) {
      LOG_ERROR("libssh2_session_init failure" << uuidTail());
      return false;
    }
    s->sessionOwner.reset(new AutoSshSession(s->context));
  }
  LIBSSH2_SESSION* handles[] = {cmd_.context.session, motion_.context.session, ping_.context.session};
  int sockets[] = {cmd_.socket, motion_.socket, ping_.socket};
  int rc = timed_libssh2_session_handshake_many(handles, sockets, 3, timings_.handshakeMs);
  if (rc != 0) {
    LOG_ERROR("timed_libssh2_session_handshake_many failure, res=" << rc << uuidTail());
    return false;
  }
  std::string fingerprints[3];
  for (int i = 0; i < 3; ++i) {
    if (sshHostKeyMd5(handles[i], fingerprints[i]) != 0) {
      LOG_ERROR("libssh2_hostkey_hash failure" << uuidTail());
      return false;
    }
  }
  if (fingerprints[0] != fingerprints[1] || fingerprints[0] != fingerprints[2]) {
    LOG_ERROR("Device fingerprints don't match" << uuidTail());
    return false;
  }
  if (!params.publicKey.empty()) {
    status = kStsErrorSshPublicKeyDifferent;
    if (params.publicKey != fingerprints[0]) {
      LOG_ERROR("Host public key changed, expected=[" << params.publicKey << "], actual=[" << fingerprints[0]
                                                      << "]" << uuidTail());
      return false;
    }
  }
  info.publicKey = fingerprints[0];

  status = kStsErrorSshAuth;
  for (CameraSshSession* s : sessions) {
    if (s->sessionOwner->userauthPassword(params.user, params.pass) != 0) {
      LOG_ERROR("SSH authentication failure" << uuidTail());
      return false;
    }
  }
  return true;
}

bool CameraApiSSH_impl::checkIdentity(const CameraAddParams&, CameraInfo& info, std::string& status) {
  status = kStsErrorSsh;
  std::string mac;
  int rc = sshExec(cmd_.context, "cat /sys/class/net/eth0/address", &mac, nullptr, timings_.commandMs);
  if (rc != 0 || !parseMacAnswer(mac, info.mac)) {
    LOG_ERROR("Failed read device MAC" << uuidTail());
    return false;
  }

  status = kStsErrorSsh;
  std::string board;
  rc = sshExec(cmd_.context, "cat /etc/board.info | grep board.name= | sed s/board.name=// ; cat /etc/version",
               &board, nullptr, timings_.commandMs);
  if (rc != 0) {
    LOG_ERROR("Failed to read camera board info" << uuidTail());
    return false;
  }
  parseBoardAnswer(board, info.model, info.firmware);

  for (const char* outdated : kOutdatedFirmwares) {
    if (info.firmware == outdated) {
      status = kStsErrorCameraFirmwareOutdated;
      LOG_ERROR("Firmware 1.1 not supported" << uuidTail());
      return false;
    }
  }
  status = kStsErrorCameraNotRecognized;
  FirmwareVersion version;
  bool parsed = parseFirmwareVersion(info.firmware, version);
  info.build = version.build;
  if (!parsed) {
    LOG_ERROR("Not a Quorvane Networks camera" << uuidTail());
    return false;
  }

  status = kStsErrorCameraModelNotSupported;
  bool supported = false;
  for (const char* model : kSupportedModels) supported = supported || info.model == model;
  if (!supported) {
    LOG_ERROR("Camera model (" << logText(info.model) << ") not supported" << uuidTail());
    return false;
  }
  status = kStsErrorCameraFirmwareOutdated;
  if (version.major != "v1") {
    LOG_ERROR("Firmware major version (" << logText(version.major) << ") not supported" << uuidTail());
    return false;
  }
  std::string minor = version.minor.substr(0, version.minor.find('-'));
  if (minor != "2" && minor != "3") {
    LOG_ERROR("Firmware minor version (" << logText(minor) << ") not supported" << uuidTail());
    return false;
  }

  status = kStsErrorSsh;
  for (CameraSshSession* s : {&cmd_, &motion_}) {
    int result = 0;
    s->sftpOwner.reset(new AutoSftpSession(s->context, s->sftp, result));
    if (result != 0) {
      LOG_ERROR("SFTP channel creation failure" << uuidTail());
      return false;
    }
  }
  return true;
}

bool CameraApiSSH_impl::claimSlot(const CameraAddParams& params, CameraInfo& info, std::string& status) {
  if (info.build <= kSlotMinBuildExclusive) return true;
  // Every value is one single-quoted word, so the camera's shell hands the
  // manager program exactly these texts whatever they hold.
  std::string address = "https://" + info.nvrIpSeenByCam + ":" + std::to_string(params.webPort);
  std::string arguments = shellQuote(params.nameFrom) + " " + shellQuote(params.tag) + " " + shellQuote(address);
  std::string claim = "vy2mgr set 60000 " + arguments;
  pingCommand_ = "vy2mgr set 10000 " + arguments;

  status = kStsErrorSsh;
  std::string answer;
  if (sshExec(ping_.context, claim, &answer, nullptr, timings_.commandMs) != 0) {
    LOG_ERROR("Failed to acquire camera management session slot" << uuidTail());
    return false;
  }
  std::vector<std::string> lines;
  int slot = parseSlotAnswer(answer, lines);
  if (slot == 0) return true;
  if (slot < 0) {
    LOG_ERROR("Failed to execute vy2mgr, remote_stdout=" << logText(rtrim(answer)) << uuidTail());
    return false;
  }
  status = std::string(kStsErrorCameraAlreadyManagedByOtherNvr) + " {" + lines[0] + "} {" + lines[1] + "} {" +
           lines[2] + "}";
  LOG_ERROR("Camera is already managed by another Veyra, nvrId=" << logText(lines[0])
                                                                 << ", nvrName=" << logText(lines[1]) << uuidTail());
  return false;
}

bool CameraApiSSH_impl::completeConnect(const CameraAddParams& params, CameraInfo& info, std::string& status) {
  status = kStsErrorCameraFirmwareOutdated;
  if (info.build < kMinBuild) {
    LOG_ERROR("Camera firmware is outdated (buildId = " << info.build << "), please update (buildId >= "
                                                        << kMinBuild << ")" << uuidTail());
    return false;
  }

  std::string server = params.ntpServer.empty() ? info.nvrIpSeenByCam : params.ntpServer;
  ConfigValueMap values;
  values["ntpServer"] = ConfigValue::text(server);
  ConfigValueMap readOnly;
  int rc = updateConfigFileInternal(values, readOnly, true, false, info.ntpProbeStatus, status);
  status = kStsErrorConfig;
  if (rc != 0) {
    LOG_ERROR("updateConfigFileInternal failure" << uuidTail());
    return false;
  }
  status = kStsErrorNtp;
  if (info.ntpProbeStatus != kNtpStsOk) {
    LOG_ERROR("NTP server (" << server << ") validation failure" << uuidTail());
    return false;
  }

  status = kStsErrorConfig;
  auto authStatus = readOnly.find("videoRtspAuthStatus");
  if (authStatus == readOnly.end()) {
    LOG_ERROR("Failed to locate camera parameter=videoRtspAuthStatus" << uuidTail());
    return false;
  }
  if (authStatus->second.iVal != 0) {
    auto user = readOnly.find("videoRtspAuthUser");
    if (user == readOnly.end()) {
      LOG_ERROR("Failed to locate camera parameter=videoRtspAuthUser" << uuidTail());
      return false;
    }
    auto pass = readOnly.find("videoRtspAuthPass");
    if (pass == readOnly.end()) {
      LOG_ERROR("Failed to locate camera parameter=videoRtspAuthPass" << uuidTail());
      return false;
    }
    info.rtspAuth = true;
    info.rtspUser = user->second.sVal;
    info.rtspPass = pass->second.sVal;
  }
  auto port = values.find("videoRtspPort");
  if (port == values.end()) {
    LOG_ERROR("Failed to locate camera parameter=videoRtspPort" << uuidTail());
    return false;
  }
  info.rtspPort = port->second.iVal;

  status = kStsErrorMotionDataRead;
  MvData grid;
  if (readMotionData(grid) != 0) {
    LOG_ERROR("Error during reading motion data" << uuidTail());
    return false;
  }
  info.mvWidth = grid.cols;
  info.mvHeight = grid.rows;
  info_ = info;
  status = kStsOk;
  initialised_.store(true);
  return true;
}
