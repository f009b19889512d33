// The request handler: header and payload checks in their order, the fatal
// requests, the masked request log, and the ping and quit state the
// watchdog reads.
#include "nvr/rpc/rpc_request_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "nvr/rpc_link/rpc_mask.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/workqueue.h"
#include "tests/support/log_capture.h"

namespace {

const std::string kNvrId = "nvr@essid-1";
const std::string kTag = "Home";

std::string request(const std::string& header, const std::string& payload = "") {
  std::string text = "{\"header\": {" + header + "}";
  if (!payload.empty()) text += ", \"payload\": " + payload;
  return text + "}";
}

std::string header(const std::string& target, const std::string& extra = "") {
  return "\"qrvnRpcVer\": 2000, \"nameFrom\": \"controller\", \"msgId\": 7, \"inResponseTo\": -1, "
         "\"target\": \"" + target + "\"" + extra;
}

class HandlerTest : public ::testing::Test {
 protected:
  struct Outcome {
    int result;
    std::string answer;
    std::string log;
  };

  Outcome handle(RPCJSONRequestHandler& handler, const std::string& text) {
    qrvntest::LogCapture capture;
    Outcome out;
    out.answer = "preset";
    out.result = handler.handleRequest(text, out.answer);
    out.log = capture.text();
    return out;
  }
  Outcome handle(const std::string& text, bool verbose = false, bool logStrip = false) {
    RPCJSONRequestHandler handler(nullptr, &queue1_, &queue2_, nullptr, nullptr, nullptr, 9000, kNvrId, kTag, 7443,
                                  verbose, logStrip);
    return handle(handler, text);
  }

  bool ok1_ = false, ok2_ = false;
  WorkQueue queue1_{2, ok1_};
  WorkQueue queue2_{1, ok2_};
};

struct RefusalCase {
  const char* name;
  std::string text;
  bool verbose;
  bool logStrip;
  const char* message;  // the error line's message
  bool fatal;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusedRequest : public HandlerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedRequest, AnswersErrWithItsMessage) {
  const RefusalCase& c = GetParam();
  Outcome out = handle(c.text, c.verbose, c.logStrip);
  EXPECT_EQ(-1, out.result);
  EXPECT_EQ("err", out.answer);
  std::string line = std::string(" ") + c.message + (c.fatal ? kFatalSuffix : "") + "\n";
  EXPECT_NE(std::string::npos, out.log.find(line)) << out.log;
  EXPECT_EQ(1, std::count(out.log.begin(), out.log.end(), '\n')) << out.log;
  EXPECT_EQ(std::string::npos, out.log.find("s3cret")) << out.log;
}

const std::string kCamera =
    "{\"uuid\": \"cam-1\", \"host\": \"127.0.0.1\", \"port\": 22, \"user\": \"camuser\", \"pass\": \"s3cret\"";

const RefusalCase kRefusals[] = {
    {"Unparsable", "{\"header\": ", false, false,
     "libjansson (JSON parser) failure, failed to decode request={\"header\": ", false},
    {"UnparsableWithPasswordMasked", "{\"payload\": {\"pass\": \"s3cret\"", false, false,
     "libjansson (JSON parser) failure, failed to decode request={\"payload\": {\"pass\": \"***\"", false},
    {"VersionMissing", request("\"nameFrom\": \"c\", \"msgId\": 1, \"inResponseTo\": -1, \"target\": \"ping\""),
     false, false, "JSON RPC header::qrvnRpcVer invalid", false},
    {"VersionReal", request("\"qrvnRpcVer\": 2000.0, \"nameFrom\": \"c\", \"msgId\": 1, \"inResponseTo\": -1, "
                            "\"target\": \"ping\""),
     false, false, "JSON RPC header::qrvnRpcVer invalid", false},
    {"NameFromNotString", request("\"qrvnRpcVer\": 2000, \"nameFrom\": 5, \"msgId\": 1, \"inResponseTo\": -1, "
                                  "\"target\": \"ping\""),
     false, false, "JSON RPC header::nameFrom invalid", false},
    {"MsgIdMissing", request("\"qrvnRpcVer\": 2000, \"nameFrom\": \"c\", \"inResponseTo\": -1, \"target\": \"ping\""),
     false, false, "JSON RPC header::msgId invalid", false},
    {"InResponseToString", request("\"qrvnRpcVer\": 2000, \"nameFrom\": \"c\", \"msgId\": 1, \"inResponseTo\": "
                                   "\"-1\", \"target\": \"ping\""),
     false, false, "JSON RPC header::inResponseTo invalid", false},
    {"TargetMissing", request("\"qrvnRpcVer\": 2000, \"nameFrom\": \"c\", \"msgId\": 1, \"inResponseTo\": -1"), false,
     false, "JSON RPC header::target invalid", false},
    {"OverridePortString", request(header("ping", ", \"overridePort\": \"10500\"")), false, false,
     "JSON RPC header::overridePort invalid", false},
    {"OverridePortZero", request(header("ping", ", \"overridePort\": 0")), false, false,
     "JSON RPC header::overridePort invalid", false},
    {"OverridePortTooLarge", request(header("ping", ", \"overridePort\": 65536")), false, false,
     "JSON RPC header::overridePort invalid", false},
    {"LoopFromAnotherNvr",
     request("\"qrvnRpcVer\": 2000, \"nameFrom\": \"my-nvr-2\", \"msgId\": 1, \"inResponseTo\": -1, "
             "\"target\": \"ping\""),
     false, false, "RPC loop detected, NVR is not supposed to accept commands from itself or other NVRs", true},
    {"LoopCheckedBeforeVersion",
     request("\"qrvnRpcVer\": 1999, \"nameFrom\": \"nvr@x\", \"msgId\": 1, \"inResponseTo\": -1, "
             "\"target\": \"ping\""),
     false, false, "RPC loop detected, NVR is not supposed to accept commands from itself or other NVRs", true},
    {"VersionMismatch",
     request("\"qrvnRpcVer\": 1999, \"nameFrom\": \"c\", \"msgId\": 1, \"inResponseTo\": -1, \"target\": \"ping\""),
     false, false, "RPC protocol versions mismatch: hostVer=2000, msgVer=1999", false},
    {"EmptyTarget", request(header("")), false, false, "Unknown RPC target", false},
    {"WrongCaseTarget", request(header("Ping")), false, false, "Unknown RPC target", false},
    {"MissingPayloadIsFatal", request(header("addCamera")), false, false, "Missing payload in addCamera JSON request",
     true},
    {"MissingPayloadJpeg", request(header("jpeg")), false, false, "Missing payload in jpeg JSON request", true},
    {"MissingPayloadWithLogStripIsNotFatal", request(header("addCamera")), true, true,
     "libjansson (JSON parser) failure, failed to decode request addCamera", false},
    {"LogStripNeedsUser",
     request(header("addCamera"), "{\"uuid\": \"c\", \"host\": \"h\", \"port\": 22, \"pass\": \"s3cret\"}"), true,
     true, "libjansson (JSON parser) failure, failed to decode request addCamera", false},
    {"UserMissingWithoutLogStrip",
     request(header("addCamera"), "{\"uuid\": \"c\", \"host\": \"h\", \"port\": 22, \"pass\": \"s3cret\"}"), false,
     false, "JSON RPC addCamera::user invalid", false},
    {"PortAsString",
     request(header("addCamera"), "{\"uuid\": \"c\", \"host\": \"h\", \"port\": \"22\", \"user\": \"u\"}"), false,
     false, "JSON RPC addCamera::port invalid", false},
    {"UuidWithASlash",
     request(header("addCamera"),
             "{\"uuid\": \"../outside\", \"host\": \"127.0.0.1\", \"port\": 22, \"user\": \"u\", \"pass\": \"p\"}"),
     false, false, "JSON RPC addCamera::uuid invalid", false},
    {"PublicKeyNull", request(header("addCamera"), kCamera + ", \"publicKey\": null}"), false, false,
     "JSON RPC addCamera::publicKey invalid", false},
    {"RtspPortOverrideString", request(header("addCamera"), kCamera + ", \"rtspPortOverride\": \"554\"}"), false,
     false, "JSON RPC addCamera::rtspPortOverride invalid", false},
    {"PayloadArrayFailsOnFirstMember", request(header("removeCamera"), "[\"cam-1\"]"), false, false,
     "JSON RPC removeCamera::uuid invalid", false},
    {"JpegSaveTo", request(header("jpeg"), "{\"uuid\": \"c\", \"resolution\": 0}"), false, false,
     "JSON RPC jpeg::saveTo invalid", false},
    {"LiveFeedHlsNeeded",
     request(header("liveFeed"), "{\"uuid\": \"c\", \"resolution\": 0, \"cmd\": \"open\", \"hlsNeeded\": true}"),
     false, false, "JSON RPC liveFeed::hlsNeeded invalid", false},
    {"FilePartitionsFile2", request(header("filePartitions"), "{\"file1\": \"/a\"}"), false, false,
     "JSON RPC filePartitions::file2 invalid", false},
    {"WriteToFlashString", request(header("cameraConfigFile"), "{\"uuid\": \"c\", \"writeToFlash\": \"1\"}"), false,
     false, "JSON RPC cameraConfigFile::writeToFlash invalid", false},
    {"ConfigValueBeyond32Bits",
     request(header("cameraConfigFile"), "{\"uuid\": \"c\", \"videoBrightness\": 4294967356}"), false, false,
     "JSON RPC cameraConfigFile::videoBrightness invalid", false},
    {"ConfigValueBelow32Bits",
     request(header("cameraConfigFile"), "{\"uuid\": \"c\", \"devName\": \"x\", \"videoHue\": -2147483649}"),
     false, false, "JSON RPC cameraConfigFile::videoHue invalid", false},
    {"ConfigValueBoolIsFatal",
     request(header("cameraConfigFile"), "{\"uuid\": \"c\", \"videoBrightness\": 60, \"videoMirror\": true}"), false,
     false, "Unexpected cameraConfigFile JSON message format", true},
};

INSTANTIATE_TEST_SUITE_P(Handler, RefusedRequest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// A duplicate key is refused like any text that does not parse.
TEST_F(HandlerTest, DuplicateKeyIsUnparsable) {
  Outcome out = handle(request(header("camStat"), "{\"uuid\": \"a\", \"uuid\": \"b\"}"));
  EXPECT_EQ(-1, out.result);
  EXPECT_NE(std::string::npos, out.log.find(" libjansson (JSON parser) failure, failed to decode request={")) << out.log;
}

// A request too long for one log line is logged cut, with its length; the
// refusal that follows names the target as ever.
TEST_F(HandlerTest, LongRequestIsLoggedCut) {
  const std::string text = request(header("camStat"), "{\"uuid\": 5, \"x\": \"" + std::string(20000, 'x') + "\"}");
  Outcome out = handle(text, true);
  EXPECT_EQ(-1, out.result);
  const std::string logged = "{\"header\": {\"qrvnRpcVer\": 2000, ";
  const size_t at = out.log.find("<<< ");
  ASSERT_NE(std::string::npos, at) << out.log.substr(0, 200);
  const size_t line = out.log.find('\n', at);
  const std::string printed = out.log.substr(at, line - at);
  EXPECT_NE(std::string::npos, printed.find(logged)) << printed.substr(0, 200);
  EXPECT_NE(std::string::npos, printed.find("xxxx ... (" + std::to_string(text.size()) + " bytes in all)"))
      << printed.substr(printed.size() - 100);
  EXPECT_LT(printed.size(), kLogTextLimit + 100);
  EXPECT_NE(std::string::npos, out.log.find("JSON RPC camStat::uuid invalid")) << out.log.substr(line);
}

TEST_F(HandlerTest, PingIsRecordedAndLoggedShort) {
  RPCJSONRequestHandler handler(nullptr, &queue1_, &queue2_, nullptr, nullptr, nullptr, 9000, kNvrId, kTag, 7443,
                                true, false);
  EXPECT_FALSE(handler.isPingReceived());
  Outcome first = handle(handler, request(header("ping")));
  EXPECT_EQ(0, first.result);
  EXPECT_EQ("", first.answer);
  EXPECT_EQ("VY2_ping\n", first.log);
  ASSERT_TRUE(handler.isPingReceived());
  struct timespec t1 = handler.getLastPingTime();
  Outcome second = handle(handler, request(header("ping")));
  EXPECT_EQ(0, second.result);
  EXPECT_GE(elapsedMs(t1, handler.getLastPingTime()), 0.0);
}

TEST_F(HandlerTest, AfterQuitEveryRequestGetsTheTerminateText) {
  RPCJSONRequestHandler handler(nullptr, &queue1_, &queue2_, nullptr, nullptr, nullptr, 9000, kNvrId, kTag, 7443,
                                true, false);
  EXPECT_FALSE(handler.isQuitRequested());
  Outcome quit = handle(handler, request(header("quit")));
  EXPECT_EQ(0, quit.result);
  EXPECT_EQ("", quit.answer);
  EXPECT_TRUE(handler.isQuitRequested());
  Outcome ping = handle(handler, request(header("ping")));
  EXPECT_EQ(-1, ping.result);
  EXPECT_EQ("NVR is now prepared to terminate, new requests are rejected", ping.answer);
  EXPECT_EQ("", ping.log);
  EXPECT_FALSE(handler.isPingReceived());
}

// The request line shows the user name and masks the password; with
// -logStrip 1 the user name too; the RTSP password of a configuration
// request always.
TEST_F(HandlerTest, RequestLogMasksCredentials) {
  struct Case {
    std::string text;
    bool logStrip;
    const char* shown;
  } cases[] = {
      {request(header("addCamera"), kCamera + "}"), false, "\"user\": \"camuser\", \"pass\": \"***\"}"},
      {request(header("addCamera"), kCamera + "}"), true, "\"user\": \"***\", \"pass\": \"***\"}"},
      {request(header("cameraConfigFile"), "{\"uuid\": \"c\", \"videoRtspAuthPass\": \"s3cret\"}"), false,
       "\"videoRtspAuthPass\": \"***\"}"},
  };
  for (const Case& c : cases) {
    Outcome out = handle(c.text, true, c.logStrip);
    EXPECT_NE(std::string::npos, out.log.find("<<< ")) << out.log;
    EXPECT_NE(std::string::npos, out.log.find(c.shown)) << out.log;
    EXPECT_EQ(std::string::npos, out.log.find("s3cret")) << out.log;
  }
  // Without -verboseRpc nothing is logged for a request that passes its checks.
  Outcome quiet = handle(request(header("ping")), false, true);
  EXPECT_EQ("", quiet.log);
}

// Without the camera registry (and the media server manager) the camera
// targets are refused; their checks still come first.
TEST_F(HandlerTest, CameraTargetsWithoutTheirServicesAreRefused) {
  const struct {
    std::string target;
    std::string payload;
  } kCases[] = {
      {"listCameras", "{}"},
      {"addCamera", kCamera + "}"},
      {"setRecordingParams", "{\"uuid\": \"c\", \"zones\": \"x\"}"},
      {"liveFeed", "{\"uuid\": \"c\", \"resolution\": 0, \"cmd\": \"open\", \"hlsNeeded\": 1}"},
      {"cameraConfigFile", "{\"uuid\": \"c\", \"videoBrightness\": 60}"},
  };
  for (const auto& c : kCases) {
    Outcome out = handle(request(header(c.target), c.payload));
    EXPECT_EQ(-1, out.result) << c.target;
    EXPECT_EQ("err", out.answer) << c.target;
    EXPECT_NE(std::string::npos, out.log.find(" RPC target " + c.target + " is not served by this build\n"))
        << out.log;
  }
}

// A job that holds its worker until released.
class HeldJob : public IJobRoutine {
 public:
  explicit HeldJob(std::atomic<bool>& release) : release_(release) {}
  std::string getMeta() const override { return "held"; }
  int32_t run() override {
    while (!release_) sleepMs(1);
    return 0;
  }

 private:
  std::atomic<bool>& release_;
};

// A valid request whose job the queue refuses: "err", but accepted (0).
// WorkQueue1 refuses it when full, and also while only the places kept for
// the daemon's own jobs are free: one for the media server keep-alive and
// one per worker the pool grew by. Such a job still finds its place then.
TEST_F(HandlerTest, FullQueueAnswersErr) {
  const struct {
    int32_t workers;  // the pool, grown from one worker
    int held;         // jobs that fill it
    const char* refusal;
    bool ownJobFits;
  } cases[] = {
      {1, 10,
       "Work queue is full, failed to enqueue meta=discoverClient, numJobsSubmitted=10, numJobsDone=0, "
       "numJobsInQueue=10",
       false},
      {1, 9,
       "Work queue is full up to its reserve, failed to enqueue meta=discoverClient, numJobsSubmitted=9, "
       "numJobsDone=0, numJobsInQueue=9, reserve=1",
       true},
      {2, 18,
       "Work queue is full up to its reserve, failed to enqueue meta=discoverClient, numJobsSubmitted=18, "
       "numJobsDone=0, numJobsInQueue=18, reserve=2",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    bool ok = false;
    WorkQueue full(1, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(0, full.growThreadsPool(c.workers));
    std::atomic<bool> release{false};
    for (int i = 0; i < c.held; ++i) ASSERT_EQ(0, full.enqueueWithoutFuture(std::make_shared<HeldJob>(release)));
    RPCJSONRequestHandler handler(nullptr, &full, &queue2_, nullptr, nullptr, nullptr, 9000, kNvrId, kTag, 7443, false,
                                  false);
    Outcome out = handle(handler, request(header("runDiscoverClient")));
    EXPECT_EQ(0, out.result);
    EXPECT_EQ("err", out.answer);
    EXPECT_NE(std::string::npos, out.log.find(c.refusal)) << out.log;
    EXPECT_NE(std::string::npos, out.log.find(" Failed to enqueue RPC action\n")) << out.log;
    {
      qrvntest::LogCapture quiet;  // the full queue's refusal
      EXPECT_EQ(c.ownJobFits ? 0 : -1, full.enqueueWithoutFuture(std::make_shared<HeldJob>(release)));
    }
    release = true;
    EXPECT_EQ(0, full.terminate(5000));
  }
}

}  // namespace
