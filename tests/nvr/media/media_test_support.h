// Fixture of the media server client's tests: the console log captured for
// the whole test, curl initialised as the daemon's start-up does, and the
// check that no captured line holds the test camera password, in the clear
// or in Base64.
#ifndef QRVN_TESTS_NVR_MEDIA_MEDIA_TEST_SUPPORT_H
#define QRVN_TESTS_NVR_MEDIA_MEDIA_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/sim/sim_evostream.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

namespace qrvntest {

// The camera password the tests send; its Base64 holds a "+".
extern const char* const kCameraPassword;  // "S3cret~pw"
// An RTSP URI with kCameraPassword and a blank in its path.
extern const char* const kCameraUri;

// True when text holds secret in the clear or inside any Base64 text (at
// each of the three alignments a secret can have within encoded data).
bool holdsSecret(const std::string& text, const std::string& secret);

// Runs in private namespaces only (SetUp does nothing outside them, the
// test body re-runs itself there).
class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string logText() { return log_ ? log_->text() : std::string(); }

  TempDir tmp_;
  std::unique_ptr<LogCapture> log_;
};

}  // namespace qrvntest

#endif  // QRVN_TESTS_NVR_MEDIA_MEDIA_TEST_SUPPORT_H
