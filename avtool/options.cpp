#include "avtool/options.h"

#include <stdlib.h>
#include <string.h>

#include "avtool/common.h"

namespace avtool {

namespace {

// Decimal as strtol reads it, kept in 32 bits: text that is no number reads 0.
int readInt(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// The text after the last '.' of path; false when there is no '.'.
bool extensionOf(const std::string& path, std::string& extension) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  extension = path.substr(dot + 1);
  return true;
}

void setPath(PathOption& option, const char* value) {
  option.path = value;
  option.given = true;
}

}  // namespace

std::string usageText() {
  return std::string(
             "H.264 stream dump and analysis utility\n"
             "Usage: qrvn.avtool  options\n"
             "  -i   <s>    (mandatory) video source (rtsp, file)\n"
             "  -nf  <i>    [inf] video frames to capture before termination\n"
             "  -ns  <i>    [inf] seconds to capture before termination\n"
             "  -mav <s>    [none] output media file: audio and video\n"
             "  -ma  <s>    [none] output media file: audio only\n"
             "  -mv  <s>    [none] output media file: video only\n"
             "  -lav <s>    [none] output log file: audio and video\n"
             "  -la  <s>    [none] output log file: audio only\n"
             "  -lv  <s>    [none] output log file: video only\n"
             "  -fix <0|1>  [") +
         std::to_string(kDefaultFix) +
         "] fix PTS and DTS problems\n"
         "  -v <0|1>    [0] verbose\n";
}

bool wantsUsage(int argc, const char* const* argv) {
  if (argc <= 1) return true;
  return argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0);
}

int parseOptions(int argc, const char* const* argv, AvtoolOptions& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "-i") {
      o.input = value;
      o.inputGiven = true;
    } else if (name == "-nf") {
      o.frameLimit = readInt(value);
      o.frameLimitGiven = true;
    } else if (name == "-ns") {
      o.secondsLimit = readInt(value);
      o.secondsLimitGiven = true;
    } else if (name == "-mav") {
      setPath(o.mediaAv, value);
    } else if (name == "-ma") {
      setPath(o.mediaAudio, value);
    } else if (name == "-mv") {
      setPath(o.mediaVideo, value);
    } else if (name == "-lav") {
      setPath(o.logAv, value);
    } else if (name == "-la") {
      setPath(o.logAudio, value);
    } else if (name == "-lv") {
      setPath(o.logVideo, value);
    } else if (name == "-fix") {
      o.fix = readInt(value);
    } else if (name == "-v") {
      o.verbose = readInt(value);
    } else {
      AVTOOL_ERROR("Unrecognized option: " << name << kFatalSuffix);
      return -1;
    }
  }
  if (!o.inputGiven) {
    AVTOOL_ERROR("-i option must be specified" << kFatalSuffix);
    return -1;
  }
  if (o.frameLimitGiven && o.frameLimit < 1) {
    AVTOOL_ERROR("-nf option must be positive if specified" << kFatalSuffix);
    return -1;
  }
  if (o.secondsLimitGiven && o.secondsLimit < 1) {
    AVTOOL_ERROR("-ns option must be positive if specified" << kFatalSuffix);
    return -1;
  }
  if (static_cast<unsigned>(o.fix) > 1) {
    AVTOOL_ERROR("-fix option must be either 0 or 1" << kFatalSuffix);
    return -1;
  }

  std::string avType;
  if (o.mediaAv.given) {
    if (!extensionOf(o.mediaAv.path, avType)) {
      AVTOOL_ERROR("Failed to resolve -mav argument extension");
      return -1;
    }
    o.outputType = avType;
  }
  std::string videoType;
  if (o.mediaVideo.given) {
    if (!extensionOf(o.mediaVideo.path, videoType)) {
      AVTOOL_ERROR("Failed to resolve -mv argument extension");
      return -1;
    }
    o.outputType = videoType;
  }
  if (o.mediaAv.given || o.mediaVideo.given) {
    LOG_INFO("### Output type=" << o.outputType);
    if (o.mediaAv.given && o.mediaVideo.given && avType != videoType) {
      AVTOOL_ERROR("Extensions of -mav and -mv arguments must match");
      return -1;
    }
  }
  if (o.outputType == "mp4") {
    o.aacFilter = true;
    LOG_INFO("### Enabled AAC ADTS to ASC bitstream filter");
  }
  return 0;
}

}  // namespace avtool
