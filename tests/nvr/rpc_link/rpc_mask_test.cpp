// Password masking over well-formed, escaped and broken message texts, and
// the cut of texts too long for one log line.
#include "nvr/rpc_link/rpc_mask.h"

#include <gtest/gtest.h>

#include "nvr/runtime/common.h"

namespace {

struct MaskCase {
  const char* name;
  const char* text;
  const char* masked;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class RpcMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(RpcMaskTest, Masks) { EXPECT_EQ(GetParam().masked, maskRpcSecrets(GetParam().text)); }

const MaskCase kCases[] = {
    {"NothingToMask", R"({"user": "admin", "uuid": "a"})", R"({"user": "admin", "uuid": "a"})"},
    {"Pass", R"({"user": "admin", "pass": "s3cret", "ip": "1.2.3.4"})",
     R"({"user": "admin", "pass": "***", "ip": "1.2.3.4"})"},
    {"RtspPassCompact", R"({"videoRtspAuthPass":"rtsp,pw"})", R"({"videoRtspAuthPass":"***"})"},
    {"BothDeepInside", R"({"payload": {"cams": [{"pass": "a"}, {"videoRtspAuthPass": "b"}]}})",
     R"({"payload": {"cams": [{"pass": "***"}, {"videoRtspAuthPass": "***"}]}})"},
    {"EscapedQuoteInValue", R"({"pass": "a\"b, \"c", "x": 1})", R"({"pass": "***", "x": 1})"},
    {"WhitespaceAroundColon", "{\"pass\" \t:\n \"pw\"}", "{\"pass\" \t:\n \"***\"}"},
    {"NumberValue", R"({"pass": 12345, "x": 1})", R"({"pass": "***", "x": 1})"},
    {"ObjectValue", R"({"pass": {"a": "}", "b": [1]}, "x": 1})", R"({"pass": "***", "x": 1})"},
    {"EscapedKeySpelling", R"({"p\u0061ss": "pw"})", R"({"p\u0061ss": "***"})"},
    {"KeyLookAlikesStay", R"({"passive": "v", "xpass": "v", "pass_": "v"})",
     R"({"passive": "v", "xpass": "v", "pass_": "v"})"},
    {"PassAsAValueStays", R"({"field": "pass", "k": "v"})", R"({"field": "pass", "k": "v"})"},
    {"TruncatedValue", R"({"user": "a", "pass": "s3cr)", R"({"user": "a", "pass": "***")"},
    {"FragmentStartingInsideAString", R"(abc", "pass": "pw"})", R"(abc", "pass": "***"})"},
    {"CutAfterColon", R"({"pass":)", R"({"pass":"***")"},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Texts, RpcMaskTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MaskCase>& info) {
                           return std::string(info.param.name);
                         });

// A secret near the cut is masked before the text is cut: its value never
// shows, also when the cut would have fallen inside it.
TEST(RpcLogTextTest, MasksFirstThenCutsAndStatesTheFullLength) {
  const std::string head(kLogTextLimit - 20, 'a');
  const std::string text = head + R"("pass": "s3cret-s3cret-s3cret", )" + std::string(5000, 'b');
  const std::string shown = rpcLogText(text);
  EXPECT_EQ(std::string::npos, shown.find("s3cr"));
  EXPECT_EQ(head + R"("pass": "***", )" + std::string(kLogTextLimit - head.size() - 15, 'b') + " ... (" +
                std::to_string(text.size()) + " bytes in all)",
            shown);
}

TEST(RpcLogTextTest, TextsUpToTheLimitStayWhole) {
  for (size_t size : {size_t(0), size_t(100), kLogTextLimit}) {
    const std::string text = R"({"pass": "pw", "x": ")" + std::string(size, 'x') + "\"}";
    if (text.size() > kLogTextLimit) continue;
    EXPECT_EQ(maskRpcSecrets(text), rpcLogText(text));
  }
  const std::string exact(kLogTextLimit, 'x');
  EXPECT_EQ(exact, rpcLogText(exact));
}

}  // namespace
