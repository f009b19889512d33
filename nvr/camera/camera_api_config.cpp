// Configuration update of the camera object: read /tmp/system.cfg, let a
// fresh CameraConfigTable apply the values, upload, save to flash, then
// apply the change live or restart the video service and wait for the
// streamer's files. The connect uses the same routine in enforce mode.
#include "nvr/camera/camera_api_impl.h"
#include "nvr/camconfig/camera_config_gm.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/rpc_status.h"

namespace {

const char* const kConfigFile = "/tmp/system.cfg";
const char* const kFlashSave = "cfgmtd -w -p /etc/";
const char* const kRestartCommands =
    "(cp /usr/etc/inittab /etc/inittab) ; qrvnconf ; (/usr/etc/init.d/plugin stop video) ; "
    "(/usr/etc/init.d/plugin start video)";
const char* const kNtpRestartTail = " ; (kill -1 1) ; (killall ntpclient)";

std::string probeStatusText(const std::string& answer) {
  if (answer == "ok") return kNtpStsOk;
  if (answer == "NtpDns") return kNtpStsErrorDns;
  if (answer == "NtpUnreachable") return kNtpStsErrorUnreachable;
  if (answer == "NtpNotInitialized") return kNtpStsErrorNotInitialized;
  return kNtpStsErrorGeneric;
}

}  // namespace

int CameraApiSSH_impl::updateConfigFile(ConfigValueMap& values, bool writeToFlash, std::string& ntpProbeStatus,
                                        std::string& status) {
  std::unique_ptr<AutoLock> hold;
  if (!openCommandOperation(status, hold)) return -1;
  ConfigValueMap readOnly;
  return updateConfigFileInternal(values, readOnly, false, writeToFlash, ntpProbeStatus, status);
}

int CameraApiSSH_impl::updateConfigFileInternal(ConfigValueMap& values, ConfigValueMap& readOnlyValues,
                                                bool enforce, bool writeToFlash, std::string& ntpProbeStatus,
                                                std::string& status) {
  ntpProbeStatus.clear();
  status = kStsErrorSsh;
  ByteBuffer file;
  if (sftpRecv(cmd_.context, cmd_.sftp, kConfigFile, file, timings_.fileMs) != 0) {
    LOG_ERROR("Failed to read camera config file" << uuidTail());
    return -1;
  }
  CameraConfigTable table;
  int rc = table.deserialize(file);
  status = kStsErrorConfig;
  if (rc != 0) {
    LOG_ERROR("Failed to deserialize camera config file" << uuidTail());
    return -1;
  }
  bool changed = false, restart = false, ntp = false;
  if (enforce) {
    bool forced = false;
    if (table.enforceNvrSettings(forced) != 0) {
      LOG_ERROR("Failed set NVR-compliant config settings" << uuidTail());
      return -1;
    }
    changed = restart = ntp = true;
  }
  std::string liveScript;
  if (table.setParams(values, liveScript, changed, restart, ntp) != 0) {
    LOG_ERROR("Failed to update camera parameters in the config file" << uuidTail());
    return -1;
  }
  if (table.readReadOnlyParams(readOnlyValues) != 0) {
    LOG_ERROR("Failed to read read-only camera parameters" << uuidTail());
    return -1;
  }
  if (changed) {
    if (table.serialize(file) != 0) {
      LOG_ERROR("Failed to upload camera config file" << uuidTail());
      return -1;
    }
    status = kStsErrorSsh;
    if (sftpSend(cmd_.context, cmd_.sftp, kConfigFile, file, timings_.fileMs) != 0) {
      LOG_ERROR("Failed to upload camera config file" << uuidTail());
      return -1;
    }
  }
  if (writeToFlash || enforce) {
    LOG_INFO("[CONFIG] Saving to flash camuuid=" << uuid_);
    status = kStsErrorSsh;
    // A save that exits non-zero did not reach the flash.
    int exitStatus = 0;
    if (execChecked(cmd_, kFlashSave, nullptr, exitStatus, timings_.flashSaveMs) != 0) {
      LOG_ERROR("sshExec failure" << uuidTail());
      return -1;
    }
  }
  if (!changed) {
    status = kStsOk;
    return 0;
  }
  if (!restart) {
    LOG_INFO("[CONFIG] Applying live change, cmd=" << liveScript << uuidTail());
    status = kStsErrorSsh;
    if (sshExec(cmd_.context, liveScript, nullptr, nullptr, timings_.commandMs) != 0) {
      LOG_ERROR("sshExec failure" << uuidTail());
      return -1;
    }
    status = kStsOk;
    return 0;
  }
  return restartVideo(liveScript, ntp, values, enforce, ntpProbeStatus, status);
}

int CameraApiSSH_impl::restartVideo(const std::string& liveScript, bool ntp, ConfigValueMap& values,
                                    bool enforce, std::string& ntpProbeStatus, std::string& status) {
  std::string script = liveScript.empty() ? std::string() : liveScript + " ; ";
  script += kRestartCommands;
  if (ntp) script += kNtpRestartTail;

  auto server = values.find("ntpServer");
  std::string serverText = server == values.end() ? std::string() : server->second.sVal;
  if (ntp && !trim(serverText).empty()) {
    LOG_INFO("[CONFIG] Probing NTP server: " << logText(serverText) << uuidTail());
    status = kStsErrorSsh;
    std::string answer;
    if (sshExec(cmd_.context, "ntpprobe " + shellQuote(serverText) + " 1000", &answer, nullptr,
                timings_.commandMs) != 0) {
      LOG_ERROR("sshExec failure" << uuidTail());
      return -1;
    }
    trim(answer);
    LOG_INFO("[CONFIG] Probing NTP server result=\"" << logText(answer) << "\"" << uuidTail());
    ntpProbeStatus = probeStatusText(answer);
    // The connect refuses the server; the old settings keep running.
    if (enforce && ntpProbeStatus != kNtpStsOk) return 0;
  }

  // No motion read starts while the video service restarts; the connect's
  // own read comes after this.
  VideoRestartGate::Closed gateClosed(enforce ? nullptr : &videoRestartGate_);
  LOG_INFO("[CONFIG] Applying live change, restarting video daemon, possible glitches, cmd=" << script
                                                                                              << uuidTail());
  if (restartStreamerAndWait(script, timings_.videoRestartMs, status) != 0) return -1;
  status = kStsOk;
  return 0;
}
