// The media server client's commands against the stand-in evostreamms on
// 127.0.0.1:7777 (attach mode), in private namespaces: the parameter texts
// as the server decodes them, every bad reply, nothing listening, a hung
// server, fake mode and the masking of the camera password.
#include "nvr/media/evostream_api.h"

#include <gtest/gtest.h>

#include <vector>

#include "nvr/runtime/base64.h"
#include "nvr/runtime/common.h"
#include "tests/nvr/media/media_test_support.h"
#include "tests/sim/media_squatter.h"

namespace {

using qrvntest::kCameraUri;
using qrvntest::MediaTest;
using qrvntest::SimEvostream;
using qrvntest::simEvostreamCalls;
using qrvntest::simEvostreamConfigCount;
using qrvntest::simEvostreamFail;

// ---- normalizePath (no server needed) ----

struct PathCase {
  const char* path;
  const char* expected;  // null: refused
};

class NormalizePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(NormalizePathTest, Normalizes) {
  std::string out = "unchanged";
  if (GetParam().expected == nullptr) {
    EXPECT_EQ(-1, normalizePath(GetParam().path, out));
    EXPECT_EQ("unchanged", out);
  } else {
    ASSERT_EQ(0, normalizePath(GetParam().path, out));
    EXPECT_EQ(GetParam().expected, out);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, NormalizePathTest,
                         ::testing::Values(PathCase{"a//b\\c/", "a/b/c"}, PathCase{"my dir", "my\\ dir"},
                                           PathCase{"a/ /b", "a/\\ /b"}, PathCase{"/", ""}, PathCase{"", ""},
                                           PathCase{"\\\\srv\\rec\\", "/srv/rec"},
                                           PathCase{"/rec/a\nb", nullptr}, PathCase{"/rec/a\tb", nullptr}));

TEST(NormalizePathLimitTest, ThousandCharactersAreTooLong) {
  std::string out;
  EXPECT_EQ(0, normalizePath(std::string(999, 'a'), out));
  EXPECT_EQ(999u, out.size());
  qrvntest::LogCapture log;
  EXPECT_EQ(-1, normalizePath(std::string(1000, 'a'), out));
  EXPECT_NE(std::string::npos, log.text().find("Path too long"));
  // Blanks double the length; the result is not limited.
  EXPECT_EQ(0, normalizePath(std::string(999, ' '), out));
  EXPECT_EQ(1998u, out.size());
}

// The log check of every media test must see the password inside any
// Base64 text, whatever its offset there.
TEST(HoldsSecretTest, FindsThePasswordInTheClearAndInBase64) {
  EXPECT_FALSE(qrvntest::holdsSecret("uri=rtsp://admin:****@h/ch", qrvntest::kCameraPassword));
  EXPECT_TRUE(qrvntest::holdsSecret(kCameraUri, qrvntest::kCameraPassword));
  for (const char* prefix : {"", "a", "ab", "abc", "uri=rtsp://admin:"}) {
    std::string encoded;
    base64Codec.encodeVector(std::string(prefix) + qrvntest::kCameraPassword + "@host", encoded);
    EXPECT_TRUE(qrvntest::holdsSecret("params=" + encoded, qrvntest::kCameraPassword)) << prefix;
  }
}

// ---- Commands against the stand-in ----

class EvostreamApiTest : public MediaTest {
 protected:
  // Starts the stand-in and an attach-mode client.
  void attach(bool verbose = false) {
    ASSERT_TRUE(sim_.start(tmp_.path()));
    bool ok = false;
    evo_.reset(new Evostream(nullptr, nullptr, 1, 0, 0, "", "", verbose, ok));
    ASSERT_TRUE(ok);
  }
  int pull(const std::string& name, int32_t& id) { return evo_->pullStream(kCameraUri, true, -1, name, id); }

  SimEvostream sim_;
  std::unique_ptr<Evostream> evo_;
};

TEST_F(EvostreamApiTest, ParameterTextsReachTheServerByteForByte) {
  QRVN_IN_PRIVATE_NAMESPACES();
  attach();
  int32_t pullId = -1, secondPull = -1, hlsId = -1, recordId = -1;
  ASSERT_EQ(0, pull("cam1 hi", pullId));
  ASSERT_EQ(0, evo_->pullStream(kCameraUri, false, 0, "cam2", secondPull));
  ASSERT_EQ(0, evo_->createHlsStream("cam1 hi", "/var/hls//my dir\\x/", true, false, 5, true, "group a", "rolling",
                                     10, 2, true, hlsId));
  ASSERT_EQ(0, evo_->record("cam1 hi", "/rec/a b.ts", true, false, recordId));
  ASSERT_EQ(0, evo_->setLogLevel(3));
  std::map<std::string, int32_t> pulls, pushes, records, hls;
  ASSERT_EQ(0, evo_->listPullPushConfig(&pulls, &pushes, &records, &hls));
  std::map<std::string, EvoStreamStat> stats;
  ASSERT_EQ(0, evo_->listStreams(stats));
  ASSERT_EQ(0, evo_->removePullPushConfig(recordId, true));

  const std::vector<std::string> expected = {
      "pullStream uri=rtsp://admin:S3cret~pw@127.0.0.1:554/ch\\ 1 keepAlive=1 localStreamName=cam1\\ hi",
      "pullStream uri=rtsp://admin:S3cret~pw@127.0.0.1:554/ch\\ 1 keepAlive=0 localStreamName=cam2 "
      "rtcpDetectionInterval=0",
      "createHlsStream localStreamNames=cam1\\ hi targetFolder=/var/hls/my\\ dir/x keepAlive=1 "
      "overwriteDestination=0 staleRetentionCount=5 cleanupDestination=1 groupName=group\\ a playlistType=rolling "
      "playlistLength=10 chunkLength=2 chunkOnIdr=1",
      "record localStreamName=cam1\\ hi pathToFile=/rec/a\\ b.ts overwrite=1 keepAlive=0 type=ts",
      "setLogLevel level=3",
      "listPullPushConfig ",
      "listStreams ",
      "removePullPushConfig id=" + std::to_string(recordId) + " removeHlsHdsFiles=1",
  };
  EXPECT_EQ(expected, simEvostreamCalls());

  // The first request's Base64 holds a "+", which must arrive unescaped.
  qrvntest::JsonPtr all = qrvntest::simEvostreamGet("_sim/calls");
  json_t* first = json_array_get(json_object_get(all.get(), "calls"), 2);
  ASSERT_STREQ("pullStream", json_string_value(json_object_get(first, "command")));
  EXPECT_NE(nullptr, strchr(json_string_value(json_object_get(first, "raw")), '+'));

  // What the server holds comes back through the listings.
  EXPECT_EQ((std::map<std::string, int32_t>{{"cam1 hi", pullId}, {"cam2", secondPull}}), pulls);
  EXPECT_TRUE(pushes.empty());
  EXPECT_EQ((std::map<std::string, int32_t>{{"cam1 hi", recordId}}), records);
  EXPECT_EQ((std::map<std::string, int32_t>{{"cam1 hi", hlsId}}), hls);
  ASSERT_EQ(2u, stats.size());  // the outputs carry no pull settings and are not listed
  EXPECT_EQ(2, stats["cam1 hi"].numClients);
  EXPECT_EQ(0, stats["cam2"].numClients);  // "outStreamsUniqueIds" null
  EXPECT_EQ(3, simEvostreamConfigCount());
}

TEST_F(EvostreamApiTest, ServerRefusalsFail) {
  QRVN_IN_PRIVATE_NAMESPACES();
  attach();
  int32_t id = -1;
  EXPECT_EQ(-1, evo_->createHlsStream("nobody", "/hls", true, true, 1, true, "g", "rolling", 5, 2, true, id));
  EXPECT_EQ(-1, evo_->record("nobody", "/rec/x.ts", true, true, id));
  EXPECT_EQ(-1, evo_->removePullPushConfig(4242, false));
  std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("Evostream::createHlsStream failure: FAIL"));
  EXPECT_NE(std::string::npos, log.find("Evostream::record failure: FAIL"));
  EXPECT_NE(std::string::npos, log.find("Evostream::removePullPushConfig failure: FAIL"));
  EXPECT_EQ(0, simEvostreamConfigCount());
}

TEST_F(EvostreamApiTest, ValuesThatCouldSplitAPairAreRefusedUnsent) {
  QRVN_IN_PRIVATE_NAMESPACES();
  attach();
  int32_t id = -1;
  EXPECT_EQ(-1, evo_->pullStream("rtsp://a:b@h/x\\ keepAlive=0", true, -1, "cam", id));
  EXPECT_EQ(-1, evo_->pullStream(kCameraUri, true, -1, "cam\nx", id));
  EXPECT_EQ(-1, evo_->createHlsStream("cam", "/hls", true, true, 1, true, "g\\", "rolling", 5, 2, true, id));
  EXPECT_EQ(-1, evo_->record("cam", "/rec/a\rb", true, true, id));
  EXPECT_TRUE(simEvostreamCalls().empty());
  std::string log = logText();
  EXPECT_NE(std::string::npos, log.find("Invalid character in parameter uri"));
  EXPECT_NE(std::string::npos, log.find("Invalid character in parameter localStreamName"));
  EXPECT_NE(std::string::npos, log.find("Invalid character in parameter groupName"));
  EXPECT_NE(std::string::npos, log.find("normalizePath failure"));
}

TEST_F(EvostreamApiTest, VerboseLinesHoldTheMaskedParameterText) {
  QRVN_IN_PRIVATE_NAMESPACES();
  attach(true);
  int32_t id = -1;
  ASSERT_EQ(0, pull("cam1", id));
  std::string release;
  int build = 0;
  ASSERT_EQ(0, evo_->version(release, build));
  std::map<std::string, int32_t> pulls;
  ASSERT_EQ(0, evo_->listPullPushConfig(&pulls, nullptr, nullptr, nullptr));
  std::string log = logText();
  EXPECT_NE(std::string::npos,
            log.find("[EVO] request=http://localhost:7777/pullStream?params=uri=rtsp://admin:****@127.0.0.1:554/"
                     "ch\\ 1 keepAlive=1 localStreamName=cam1 {"));
  // The reply echoes the URI: masked as well.
  EXPECT_NE(std::string::npos, log.find("\"uri\":\"rtsp://admin:****@127.0.0.1:554/ch 1\""));
  EXPECT_EQ(std::string::npos, log.find("[EVO] request=http://localhost:7777/version"));
}

// ---- Bad replies ----

struct ReplyFault {
  const char* command;
  const char* mode;
  std::vector<const char*> messages;  // in this order
};

void PrintTo(const ReplyFault& c, std::ostream* os) { *os << c.command << "/" << c.mode; }

class EvostreamReplyFaultTest : public EvostreamApiTest, public ::testing::WithParamInterface<ReplyFault> {
 protected:
  // Runs the faulty command; a pull "cam" exists for the listings.
  int runCommand(const std::string& command) {
    int32_t id = -1;
    std::map<std::string, int32_t> pulls;
    std::map<std::string, EvoStreamStat> stats;
    std::string release;
    int build = 0;
    if (command == "pullStream") return pull("cam2", id);
    if (command == "createHlsStream")
      return evo_->createHlsStream("cam", "/hls", true, true, 1, true, "g", "rolling", 5, 2, true, id);
    if (command == "record") return evo_->record("cam", "/rec/a.ts", true, true, id);
    if (command == "removePullPushConfig") return evo_->removePullPushConfig(camId_, false);
    if (command == "setLogLevel") return evo_->setLogLevel(2);
    if (command == "listPullPushConfig") return evo_->listPullPushConfig(&pulls, nullptr, nullptr, nullptr);
    if (command == "listStreams") return evo_->listStreams(stats);
    return evo_->version(release, build);
  }
  int32_t camId_ = -1;
};

TEST_P(EvostreamReplyFaultTest, FailsWithItsMessagesAndLeavesNothingBehind) {
  QRVN_IN_PRIVATE_NAMESPACES();
  setEvostreamRequestTimeouts(500, 800);
  attach();
  ASSERT_EQ(0, pull("cam", camId_));
  ASSERT_TRUE(simEvostreamFail(GetParam().command, GetParam().mode));
  EXPECT_EQ(-1, runCommand(GetParam().command));
  std::string log = logText();
  size_t at = 0;
  for (const char* message : GetParam().messages) {
    at = log.find(message, at);
    ASSERT_NE(std::string::npos, at) << message << "\n" << log;
  }
  ASSERT_TRUE(simEvostreamFail(GetParam().command, "none"));
  EXPECT_EQ(1, simEvostreamConfigCount());  // the pull "cam" alone
}

const char* const kParse = "Failed to parse EvoStream JSON response";

INSTANTIATE_TEST_SUITE_P(
    Replies, EvostreamReplyFaultTest,
    ::testing::Values(
        ReplyFault{"pullStream", "status", {"Evostream::pullStream failure: FAIL", "emsExec failure"}},
        ReplyFault{"pullStream", "http500",
                   {"HTTP request failed, response code=500", "doEmsRequest failure", "emsExec failure"}},
        ReplyFault{"pullStream", "notjson", {kParse, "emsExec failure"}},
        ReplyFault{"pullStream", "missing", {kParse}}, ReplyFault{"pullStream", "wrongtype", {kParse}},
        ReplyFault{"pullStream", "never", {"curl_easy_perform failure, res=28", "doEmsRequest failure"}},
        ReplyFault{"createHlsStream", "twoConfigIds", {kParse}},
        ReplyFault{"createHlsStream", "missing", {kParse}}, ReplyFault{"createHlsStream", "wrongtype", {kParse}},
        ReplyFault{"record", "missing", {kParse}}, ReplyFault{"record", "status", {"Evostream::record failure: FAIL"}},
        ReplyFault{"removePullPushConfig", "status", {"Evostream::removePullPushConfig failure: FAIL"}},
        ReplyFault{"setLogLevel", "http500", {"HTTP request failed, response code=500", "doEmsRequest failure"}},
        ReplyFault{"listPullPushConfig", "missing", {kParse}},
        ReplyFault{"listPullPushConfig", "wrongtype", {kParse}},
        ReplyFault{"listStreams", "intUpTime", {kParse}}, ReplyFault{"listStreams", "missing", {kParse}},
        ReplyFault{"listStreams", "wrongtype", {kParse}},
        ReplyFault{"listStreams", "dupName", {"Stream with name cam is already listed"}},
        ReplyFault{"version", "status", {"Evostream error, status=FAIL"}},
        ReplyFault{"version", "missing", {"Evostream response invalid"}},
        ReplyFault{"version", "wrongtype", {"Evostream response invalid"}},
        ReplyFault{"version", "notjson", {kParse}},
        ReplyFault{"version", "never", {"curl_easy_perform failure, res=28"}}));

TEST_F(EvostreamApiTest, SlowReplyAndTrailingLineEndsAreAccepted) {
  QRVN_IN_PRIVATE_NAMESPACES();
  attach();
  ASSERT_TRUE(simEvostreamFail("pullStream", "slow:300"));
  int32_t id = -1;
  EXPECT_EQ(0, pull("cam", id));
  ASSERT_TRUE(simEvostreamFail("pullStream", "crlf"));
  int32_t second = -1;
  EXPECT_EQ(0, pull("cam2", second));
  EXPECT_EQ(id + 1, second);
  ASSERT_TRUE(simEvostreamFail("version", "crlf"));
  std::string release;
  int build = 0;
  EXPECT_EQ(0, evo_->version(release, build));
  EXPECT_EQ(1680, build);
  EXPECT_EQ(2, simEvostreamConfigCount());
}

TEST_F(EvostreamApiTest, BuildNumberIsReadAsALeadingInteger) {
  QRVN_IN_PRIVATE_NAMESPACES();
  attach();
  const struct {
    const char* text;
    int build;
  } cases[] = {{"1680", 1680}, {"abc", 0}, {" 1700beta", 1700}, {"1679", 1679}};
  for (const auto& c : cases) {
    ASSERT_TRUE(simEvostreamFail("version", std::string("build:") + c.text));
    std::string release;
    int build = -1;
    ASSERT_EQ(0, evo_->version(release, build)) << c.text;
    EXPECT_EQ(c.build, build) << c.text;
    EXPECT_EQ("1.7.1", release);
  }
}

TEST_F(EvostreamApiTest, SecondPullOfOneStreamIsFlaggedByTheServer) {
  QRVN_IN_PRIVATE_NAMESPACES();
  attach();
  int32_t a = -1, b = -1;
  ASSERT_EQ(0, pull("cam", a));
  ASSERT_EQ(0, pull("cam", b));
  EXPECT_NE(a, b);
  qrvntest::JsonPtr flags = qrvntest::simEvostreamGet("_sim/flags");
  EXPECT_EQ(1u, json_array_size(json_object_get(flags.get(), "flags")));
}

// ---- Whose listener is trusted ----

// Attach mode trusts the owner of the listener that took the first
// "version", here another user's. Once that one is gone, a media server of
// another user on the port (root's) gets nothing, and the run of refused
// requests writes one line.
TEST_F(EvostreamApiTest, AttachTrustsTheFirstListenersOwnerOnly) {
  QRVN_IN_PRIVATE_NAMESPACES();
  int32_t id = -1;
  {
    qrvnsim::MediaSquatter first;
    std::string err;
    int listened = -1;
    ASSERT_TRUE(qrvntest::runAsUser(65534, [&] { listened = first.listen(qrvnsim::MediaSquatter::kLoopback4, err); }));
    ASSERT_EQ(0, listened) << err;
    bool ok = false;
    evo_.reset(new Evostream(nullptr, nullptr, 1, 0, 0, "", "", false, ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(0, pull("cam", id));
    std::vector<std::string> commands;  // the lines hold the password's Base64: not shown
    for (const std::string& line : first.requests()) commands.push_back(line.substr(5, line.find('?') - 5));
    EXPECT_EQ((std::vector<std::string>{"version", "version", "pullStream"}), commands);
  }
  ASSERT_TRUE(sim_.start(tmp_.path()));
  EXPECT_EQ(-1, pull("cam", id));
  EXPECT_EQ(-1, evo_->setLogLevel(1));
  std::string release;
  int build = 0;
  EXPECT_EQ(-1, evo_->version(release, build));
  EXPECT_TRUE(simEvostreamCalls().empty());
  EXPECT_TRUE(simEvostreamCalls("version").empty());
  const std::string log = logText();
  EXPECT_NE(std::string::npos,
            log.find("[EVO] the media server's user is uid 65534, the owner of the listener at 127.0.0.1:7777\n"));
  const std::string refused =
      "Media server request refused: the listener at 127.0.0.1:7777 belongs to uid 0, not to the media server's "
      "user (uid 65534)\n";
  const size_t first = log.find(refused);
  EXPECT_NE(std::string::npos, first) << log;
  EXPECT_EQ(std::string::npos, log.find(refused, first + 1)) << "one line for the run";
}

// ---- Nothing listening, fake mode ----

TEST_F(EvostreamApiTest, NothingListening) {
  QRVN_IN_PRIVATE_NAMESPACES();
  attach();
  sim_.stop();
  std::string before = logText();
  std::string release;
  int build = 0;
  EXPECT_EQ(-1, evo_->version(release, build));
  EXPECT_EQ(before, logText());  // no line at all
  int32_t id = -1;
  std::map<std::string, EvoStreamStat> stats;
  std::map<std::string, int32_t> pulls;
  EXPECT_EQ(-1, pull("cam", id));
  EXPECT_EQ(-1, evo_->createHlsStream("cam", "/hls", true, true, 1, true, "g", "rolling", 5, 2, true, id));
  EXPECT_EQ(-1, evo_->record("cam", "/rec/a.ts", true, true, id));
  EXPECT_EQ(-1, evo_->removePullPushConfig(1, true));
  EXPECT_EQ(-1, evo_->setLogLevel(1));
  EXPECT_EQ(-1, evo_->listPullPushConfig(&pulls, nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, evo_->listStreams(stats));
  std::string log = logText().substr(before.size());
  size_t curlFailures = 0, requestFailures = 0;
  for (size_t at = 0; (at = log.find("curl_easy_perform failure, res=7\n", at)) != std::string::npos; ++at)
    ++curlFailures;
  for (size_t at = 0; (at = log.find("doEmsRequest failure\n", at)) != std::string::npos; ++at) ++requestFailures;
  EXPECT_EQ(7u, curlFailures);
  EXPECT_EQ(7u, requestFailures);
}

TEST_F(EvostreamApiTest, FakeModeWritesBlocksAndSendsNothing) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(sim_.start(tmp_.path()));
  bool ok = false;
  Evostream fake(nullptr, nullptr, 0, 1, 0, "", "", true, ok);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(fake.isEnabled());
  int32_t id = -1;
  std::string release = "x";
  int build = -1;
  std::map<std::string, int32_t> pulls{{"old", 1}};
  std::map<std::string, EvoStreamStat> stats{{"old", EvoStreamStat()}};
  EXPECT_EQ(0, fake.pullStream(kCameraUri, true, -1, "cam 1", id));
  EXPECT_EQ(0, id);
  id = -1;
  EXPECT_EQ(0, fake.createHlsStream("cam", "/hls//x/", true, false, 3, true, "grp", "rolling", 5, 2, false, id));
  EXPECT_EQ(0, id);
  EXPECT_EQ(0, fake.record("cam", "/rec/a b.ts", true, true, id));
  EXPECT_EQ(0, fake.removePullPushConfig(7, true));
  EXPECT_EQ(0, fake.setLogLevel(4));
  EXPECT_EQ(0, fake.version(release, build));
  EXPECT_EQ("", release);
  EXPECT_EQ(0, build);
  EXPECT_EQ(0, fake.listPullPushConfig(&pulls, nullptr, nullptr, nullptr));
  EXPECT_TRUE(pulls.empty());
  EXPECT_EQ(0, fake.listStreams(stats));
  EXPECT_TRUE(stats.empty());

  const std::string expected =
      "[EVOCALL] pullStream  uri=rtsp://admin:****@127.0.0.1:554/ch 1\n"
      "                      localStreamName=cam 1\n"
      "                      rtcpDetectionInterval=-1\n"
      "[EVOCALL] createHlsStream  localStreamName=cam\n"
      "                           targetFolder=/hls//x/\n"
      "                           overwriteDestination=0\n"
      "                           staleRetentionCount=3\n"
      "                           cleanupDestination=1\n"
      "                           groupName=grp\n"
      "                           playlistType=rolling\n"
      "                           playlistLength=5\n"
      "                           chunkLength=2\n"
      "                           chunkOnIdr=0\n"
      "[EVOCALL] record  localStreamName=cam\n"
      "                  pathToFile=/rec/a b.ts\n"
      "                  overwrite=1\n"
      "                  type=ts\n"
      "[EVOCALL] removePullPushConfig  id=7\n"
      "                                removeHlsHdsFiles=1\n"
      "[EVOCALL] setLogLevel  level=4\n"
      "[EVOCALL] version\n"
      "[EVOCALL] listPullPushConfig\n"
      "[EVOCALL] listStreams\n";
  std::string log = logText();
  EXPECT_NE(std::string::npos, log.find(expected)) << log;
  EXPECT_TRUE(simEvostreamCalls().empty());
  EXPECT_TRUE(simEvostreamCalls("version").empty());
}

}  // namespace
