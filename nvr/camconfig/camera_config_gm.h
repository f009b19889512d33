// The camera parameter table: the translator between the controller's camera
// parameters (a ConfigValueMap under controller names such as
// "videoBrightness") and the camera's configuration file (lines of
// key=value under camera keys such as "video.brightness").
//
// One table is built for each configuration update of a camera, used by the
// one thread that runs that update and then discarded; it is never shared
// and takes no locks. The calling order of an update: construct,
// deserialize(), enforceNvrSettings() only when forcing the recorder's
// values, setParams(), readReadOnlyParams(), serialize() when the changed
// flag is raised. Every operation also works on a table that read no text
// (the defaults stand in for the file). After a -1 the caller discards the
// table without writing it: nothing that an operation changed is undone.
//
// All failures are logged as errors; a caller reports them to the controller
// as "rpc.sts.ErrorConfig". The one fatal case: a translated parameter
// ("audioCodec", "devTimezone") given an Int value ends the daemon in order.
#ifndef QRVN_NVR_CAMERA_CONFIG_GM_H
#define QRVN_NVR_CAMERA_CONFIG_GM_H

#include <stdint.h>

#include <string>
#include <vector>

#include "nvr/camconfig/camera_config_value.h"

// Default text of "ntpclient.1.server" (controller name "ntpServer").
extern const char* const kDefaultNtpServer;
// Default text of "video.rtsp.password": a one-character placeholder.
extern const char* const kRtspPasswordPlaceholder;

class CameraConfigTable_impl;

class CameraConfigTable {
 public:
  // Builds the full table: 48 rows holding their defaults, the alias
  // "osdText", the translation and live-command rules.
  CameraConfigTable();
  ~CameraConfigTable();
  CameraConfigTable(const CameraConfigTable&) = delete;
  CameraConfigTable& operator=(const CameraConfigTable&) = delete;

  // Reads the file's bytes into the table (keys without a row are kept as
  // text). 0, or -1 for a corrupt text or a value an entry refused; lines
  // before the failure stay applied.
  int deserialize(const std::vector<uint8_t>& text);

  // Forces the values the recorder needs on every camera. Always 0; changed
  // tells whether a value was forced or a mandatory key was missing.
  int enforceNvrSettings(bool& changed);

  // Applies params (controller names, "osdText" included) in byte-wise name
  // order, then adds to params the current value of every writable name it
  // lacked (controller form). liveScript becomes the commands that apply the
  // changes at once, joined by " ; ". The flags are only raised: changed (a
  // value differs), restart (one of those needs the video service
  // restarted), ntp (an NTP setting was named). 0, or -1 at the first name
  // that failed (earlier names stay applied, liveScript empty).
  int setParams(ConfigValueMap& params, std::string& liveScript, bool& changed, bool& restart, bool& ntp);

  // Replaces params with the values of every parameter the controller does
  // not write, in controller form. 0, or -1 when a value cannot be
  // translated back.
  int readReadOnlyParams(ConfigValueMap& params);

  // Replaces text with the table as file text: every entry as key=value and
  // a line feed, keys in byte-wise order. Always 0.
  int serialize(std::vector<uint8_t>& text);

 private:
  CameraConfigTable_impl* const impl_;
};

#endif  // QRVN_NVR_CAMERA_CONFIG_GM_H
