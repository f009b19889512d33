// Masking of URI passwords in text bound for the log.
#include "nvr/runtime/mask.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
  const char* text;
  const char* masked;
};

class MaskUriCredentialsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskUriCredentialsTest, Masks) { EXPECT_EQ(GetParam().masked, maskUriCredentials(GetParam().text)); }

INSTANTIATE_TEST_SUITE_P(
    Texts, MaskUriCredentialsTest,
    ::testing::Values(
        MaskCase{"rtsp://admin:pw@10.0.0.1:554/ch0", "rtsp://admin:****@10.0.0.1:554/ch0"},
        MaskCase{"rtsp://admin@10.0.0.1/ch0", "rtsp://admin@10.0.0.1/ch0"},
        MaskCase{"rtsp://10.0.0.1:554/a@b", "rtsp://10.0.0.1:554/a@b"},
        MaskCase{"no uri here user:pw@host", "no uri here user:pw@host"}, MaskCase{"", ""},
        // "@" and ":" inside the password are masked with it.
        MaskCase{"rtsp://u:p@ss:w@h/x", "rtsp://u:****@h/x"},
        // An escaped blank belongs to the value of a parameter text.
        MaskCase{"uri=rtsp://u:p\\ w@h/x\\ 1 keepAlive=1", "uri=rtsp://u:****@h/x\\ 1 keepAlive=1"},
        // The authority ends at a plain blank: a later "@" is not a password's end.
        MaskCase{"uri=rtsp://h/x name=a:b@c", "uri=rtsp://h/x name=a:b@c"},
        MaskCase{"uri=rtsp://u:p@h name=x", "uri=rtsp://u:****@h name=x"},
        // Every URI of a text, also inside JSON.
        MaskCase{"{\"a\":\"rtsp://u:p1@h\",\"b\":\"http://v:p2@g/\"}",
                 "{\"a\":\"rtsp://u:****@h\",\"b\":\"http://v:****@g/\"}"},
        MaskCase{"rtsp://u:@h", "rtsp://u:****@h"}, MaskCase{"rtsp://", "rtsp://"}));

}  // namespace
