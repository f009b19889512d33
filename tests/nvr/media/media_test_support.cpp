#include "tests/nvr/media/media_test_support.h"

#include <curl/curl.h>
#include <stdio.h>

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
