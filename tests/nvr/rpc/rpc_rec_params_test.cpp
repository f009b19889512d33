// The checking and decoding of "setRecordingParams" payloads: which members
// count, the recording settings' types, the zone rules, the mask decoding,
// and integers beyond 32 bits.
#include "nvr/rpc/rpc_rec_params.h"

#include <gtest/gtest.h>

#include <string>

#include "nvr/runtime/auto_json.h"
#include "tests/support/log_capture.h"

namespace {

const char kRec[] =
    "{\"enabled\": true, \"path\": \"/rec/cam\", \"resolution\": 1, \"chunkLenSec\": 60, \"playlistType\": "
    "\"rolling\", \"playlistLength\": 10, \"playlistRetention\": 20, \"extra\": null}";

struct Outcome {
  int result;
  RecParamsRequest request;
  std::string log;
};

// Each text is parsed as it stands; "" stands for an absent member.
Outcome unpack(const std::string& rec, const std::string& notify, const std::string& zones) {
  auto parse = [](const std::string& text) {
    return AutoJson(text.empty() ? nullptr : json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
  };
  AutoJson r = parse(rec), n = parse(notify), z = parse(zones);
  EXPECT_EQ(rec.empty(), r.get() == nullptr) << rec;
  EXPECT_EQ(zones.empty(), z.get() == nullptr) << zones;
  qrvntest::LogCapture capture;
  Outcome out;
  out.result = unpackRecParams(r.get(), n.get(), z.get(), out.request);
  out.log = capture.text();
  return out;
}

TEST(RecParamsTest, AllThreeDecoded) {
  Outcome out = unpack(kRec, "3",
                       "[{\"zid\": 0, \"sensitivity\": 40}, {\"zid\": 7, \"sensitivity\": 100, \"bits\": \"gEA=\"}]");
  ASSERT_EQ(0, out.result) << out.log;
  const RecParamsRequest& r = out.request;
  ASSERT_TRUE(r.useRecFullTime);
  EXPECT_TRUE(r.recFullTime.enabled);
  EXPECT_EQ("/rec/cam", r.recFullTime.path);
  EXPECT_EQ(1, r.recFullTime.resolution);
  EXPECT_EQ(60, r.recFullTime.chunkLenSec);
  EXPECT_EQ("rolling", r.recFullTime.playlistType);
  EXPECT_EQ(10, r.recFullTime.playlistLength);
  EXPECT_EQ(20, r.recFullTime.playlistRetention);
  EXPECT_TRUE(r.useNotifyMotion);
  EXPECT_TRUE(r.notifyMotion);
  ASSERT_TRUE(r.useZones);
  ASSERT_EQ(2u, r.zones.size());
  EXPECT_TRUE(r.zones.at(0).mask.empty());
  EXPECT_EQ(40, r.zones.at(0).sensitivity);
  // 0x80 0x40: the first cell and the tenth, 16 cells in all.
  std::vector<uint8_t> mask(16, 0);
  mask[0] = mask[9] = 1;
  EXPECT_EQ(mask, r.zones.at(7).mask);
  EXPECT_EQ(100, r.zones.at(7).sensitivity);
  EXPECT_EQ("", out.log);
}

// Members in another form than the one that counts are skipped silently.
TEST(RecParamsTest, MembersOfOtherFormsAreSkipped) {
  const char* kCases[][3] = {
      {"", "", ""},           {"[1]", "true", "\"zones\""}, {"\"x\"", "1.5", "[]"},
      {"null", "null", "{}"}, {"5", "\"1\"", "null"},
  };
  for (const auto& c : kCases) {
    Outcome out = unpack(c[0], c[1], c[2]);
    EXPECT_EQ(0, out.result);
    EXPECT_FALSE(out.request.useRecFullTime || out.request.useNotifyMotion || out.request.useZones)
        << c[0] << " " << c[1] << " " << c[2];
    EXPECT_EQ("", out.log);
  }
  Outcome off = unpack("", "0", "");
  EXPECT_TRUE(off.request.useNotifyMotion);
  EXPECT_FALSE(off.request.notifyMotion);
}

struct Refusal {
  const char* name;
  std::string rec;
  std::string zones;
  const char* logged;
};

const char kInvalid[] = "Invalid zones definition in JSON RPC";

const Refusal kRefusals[] = {
    {"EnabledAsInteger",
     "{\"enabled\": 1, \"path\": \"/r\", \"resolution\": 1, \"chunkLenSec\": 60, \"playlistType\": \"rolling\", "
     "\"playlistLength\": 10, \"playlistRetention\": 20}",
     "", "json_unpack_ex failure: Expected true or false, got integer"},
    {"RecMemberMissing",
     "{\"enabled\": true, \"path\": \"/r\", \"resolution\": 1, \"chunkLenSec\": 60, \"playlistType\": \"rolling\", "
     "\"playlistLength\": 10}",
     "", "json_unpack_ex failure: "},
    {"ChunkBeyond32Bits",
     "{\"enabled\": true, \"path\": \"/r\", \"resolution\": 1, \"chunkLenSec\": 4294967356, \"playlistType\": "
     "\"rolling\", \"playlistLength\": 10, \"playlistRetention\": 20}",
     "", "JSON RPC setRecordingParams::recFullTime::chunkLenSec invalid"},
    {"ZoneNotObject", "", "[3]", kInvalid},
    {"ZoneWithoutZid", "", "[{\"sensitivity\": 5}]", "json_unpack_ex failure: "},
    {"SensitivityString", "", "[{\"zid\": 0, \"sensitivity\": \"5\"}]", "json_unpack_ex failure: "},
    {"BitsNull", "", "[{\"zid\": 1, \"sensitivity\": 5, \"bits\": null}]",
     "json_unpack_ex failure: Expected string, got null"},
    {"ZoneZeroWithBits", "", "[{\"zid\": 0, \"sensitivity\": 5, \"bits\": \"gA==\"}]", kInvalid},
    {"ZoneOneWithoutBits", "", "[{\"zid\": 1, \"sensitivity\": 5}]", kInvalid},
    {"RepeatedZid", "", "[{\"zid\": 2, \"sensitivity\": 5, \"bits\": \"gA==\"}, {\"zid\": 2, \"sensitivity\": 6, "
                        "\"bits\": \"gA==\"}]",
     kInvalid},
    {"NegativeZid", "", "[{\"zid\": -1, \"sensitivity\": 5, \"bits\": \"gA==\"}]", kInvalid},
    {"ZidBeyond32Bits", "", "[{\"zid\": 4294967297, \"sensitivity\": 5, \"bits\": \"gA==\"}]", kInvalid},
    {"Sensitivity101", "", "[{\"zid\": 0, \"sensitivity\": 101}]", kInvalid},
    {"SensitivityNegative", "", "[{\"zid\": 0, \"sensitivity\": -1}]", kInvalid},
    {"BitsLengthNotFour", "", "[{\"zid\": 1, \"sensitivity\": 5, \"bits\": \"gEA\"}]", kInvalid},
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RecParamsRefusal : public ::testing::TestWithParam<Refusal> {};

// A malformed payload is refused whole, with its error line, even when the
// other members are valid.
TEST_P(RecParamsRefusal, RefusedWithItsLine) {
  const Refusal& c = GetParam();
  Outcome out = unpack(c.rec.empty() ? kRec : c.rec, "1",
                       c.zones.empty() ? "[{\"zid\": 0, \"sensitivity\": 5}]" : c.zones);
  EXPECT_EQ(-1, out.result);
  // The refusal's own line comes last (the Base64 decoder logs its own
  // reason before it).
  const size_t lastLine = out.log.rfind('\n', out.log.size() - 2);
  EXPECT_NE(std::string::npos, out.log.find(std::string(" ") + c.logged, lastLine == std::string::npos ? 0 : lastLine))
      << out.log;
}

INSTANTIATE_TEST_SUITE_P(RecParams, RecParamsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

}  // namespace
