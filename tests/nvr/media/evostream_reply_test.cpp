// The reply readers of the media server client on reply bodies alone (no
// server): the status checks, and every member of a "listStreams" element
// missing or of another type. The same readers run behind the commands
// tested against the stand-in in evostream_api_test.cpp.
#include "nvr/media/evostream_reply.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace {

const char* const kParse = "Failed to parse EvoStream JSON response";

// One pulled stream as the server lists it.
const char* const kGoodStream =
    "{\"uniqueId\":100,\"name\":\"cam1\",\"type\":\"INR\",\"upTime\":229.5,"
    "\"audio\":{\"packetsCount\":7,\"droppedPacketsCount\":1,\"bytesCount\":0},"
    "\"video\":{\"packetsCount\":9,\"droppedPacketsCount\":2,\"bytesCount\":0},"
    "\"outStreamsUniqueIds\":[102,103],\"pullSettings\":{\"configId\":1}}";

AutoJson parse(const std::string& text) {
  json_error_t error;
  AutoJson value(json_loads(text.c_str(), JSON_DECODE_ANY, &error));
  EXPECT_NE(nullptr, value.get()) << text;
  return value;
}

// {"status":"SUCCESS","data":[element]} with element the good stream, one
// member (path "audio.packetsCount" reaches into an object) set to the JSON
// value, or removed when value is null.
AutoJson listWith(const std::string& path, const char* value) {
  AutoJson stream = parse(kGoodStream);
  json_t* owner = stream.get();
  std::string key = path;
  const size_t dot = path.find('.');
  if (dot != std::string::npos) {
    owner = json_object_get(owner, path.substr(0, dot).c_str());
    key = path.substr(dot + 1);
  }
  if (value == nullptr) {
    json_object_del(owner, key.c_str());
  } else {
    json_object_set_new(owner, key.c_str(), parse(value).release());
  }
  AutoJson root(json_pack("{s:s, s:[O]}", "status", "SUCCESS", "data", stream.get()));
  return root;
}

struct MemberCase {
  const char* path;
  const char* value;  // null: member removed
  int result;
  int numClients;     // when accepted
};

void PrintTo(const MemberCase& c, std::ostream* os) { *os << c.path << "=" << (c.value ? c.value : "(missing)"); }

class StreamMemberTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(StreamMemberTest, AMemberMissingOrOfAnotherTypeRefusesTheList) {
  AutoJson root = listWith(GetParam().path, GetParam().value);
  std::map<std::string, EvoStreamStat> stats;
  qrvntest::LogCapture log;
  ASSERT_EQ(GetParam().result, readEvoStreams(root.get(), stats));
  if (GetParam().result != 0) {
    EXPECT_EQ(std::vector<std::string>{kParse}, qrvntest::errorMessages(log.text()));
    return;
  }
  ASSERT_EQ(1u, stats.size());
  const EvoStreamStat& stat = stats["cam1"];
  EXPECT_EQ(GetParam().numClients, stat.numClients);
  EXPECT_EQ(100, stat.uniqueId);
  EXPECT_DOUBLE_EQ(229.5, stat.upTime);
  EXPECT_EQ(7, stat.audioPacketsCount);
  EXPECT_EQ(1, stat.audioDroppedPacketsCount);
  EXPECT_EQ(9, stat.videoPacketsCount);
  EXPECT_EQ(2, stat.videoDroppedPacketsCount);
}

INSTANTIATE_TEST_SUITE_P(
    Members, StreamMemberTest,
    ::testing::Values(MemberCase{"type", "\"INR\"", 0, 2}, MemberCase{"outStreamsUniqueIds", "null", 0, 0},
                      MemberCase{"outStreamsUniqueIds", "[]", 0, 0}, MemberCase{"bytesCount", "\"x\"", 0, 2},
                      MemberCase{"name", nullptr, -1, 0}, MemberCase{"name", "5", -1, 0},
                      MemberCase{"uniqueId", nullptr, -1, 0}, MemberCase{"uniqueId", "\"100\"", -1, 0},
                      MemberCase{"uniqueId", "100.0", -1, 0}, MemberCase{"upTime", nullptr, -1, 0},
                      MemberCase{"upTime", "229", -1, 0}, MemberCase{"upTime", "\"229.5\"", -1, 0},
                      MemberCase{"outStreamsUniqueIds", nullptr, -1, 0},
                      MemberCase{"outStreamsUniqueIds", "{}", -1, 0}, MemberCase{"audio", nullptr, -1, 0},
                      MemberCase{"audio", "[]", -1, 0}, MemberCase{"video", "null", -1, 0},
                      MemberCase{"audio.packetsCount", nullptr, -1, 0},
                      MemberCase{"audio.droppedPacketsCount", "\"1\"", -1, 0},
                      MemberCase{"video.packetsCount", "9.0", -1, 0},
                      MemberCase{"video.droppedPacketsCount", "true", -1, 0}));

TEST(StreamListTest, OnlyPulledStreamsAreListedAndANameTwiceIsRefused) {
  std::map<std::string, EvoStreamStat> stats;
  AutoJson output = listWith("pullSettings", nullptr);
  EXPECT_EQ(0, readEvoStreams(output.get(), stats));
  EXPECT_TRUE(stats.empty());

  for (const char* data : {"{\"status\":\"SUCCESS\"}", "{\"status\":\"SUCCESS\",\"data\":null}"}) {
    AutoJson root = parse(data);
    EXPECT_EQ(0, readEvoStreams(root.get(), stats)) << data;
    EXPECT_TRUE(stats.empty());
  }
  for (const char* data : {"{\"data\":\"streams\"}", "{\"data\":{}}", "{\"data\":[5]}"}) {
    AutoJson root = parse(data);
    qrvntest::LogCapture log;
    EXPECT_EQ(-1, readEvoStreams(root.get(), stats)) << data;
    EXPECT_EQ(std::vector<std::string>{kParse}, qrvntest::errorMessages(log.text())) << data;
  }

  AutoJson twice = listWith("type", "\"INR\"");
  json_array_append(json_object_get(twice.get(), "data"), json_array_get(json_object_get(twice.get(), "data"), 0));
  qrvntest::LogCapture log;
  EXPECT_EQ(-1, readEvoStreams(twice.get(), stats));
  EXPECT_EQ(std::vector<std::string>{"Stream with name cam1 is already listed"},
            qrvntest::errorMessages(log.text()));
}

TEST(ReplyStatusTest, OnlyAnObjectWithStatusSuccessIsAccepted) {
  const struct {
    const char* body;
    const char* message;  // null: accepted
  } cases[] = {
      {"{\"status\":\"SUCCESS\"}\r\n\r\n", nullptr},
      {"", kParse},
      {"\r\n", kParse},
      {"<html>not json</html>", kParse},
      {"[\"SUCCESS\"]", kParse},
      {"{\"status\":1}", kParse},
      {"{\"data\":{}}", kParse},
      {"{\"status\":\"FAIL\"}", "Evostream::listStreams failure: FAIL"},
      {"{\"status\":\"rtsp://admin:secret@cam/\"}", "Evostream::listStreams failure: rtsp://admin:****@cam/"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<AutoJson> root;
    qrvntest::LogCapture log;
    const std::string body = c.body;
    const int result = checkEvoReply("listStreams", "", body.data(), body.size(), false, root);
    if (c.message == nullptr) {
      EXPECT_EQ(0, result) << c.body;
      EXPECT_TRUE(root && json_is_object(root->get()));
    } else {
      EXPECT_EQ(-1, result) << c.body;
      EXPECT_EQ(std::vector<std::string>{c.message}, qrvntest::errorMessages(log.text())) << c.body;
    }
  }
}

}  // namespace
