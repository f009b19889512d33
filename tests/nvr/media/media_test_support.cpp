#include "tests/nvr/media/media_test_support.h"

#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "nvr/runtime/base64.h"

namespace qrvntest {

const char* const kCameraPassword = "S3cret~pw";
const char* const kCameraUri = "rtsp://admin:S3cret~pw@127.0.0.1:554/ch 1";

bool holdsSecret(const std::string& text, const std::string& secret) {
  if (text.find(secret) != std::string::npos) return true;
  for (int offset = 0; offset < 3; ++offset) {
    std::string encoded;
    base64Codec.encodeVector(std::string(static_cast<size_t>(offset), 'x') + secret, encoded);
    // Drop the characters that depend on the bytes before and after the
    // secret; what is left appears in any Base64 text that holds it.
    size_t head = offset == 0 ? 0 : static_cast<size_t>(offset) + 1;
    if (encoded.size() < head + 8) continue;
    std::string core = encoded.substr(head, encoded.size() - head - 4);
    if (text.find(core) != std::string::npos) return true;
  }
  return false;
}

std::string missingRealMedia() {
  if (system("ffmpeg -hide_banner -version >/dev/null 2>&1") != 0) return "ffmpeg is not installed";
  if (system("/usr/bin/python3 -c \"import gi; gi.require_version('GstRtspServer', '1.0'); "
             "from gi.repository import GstRtspServer\" >/dev/null 2>&1") != 0)
    return "GStreamer's RTSP server for /usr/bin/python3 (gir1.2-gst-rtsp-server-1.0, python3-gi) is missing";
  return "";
}

std::string cameraClip() {
  const std::string clip = selfDir() + "/camera_clip.mp4";
  if (access(clip.c_str(), R_OK) == 0) return clip;
  // Tests in their own pid namespaces all run as pid 1: the part's name
  // must come from mkstemp, not the pid, or two makers collide.
  std::string part = clip + ".XXXXXX";
  std::vector<char> name(part.begin(), part.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return "";
  close(fd);
  part = std::string(name.data()) + ".mp4";  // unique while the reserved name stays
  // The build folder's path holds no single quote.
  const std::string command =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 30 " +
      std::string("-c:v libx264 -preset ultrafast -g 25 -c:a aac ") + "'" + part + "' && mv '" + part + "' '" + clip +
      "'";
  const bool made = system(command.c_str()) == 0;
  unlink(name.data());
  return made ? clip : "";
}

void MediaTest::SetUp() {
  if (!inPrivateNamespaces()) return;
  curl_global_init(CURL_GLOBAL_ALL);
  log_.reset(new LogCapture);
}

void MediaTest::TearDown() {
  if (!log_) return;
  const std::string text = log_->text();
  log_.reset();
  EXPECT_FALSE(holdsSecret(text, kCameraPassword));
  // Assertion messages went into the capture too: show everything.
  if (HasFailure()) fprintf(stderr, "---- captured output ----\n%s", text.c_str());
}

}  // namespace qrvntest
