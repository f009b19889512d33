// End-to-end: the delivered daemon in managing mode (it starts and watches
// the media server stand-in itself), driven through the simulated controller
// the way the controller drives it, every reply checked member by member.
// Then the faults of its peers: garbage and hostile requests (refused, the
// daemon runs on), a controller that stops answering and a media server that
// dies (the daemon stops in order, its child with it).
//
// Each test runs in private namespaces: the daemon takes fixed ports, kills
// other copies of itself by name and answers discovery.
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/e2e_system.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::kFatal;
using qrvne2e::kNvrId;
using qrvne2e::payloadOf;
using qrvne2e::rpcRequest;
using qrvne2e::RunningSystem;
using qrvne2e::SystemOptions;
using qrvntest::JsonPtr;

// The header the daemon writes on a reply to msgId.
std::string replyHeader(int replyMsgId, int inResponseTo, const std::string& target) {
  return std::string("{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"") + kNvrId +
         "\", \"msgId\": " + std::to_string(replyMsgId) + ", \"inResponseTo\": " + std::to_string(inResponseTo) +
         ", \"target\": \"" + target + "\"}, \"payload\": ";
}

JsonPtr parse(const std::string& text) {
  return JsonPtr(json_loads(text.c_str(), JSON_REJECT_DUPLICATES, nullptr), json_decref);
}

std::string member(json_t* object, const char* key) {
  json_t* value = json_object_get(object, key);
  return json_is_string(value) ? json_string_value(value) : "<" + std::string(key) + " missing>";
}

class SystemTest : public ::testing::Test {
 protected:
  // Starts the system; call first in the body, after
  // QRVN_IN_PRIVATE_NAMESPACES(), as ASSERT_TRUE(start()): a test must not
  // go on with a daemon that did not start.
  ::testing::AssertionResult start(const SystemOptions& options = SystemOptions()) {
    std::string err;
    if (system_.start(options, err) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << err;
  }
  // The daemon is still up and answers.
  void expectRunning() {
    EXPECT_TRUE(system_.running()) << system_.log();
    EXPECT_EQ("", system_.send(rpcRequest("ping", 9999)));
    EXPECT_FALSE(system_.logHas(kFatal)) << system_.log();
  }
  // The next reply in order: its header and payload as the daemon writes them.
  void expectReply(int msgId, const std::string& target, const std::regex& payload) {
    std::string message = system_.reply(msgId);
    ASSERT_FALSE(message.empty()) << target << " got no reply\n" << system_.log();
    EXPECT_EQ(0u, message.find(replyHeader(nextReplyId_, msgId, target))) << message;
    EXPECT_TRUE(std::regex_match(payloadOf(message), payload)) << message;
    ++nextReplyId_;
  }

  qrvntest::TempDir tmp_;
  RunningSystem system_{tmp_.path()};
  int nextReplyId_ = 1;  // message 0 is the launch notification
};

// The life of the system without cameras: start-up with the media server,
// every statistics request, and the controller's "quit".
TEST_F(SystemTest, StartsServesStatisticsAndQuitsInOrder) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(start());
  EXPECT_EQ(std::string("{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"") + kNvrId +
                "\", \"msgId\": 0, \"inResponseTo\": -1, \"target\": \"nvrConnection\"}, "
                "\"payload\": {\"portFrom\": 10012}}",
            system_.received().at(0));
  const pid_t mediaServer = system_.mediaServerPid();
  EXPECT_GT(mediaServer, 0) << "the daemon's own child";
  EXPECT_TRUE(system_.logHas("[EVO] ver=")) << system_.log();
  EXPECT_NE("", qrvntest::readFile(tmp_.path() + "/evostream/config.lua")) << "written from the template";

  EXPECT_EQ("", system_.send(rpcRequest("ping", 1)));
  EXPECT_EQ("", system_.send(rpcRequest("sysStat", 2)));
  expectReply(2, "sysStat",
              std::regex("\\{\"cpuInfo\": \"[^\"]*\", \"cpuUsage\": \\d+, \"cpuCoreUsage\": \\[\\d+(, \\d+)*\\], "
                         "\"ram\": \\{\"used\": \\d+, \"total\": [1-9]\\d*\\}, \"nic\": \\{.*\\}, "
                         "\"status\": \"rpc.sts.ok\"\\}"));
  // The media server is up and pulls nothing.
  EXPECT_EQ("", system_.send(rpcRequest("streamStat", 3)));
  expectReply(3, "streamStat", std::regex("\\{\"streams\": \\[\\], \"status\": \"rpc.sts.ok\"\\}"));
  EXPECT_EQ("", system_.send(rpcRequest("filePartitions", 4,
                                        "{\"file1\": \"" + system_.liveHlsDir() + "\", \"file2\": \"" +
                                            system_.logDir() + "\"}")));
  expectReply(4, "filePartitions", std::regex("\\{\"bSame\": true, \"status\": \"rpc.sts.ok\"\\}"));
  // The reply goes where the request asks.
  qrvnsim::SimController other;
  std::string err;
  const int otherPort = other.listen(0, err);
  ASSERT_GT(otherPort, 0) << err;
  const std::string overridden =
      "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"controller\", \"msgId\": 5, \"inResponseTo\": -1, "
      "\"target\": \"streamStat\", \"overridePort\": " +
      std::to_string(otherPort) + "}}";
  EXPECT_EQ("", system_.send(overridden));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return other.receivedCount() == 1; }, 10000)) << system_.log();
  EXPECT_EQ(0u, other.received()[0].text.find(replyHeader(nextReplyId_++, 5, "streamStat")));

  qrvne2e::SystemSteps steps(system_);
  steps.begin("\"quit\" sent");
  EXPECT_EQ("", system_.send(rpcRequest("quit", 6)));
  EXPECT_EQ(0, steps.waitExit(10000)) << steps.text();
  EXPECT_TRUE(qrvntest::waitUntil([] { return qrvne2e::countProcesses("evostreamms") == 0; }, 5000))
      << "the media server ends with the daemon";
  EXPECT_FALSE(system_.logHas(kFatal)) << system_.log();
  EXPECT_TRUE(system_.logHas("[WORKQUEUE] all threads finished\n")) << system_.log();
  // The tee log holds the run too.
  bool teeLog = false;
  for (const std::string& name : qrvntest::listDir(system_.logDir()))
    if (name.compare(0, 3, "nvr") == 0)
      teeLog = teeLog || qrvntest::readFile(system_.logDir() + "/" + name).find("event loop started") !=
                             std::string::npos;
  EXPECT_TRUE(teeLog) << "no tee log with the run in " << system_.logDir();
}

// "runDiscoverClient" runs the discovery tool, which finds the daemon's own
// responder; the reply carries the daemon as the tool saw it.
TEST_F(SystemTest, DiscoveryFindsTheDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SystemOptions options;
  options.discovery = true;
  ASSERT_TRUE(start(options));
  EXPECT_EQ("", system_.send(rpcRequest("runDiscoverClient", 7)));
  // The daemon's own budgets: the tool's run (10 s) and the reply's delivery
  // (6 s); the rest is for starting the tool on a loaded host.
  std::string message = system_.reply(7, 30000);
  ASSERT_EQ(0u, message.find(replyHeader(1, 7, "runDiscoverClient"))) << message << system_.log();
  JsonPtr devices = parse(payloadOf(message));
  ASSERT_TRUE(json_is_array(devices.get())) << message;
  ASSERT_EQ(1u, json_array_size(devices.get())) << message;
  json_t* device = json_array_get(devices.get(), 0);
  EXPECT_EQ("Veyra", member(device, "product"));
  EXPECT_EQ("End-to-end setup", member(device, "hostname")) << "the tag travels as the host name";
  EXPECT_EQ(qrvne2e::kEssid, member(device, "essid"));
  EXPECT_TRUE(std::regex_match(member(device, "hwaddr"), std::regex("([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}")));
  EXPECT_NE("", member(device, "fwversion"));
  json_t* uptime = json_object_get(device, "uptime");
  EXPECT_TRUE(json_is_integer(uptime) && json_integer_value(uptime) < 60) << message;
  // The daemon announces its mode in four bytes, which the tool does not
  // read as a device mode.
  json_t* wmode = json_object_get(device, "wmode");
  EXPECT_TRUE(json_is_integer(wmode) && json_integer_value(wmode) == -1) << message;
  expectRunning();
}

// Frames that are no request: each is refused on its connection, and the
// daemon goes on serving.
TEST_F(SystemTest, GarbageFramesAreRefused) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(start());
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const struct {
    const char* what;
    std::string bytes;
    const char* answer;
  } kCases[] = {
      {"negative length", qrvnsim::simFrameHeader(-1) + "xyz", "CLOSED"},
      {"empty frame", qrvnsim::simFrame(""), "err"},
      {"not JSON", qrvnsim::simFrame("\x01\x02\xff garbage"), "err"},
      {"a JSON array", qrvnsim::simFrame("[1, 2, 3]"), "err"},
      {"nesting beyond the parser's depth", qrvnsim::simFrame(deep), "err"},
      {"no header", qrvnsim::simFrame("{\"payload\": {}}"), "err"},
      {"version as a real", qrvnsim::simFrame("{\"header\": {\"qrvnRpcVer\": 2000.0, \"nameFrom\": \"c\", "
                                              "\"msgId\": 1, \"inResponseTo\": -1, \"target\": \"ping\"}}"),
       "err"},
      {"a repeated key", qrvnsim::simFrame("{\"header\": {\"qrvnRpcVer\": 2000, \"qrvnRpcVer\": 2000, "
                                           "\"nameFrom\": \"c\", \"msgId\": 1, \"inResponseTo\": -1, "
                                           "\"target\": \"ping\"}}"),
       "err"},
      {"an unknown target", qrvnsim::simFrame(rpcRequest("formatDisk", 1)), "err"},
      {"invalid UTF-8 in a string", qrvnsim::simFrame(rpcRequest("ping\xc3\x28", 1)), "err"},
      {"a ping with bytes past its frame", qrvnsim::simFrame(rpcRequest("ping", 1)) + "tail", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.answer, system_.sendRaw(c.bytes)) << c.what;
    EXPECT_EQ("", system_.send(rpcRequest("ping", 2))) << "after " << c.what;
  }
  // A frame that announces more than it sends, then the sender gives up.
  EXPECT_NE("", system_.sendRaw(qrvnsim::simFrameHeader(1000) + "{\"header\"", 500));
  expectRunning();
  EXPECT_EQ(1u, system_.received().size()) << "no reply to any of them";
}

// Hostile texts in the members the daemon acts on without a camera: paths
// reach the file system as they are and nothing else (no shell), odd names
// travel back escaped, numbers are cut to 32 bits.
TEST_F(SystemTest, HostileTextsGetPlainReplies) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(start());
  const std::string marker = tmp_.path() + "/pwned";
  const struct {
    const char* what;
    std::string file1;
    const char* status;  // null: refused at once ("err"), no reply
  } kPaths[] = {
      {"command substitution", "$(touch " + marker + ")", "rpc.sts.ErrorIoHdd"},
      {"quote and semicolon", "\\\"; touch " + marker + "; echo \\\"", "rpc.sts.ErrorIoHdd"},
      {"backquotes", "`touch " + marker + "`", "rpc.sts.ErrorIoHdd"},
      {"escaped zero byte", tmp_.path() + "\\u0000/etc", nullptr},
      {"a very long path", "/" + std::string(8000, 'a'), "rpc.sts.ErrorIoHdd"},
      {"dot dots that lead somewhere", tmp_.path() + "/../../" + tmp_.path(), "rpc.sts.ok"},
  };
  int msgId = 100;
  for (const auto& c : kPaths) {
    ++msgId;
    EXPECT_EQ(c.status ? "" : "err",
              system_.send(rpcRequest("filePartitions", msgId, "{\"file1\": \"" + c.file1 + "\", \"file2\": \"/\"}")))
        << c.what;
    if (!c.status) continue;
    const std::string message = system_.reply(msgId);
    EXPECT_EQ(0u, message.find(replyHeader(nextReplyId_++, msgId, "filePartitions"))) << c.what << message;
    EXPECT_NE(std::string::npos, payloadOf(message).find(std::string("\"status\": \"") + c.status + "\"}"))
        << c.what << message;
  }
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "a path ran as a command";

  // Odd sender names are accepted; the daemon's own name never changes.
  for (const std::string& nameFrom : {std::string("ctl \\\"quoted\\\" \\\\ back"), std::string("\xe6\x8e\xa7\xe5\x88\xb6"),
                                      std::string(10000, 'c'), std::string("")}) {
    ++msgId;
    EXPECT_EQ("", system_.send(rpcRequest("streamStat", msgId, "", nameFrom)));
    EXPECT_EQ(0u, system_.reply(msgId).find(replyHeader(nextReplyId_++, msgId, "streamStat")));
  }
  // A msgId beyond 32 bits: its low 32 bits come back.
  const long long wide = (1LL << 40) + 301;
  EXPECT_EQ("", system_.send("{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"c\", \"msgId\": " +
                             std::to_string(wide) + ", \"inResponseTo\": -1, \"target\": \"streamStat\"}}"));
  EXPECT_EQ(0u, system_.reply(301).find(replyHeader(nextReplyId_++, 301, "streamStat")));
  expectRunning();
}

// A controller that takes the reply's connection and never answers: the
// daemon cannot deliver and stops in order, taking its media server along.
TEST_F(SystemTest, SilentControllerStopsTheDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(start());
  ASSERT_GT(system_.mediaServerPid(), 0);
  system_.controller().setAnswer(qrvnsim::SimAnswer::kSilent);
  qrvne2e::SystemSteps steps(system_);
  steps.begin("\"streamStat\" sent, the controller silent");
  EXPECT_EQ("", system_.send(rpcRequest("streamStat", 11)));
  EXPECT_EQ(255, steps.waitExit(20000)) << steps.text();
  EXPECT_TRUE(system_.logHas("RPC call failed, request=")) << system_.log();
  EXPECT_TRUE(system_.logHas("[WORKQUEUE] all threads finished\n")) << system_.log();
  EXPECT_TRUE(qrvntest::waitUntil([] { return qrvne2e::countProcesses("evostreamms") == 0; }, 5000));
}

// The media server dies under a daemon that checks it every second: the
// daemon says so and stops; nothing of it is left.
TEST_F(SystemTest, DeadMediaServerStopsTheDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ASSERT_TRUE(start());
  const pid_t mediaServer = system_.mediaServerPid();
  ASSERT_GT(mediaServer, 0);
  qrvne2e::SystemSteps steps(system_);
  steps.begin("media server killed");
  ASSERT_EQ(0, kill(mediaServer, SIGKILL));
  EXPECT_EQ(255, steps.waitExit(15000)) << steps.text();
  EXPECT_TRUE(system_.logHas(std::string("Evostream runtime check failure ") + kFatal)) << system_.log();
  EXPECT_TRUE(qrvntest::waitUntil([] { return qrvne2e::countProcesses("evostreamms") == 0; }, 5000))
      << "the dead child is reaped";
}

}  // namespace
