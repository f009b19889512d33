// qrvn.nvr run as a program, as the system runs it: the command line, start-up
// with the simulated controller, the ways the loop ends and their exit
// statuses, and crash reports. The daemon listens on fixed ports and kills
// other copies of itself by name, so every run is inside private namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "tests/nvr/daemon_fixture.h"
#include "tests/sim/sim_controller.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/test_support.h"

#ifndef QRVN_DISCOVER_PATH
#error "QRVN_DISCOVER_PATH must name the built discovery tool"
#endif
#ifndef QRVN_EVOSTREAMMS_PATH
#error "QRVN_EVOSTREAMMS_PATH must name the media server stand-in"
#endif

namespace {

using daemontest::Daemon;
using daemontest::replyPayload;
using daemontest::RunningDaemonTest;
using daemontest::Words;
using qrvnsim::rpcRequest;
using qrvnsim::SimAnswer;
using qrvnsim::SimController;

// Runs the daemon with only a command line (no start-up reached): exit status
// and console.
struct CommandLineRun {
  int status;
  std::string out;
};
CommandLineRun runCommandLine(const Words& args) {
  qrvntest::TempDir tmp;
  Daemon daemon(args, tmp.path());
  CommandLineRun run{daemon.waitExit(10000), daemon.log()};
  return run;
}

TEST(DaemonCommandLine, NoArgumentPrintsBannerAndUsage) {
  CommandLineRun run = runCommandLine({});
  EXPECT_EQ(0, run.status);
  EXPECT_EQ(0u, run.out.find("qrvn.nvr v")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find(")\nUsage:  qrvn.nvr  options\n  -portJava <i>         (mandatory)"));
  EXPECT_EQ(run.out.size() - 2, run.out.find("\n\n")) << "usage ends with an empty line";
}

TEST(DaemonCommandLine, RefusedValuesExit255) {
  struct Case {
    Words args;
    const char* message;
  } cases[] = {
      {{"-portJava"}, "portJava must be set"},
      {{"-portJava", "1", "-nope", "1"}, "Unrecognized option: -nope"},
      {{"-portJava", "1", "-evoControl", "-1"}, "evoControl must be one of 0|1|2"},
      {{"-portJava", "1", "-dscvrWebPort", "65536"}, "dscvrWebPort must be a valid port number"},
      // Reported on the plain console even when the log settings say otherwise.
      {{"-portJava", "1", "-logTerm", "0", "-logFile", "/nonexistent/x", "-verboseEvo", "3"},
       "verboseEvo must be one of 0|1"},
  };
  for (const Case& c : cases) {
    CommandLineRun run = runCommandLine(c.args);
    EXPECT_EQ(255, run.status) << c.message;
    EXPECT_NE(std::string::npos, run.out.find(std::string(c.message) + kFatalSuffix + "\n")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("\x1b[")) << "no colour before the log settings apply";
  }
}

TEST_F(RunningDaemonTest, LaunchNotificationAndSignalShutdown) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ(
      "{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@00000000-0000-0000-0000-000000000000\", "
      "\"msgId\": 0, \"inResponseTo\": -1, \"target\": \"nvrConnection\"}, \"payload\": {\"portFrom\": 10012}}",
      controller_.received()[0].text);
  daemon_->signal(SIGTERM);
  EXPECT_EQ(0, daemon_->waitExit(10000)) << daemon_->log();
  std::string log = daemon_->log();
  for (const char* line : {"Running with cmdline = ", "[RPC] started on localhost:10012", "[LIBEVENT] event loop started",
                           "Got EXIT signal - quitting\n", "[LIBEVENT] event loop finished\n",
                           "[WORKQUEUE] all threads finished\n"})
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
}

// The controller's port is taken: the launch notification names the next one.
TEST_F(RunningDaemonTest, TakenPortMovesTheListenerUp) {
  QRVN_IN_PRIVATE_NAMESPACES();
  SimController squatter;
  std::string err;
  ASSERT_EQ(10012, squatter.listen(10012, err)) << err;
  start();
  EXPECT_NE(std::string::npos, controller_.received()[0].text.find("{\"portFrom\": 10013}"));
  EXPECT_EQ("", send(rpcRequest("ping", 1), 10013));
}

TEST_F(RunningDaemonTest, QuitDrainsAndExits) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ("", send(rpcRequest("quit", 1)));
  EXPECT_EQ(0, daemon_->waitExit(5000)) << daemon_->log();
  EXPECT_FALSE(daemon_->logHas("Got EXIT signal"));
}

// A "quit" that the full WorkQueue1 refuses still ends the run: it is
// answered "err", every later request is turned away, and the daemon drains
// and exits. The queue is filled with adds of cameras whose SSH port never
// greets (30 workers, 10 jobs each, one place kept for the media server's
// keep-alive).
TEST_F(RunningDaemonTest, QuitRefusedByAFullQueueStillEndsTheRun) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  int fd = -1;
  const int silent = qrvntest::listenWithoutAccepting(fd);
  AutoFd silentPeer(fd);
  ASSERT_GT(silent, 0);
  int msgId = 100;
  for (int i = 0; i < 299; ++i) {
    const std::string payload = "{\"uuid\": \"cam-" + std::to_string(i) + "\", \"host\": \"127.0.0.1\", \"port\": " +
                                std::to_string(silent) + ", \"user\": \"u\", \"pass\": \"p\"}";
    ASSERT_EQ("", send(rpcRequest("addCamera", ++msgId, payload))) << i;
  }
  const size_t logSize = daemon_->log().size();
  EXPECT_EQ("err", send(rpcRequest("quit", ++msgId)));
  EXPECT_EQ("NVR is now prepared to terminate, new requests are rejected", send(rpcRequest("ping", ++msgId)));
  EXPECT_EQ(0, daemon_->waitExit(10000)) << daemon_->log();
  const std::string after = daemon_->log().substr(logSize);
  EXPECT_NE(std::string::npos,
            after.find("Work queue is full up to its reserve, failed to enqueue meta=removeAllCameras"))
      << after;
  EXPECT_NE(std::string::npos, after.find("[WORKQUEUE] all threads finished\n")) << after;
}

TEST_F(RunningDaemonTest, MissingPingsEndTheRun) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start({"-pingsTimeoutMs", "1000"});
  EXPECT_EQ("", send(rpcRequest("ping", 1)));
  EXPECT_EQ(0, daemon_->waitExit(8000)) << daemon_->log();
  EXPECT_TRUE(daemon_->logHas("NVR did not receive Veyra pings for 1000 ms, terminating\n")) << daemon_->log();
}

// A fatal error during the run (here a request from another NVR) ends the
// loop through the terminate flag: a failure, exit 255.
TEST_F(RunningDaemonTest, FatalErrorExits255) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ("err", send(rpcRequest("ping", 1, "", "nvr@other")));
  EXPECT_EQ(255, daemon_->waitExit(5000)) << daemon_->log();
  EXPECT_TRUE(daemon_->logHas("Some thread requested the process to terminate\n")) << daemon_->log();
}

TEST_F(RunningDaemonTest, SecondDaemonKillsTheFirst) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  qrvntest::TempDir otherDir;
  Daemon second({"-portJava", std::to_string(controllerPort_), "-evoControl", "0", "-dscvrEnabled", "0"},
                otherDir.path());
  EXPECT_EQ(-2, daemon_->waitExit(10000)) << "killed by a signal";
  ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() >= 2; }, 10000)) << second.log();
  second.signal(SIGINT);
  EXPECT_EQ(0, second.waitExit(10000)) << second.log();
}

// The daemon's own files have exactly their modes whatever umask it was
// started with (one that masks even the owner's bits included): the log
// folder it makes 0750, its log file 0640, the crash folder 0700 and a dump
// 0600. A crash leaves one dump and names it on the console.
TEST_F(RunningDaemonTest, CrashLeavesAPrivateDump) {
  QRVN_IN_PRIVATE_NAMESPACES();
  std::string err;
  controllerPort_ = controller_.listen(0, err);
  ASSERT_GT(controllerPort_, 0) << err;
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    const std::string logs = tmp_.file("logs" + std::to_string(mask));
    const size_t launched = controller_.receivedCount();
    {
      qrvntest::UmaskScope scope(mask);
      daemon_.reset(new Daemon({"-portJava", std::to_string(controllerPort_), "-evoControl", "0", "-dscvrEnabled",
                                "0", "-logFile", logs + "/nvr"},
                               tmp_.path()));
    }
    ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() > launched; }, 10000))
        << daemon_->log();
    daemon_->signal(SIGSEGV);
    EXPECT_EQ(-2, daemon_->waitExit(10000));
    const std::string dir = logs + "/crashreports";
    EXPECT_EQ(0750, qrvntest::permissionsOf(logs));
    EXPECT_EQ(0640, qrvntest::permissionsOf(logs + "/nvr_0000.log"));
    EXPECT_EQ(0700, qrvntest::permissionsOf(dir));
    const std::vector<std::string> dumps = qrvntest::listDir(dir);
    ASSERT_EQ(1u, dumps.size());
    EXPECT_EQ(0600, qrvntest::permissionsOf(dir + "/" + dumps[0]));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/" + dumps[0]).c_str(), &st));
    EXPECT_GT(st.st_size, 0);
    EXPECT_TRUE(daemon_->logHas("[CRASH] A critical error intercepted, report saved in " + dir + "/" + dumps[0] +
                                "\n"))
        << daemon_->log();
  }
}

// The crash line follows the log settings like every other line: into the
// tee file, and not onto a console that -logTerm 0 switched off.
TEST_F(RunningDaemonTest, CrashLineGoesWhereTheLogGoes) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start({"-logTerm", "0", "-logFile", tmp_.path() + "/nvr"});
  daemon_->signal(SIGSEGV);
  EXPECT_EQ(-2, daemon_->waitExit(10000));
  const std::vector<std::string> dumps = qrvntest::listDir(tmp_.path() + "/crashreports");
  ASSERT_EQ(1u, dumps.size());
  const std::string tee = qrvntest::readFile(tmp_.path() + "/nvr_0000.log");
  EXPECT_NE(std::string::npos, tee.find("[CRASH] A critical error intercepted, report saved in " + tmp_.path() +
                                        "/crashreports/" + dumps[0] + "\n"))
      << tee;
  EXPECT_EQ(std::string::npos, daemon_->log().find("[CRASH]")) << daemon_->log();
}

// Processes of this pid namespace whose program name is comm.
// Managing mode: the daemon starts the media server stand-in from its own
// directory (a copy of the daemon with the stand-in beside it), and takes it
// down again at shutdown; with keep-alive on, a media server that dies stops
// the daemon.
class ManagedDaemonTest : public RunningDaemonTest {
 protected:
  // A copy of the daemon in its own folder, with the programs it starts from
  // there linked beside it, run with args after -portJava.
  void startFromOwnFolder(const Words& args, const std::string& discoverTool = QRVN_DISCOVER_PATH) {
    const std::string program =
        daemontest::makeDaemonFolder(tmp_.path() + "/app", QRVN_EVOSTREAMMS_PATH, discoverTool);
    ASSERT_NE("", program);
    std::string err;
    controllerPort_ = controller_.listen(0, err);
    ASSERT_GT(controllerPort_, 0) << err;
    Words all{"-portJava", std::to_string(controllerPort_), "-logColor", "0"};
    all.insert(all.end(), args.begin(), args.end());
    daemon_.reset(new Daemon(all, tmp_.path(), program));
    ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() >= 1; }, 15000)) << daemon_->log();
  }
  void startManaged(bool keepAlive = true) {
    const std::string config = tmp_.path() + "/evostream";
    ASSERT_EQ(0, mkdir(config.c_str(), 0755));
    ASSERT_TRUE(qrvntest::writeEvostreamTemplate(config));
    startFromOwnFolder({"-evoConfigDir", config, "-evoLogDir", tmp_.path(), "-evoKeepAlive", keepAlive ? "1" : "0",
                        "-dscvrEnabled", "0"});
    EXPECT_TRUE(daemon_->logHas("[EVO] ver=")) << daemon_->log();
    EXPECT_EQ(1, qrvntest::countProcesses("evostreamms"));
  }
  // The pid of the one media server running, "" when there is none.
  static std::string mediaServerPid() {
    const std::vector<std::string> pids = qrvntest::pidsNamed("evostreamms");
    return pids.size() == 1 ? pids[0] : "";
  }
  // A daemon that dies by sig without its teardown takes its media server
  // with it: no stale media server waits for the next start to kill it.
  void expectMediaServerEndsAfter(int sig) {
    startManaged();
    const std::string media = mediaServerPid();
    ASSERT_NE("", media);
    daemon_->signal(sig);
    EXPECT_EQ(-2, daemon_->waitExit(10000));
    // This test is its namespace's first process: the orphaned media server
    // becomes its child, and a zombie of it has ended all the same.
    EXPECT_TRUE(qrvntest::waitUntil(
        [&] {
          const char state = qrvntest::processState(media);
          return state == 0 || state == 'Z';
        },
        2000))
        << "media server " << media << " still runs";
  }
};

TEST_F(ManagedDaemonTest, MediaServerEndsWithAKilledDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  expectMediaServerEndsAfter(SIGKILL);
}

TEST_F(ManagedDaemonTest, MediaServerEndsWithACrashedDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  expectMediaServerEndsAfter(SIGSEGV);
}

// Without keep-alive a media server that dies is reaped: no zombie is left,
// and the daemon runs on.
TEST_F(ManagedDaemonTest, DeadMediaServerLeavesNoZombieWithoutKeepAlive) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startManaged(false);
  const std::string media = mediaServerPid();
  ASSERT_NE("", media);
  ASSERT_EQ(0, ::kill(atoi(media.c_str()), SIGKILL));
  EXPECT_TRUE(qrvntest::waitUntil([&] { return qrvntest::processState(media) == 0; }, 5000))
      << "media server " << media << " left in state " << qrvntest::processState(media);
  EXPECT_EQ("", send(rpcRequest("ping", 1)));
  EXPECT_TRUE(daemon_->running());
}

TEST_F(ManagedDaemonTest, MediaServerEndsWithTheDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startManaged();
  daemon_->signal(SIGTERM);
  EXPECT_EQ(0, daemon_->waitExit(10000)) << daemon_->log();
  EXPECT_TRUE(qrvntest::waitUntil([] { return qrvntest::countProcesses("evostreamms") == 0; }, 5000));
}

TEST_F(ManagedDaemonTest, DeadMediaServerStopsTheDaemon) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startManaged();
  ASSERT_EQ(0, system("pkill -KILL -x evostreamms"));
  EXPECT_EQ(255, daemon_->waitExit(10000)) << daemon_->log();
  EXPECT_TRUE(daemon_->logHas("Some thread requested the process to terminate")) << daemon_->log();
}

// "runDiscoverClient" runs the discovery tool beside the daemon, which finds
// the daemon's own responder in these namespaces.
TEST_F(ManagedDaemonTest, DiscoveryFindsTheDaemonItself) {
  QRVN_IN_PRIVATE_NAMESPACES();
  startFromOwnFolder({"-evoControl", "0", "-dscvrEssid", "essid-7"});
  EXPECT_EQ("", send(rpcRequest("runDiscoverClient", 41)));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() >= 2; }, 15000)) << daemon_->log();
  std::string reply = controller_.received()[1].text;
  EXPECT_EQ(0u, reply.find("{\"header\": {\"qrvnRpcVer\": 2000, \"nameFrom\": \"nvr@essid-7\", \"msgId\": 1, "
                           "\"inResponseTo\": 41, \"target\": \"runDiscoverClient\"}, \"payload\": [{"))
      << reply;
  EXPECT_NE(std::string::npos, reply.find("\"essid\": \"essid-7\"")) << reply;
  EXPECT_EQ(std::string::npos, reply.find("}, {")) << "one device: " << reply;
}

// What the tool prints decides the reply: the family's devices in the tool's
// order, or no reply at all for output the job cannot read.
TEST_F(ManagedDaemonTest, DiscoveryReplyKeepsTheFamilyDevices) {
  QRVN_IN_PRIVATE_NAMESPACES();
  struct Case {
    const char* printed;
    const char* payload;  // null: no reply
    const char* logged;
  } cases[] = {
      {"{\"devices\": [{\"product\": \"Veyra\", \"ipv4\": \"10.0.0.1\"}, {\"product\": \"Printer\"}, "
       "{\"product\": \"LumoDome\", \"ipv4\": \"10.0.0.2\"}]}",
       "[{\"product\": \"Veyra\", \"ipv4\": \"10.0.0.1\"}, {\"product\": \"LumoDome\", \"ipv4\": \"10.0.0.2\"}]",
       nullptr},
      {"{\"devices\": []}", "[]", nullptr},
      {"{\"devices\": [{\"product\": \"Veyra\"}, {\"ipv4\": \"10.0.0.3\"}]}", nullptr,
       "Failed to parse JSON results of QRVN discovery protocol"},
      {"Usage: qrvn.discover ...", nullptr, "Failed to parse JSON results of QRVN discovery protocol"},
  };
  const std::string tool = tmp_.path() + "/fake-discover";
  ASSERT_TRUE(qrvntest::writeFile(tool, "#!/bin/sh\ncat \"$(dirname \"$0\")/printed\"\n"));
  ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  startFromOwnFolder({"-evoControl", "0", "-dscvrEnabled", "0"}, tool);
  for (const Case& c : cases) {
    ASSERT_TRUE(qrvntest::writeFile(tmp_.path() + "/app/printed", c.printed));
    size_t before = controller_.receivedCount();
    auto logged = [&] {
      std::string log = daemon_->log();
      size_t n = 0;
      for (size_t at = log.find(c.logged ? c.logged : "\x01"); at != std::string::npos; at = log.find(c.logged, at + 1))
        ++n;
      return n;
    };
    const size_t loggedBefore = logged();
    EXPECT_EQ("", send(rpcRequest("runDiscoverClient", 9)));
    if (c.payload) {
      ASSERT_TRUE(qrvntest::waitUntil([&] { return controller_.receivedCount() > before; }, 15000)) << c.printed;
      std::string reply = controller_.received().back().text;
      EXPECT_EQ(std::string("\"payload\": ") + c.payload + "}", reply.substr(reply.find("\"payload\": "))) << reply;
    } else {
      EXPECT_TRUE(qrvntest::waitUntil([&] { return logged() > loggedBefore; }, 15000)) << c.printed;
      EXPECT_EQ("", send(rpcRequest("ping", 10))) << "the daemon runs on";
      EXPECT_EQ(before, controller_.receivedCount());
    }
  }
}

// Without the tool beside the daemon there is no reply and the daemon runs on.
TEST_F(RunningDaemonTest, DiscoveryWithoutTheToolSendsNoReply) {
  QRVN_IN_PRIVATE_NAMESPACES();
  start();
  EXPECT_EQ("", send(rpcRequest("runDiscoverClient", 3)));
  ASSERT_TRUE(qrvntest::waitUntil([&] { return daemon_->logHas("Missing qrvn.discover executable"); }, 5000));
  EXPECT_EQ("", send(rpcRequest("ping", 4)));
  EXPECT_EQ(1u, controller_.receivedCount());
}

// ---- Statistics requests ----

// The payload of the reply that answers msgId, after waiting for it; empty
// when none came.
void sh(const std::string& command) {
  ASSERT_EQ(0, system(command.c_str())) << command;
}

// Sends count Ethernet frames of size bytes out of interface name (a veth
// end, so they arrive at its peer and nowhere else). No IP is involved.
void sendFrames(const char* name, int count, size_t size) {
  AutoFd fd(socket(AF_PACKET, SOCK_RAW, 0));
  ASSERT_GE(fd.get(), 0);
  struct sockaddr_ll to = {};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(name));
  to.sll_halen = ETH_ALEN;
  memset(to.sll_addr, 0xff, ETH_ALEN);
  ASSERT_NE(0, to.sll_ifindex) << name;
  std::string frame(size, 'x');
  memset(&frame[0], 0xff, ETH_ALEN);  // broadcast destination
  frame[12] = '\x88';                 // a local experimental EtherType
  frame[13] = '\xb5';
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(static_cast<ssize_t>(size),
              sendto(fd.get(), frame.data(), size, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)));
}

// One interface of a "sysStat" reply: its seven members in order.
struct NicFigures {
  uint64_t rxBytes, txBytes, downBps, upBps;
};
bool nicFigures(const std::string& payload, const std::string& key, const std::string& desc, const std::string& mac,
                const std::string& ip, NicFigures& out) {
  std::regex shape("\"" + key + "\": \\{\"desc\": \"" + desc + "\", \"mac\": \"" + mac + "\", \"ip\": \"" + ip +
                   "\", \"rxBytes\": (\\d+), \"txBytes\": (\\d+), \"downBps\": (\\d+), \"upBps\": (\\d+)\\}");
  std::smatch m;
  if (!std::regex_search(payload, m, shape)) return false;
  out = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4])};
  return true;
}

// Two veth ends eth0 and eth1 in the daemon's namespace, and a third
// interface whose name is no valid UTF-8. Frames sent from one end to the
// other are counted on both; IPv6 is off on them, so nothing else is sent.
TEST_F(RunningDaemonTest, SysStatListsInterfacesWithRatesThatFollowTraffic) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string odd = "q\xff";
  sh("ip link add eth0 type veth peer name eth1");
  sh("ip link add '" + odd + "' type veth peer name qz");
  for (const std::string& name : {std::string("eth0"), std::string("eth1"), odd}) {
    sh("ip link set '" + name + "' addrgenmode none");
  }
  sh("ip link set eth0 address 02:00:00:00:00:0a && ip link set eth1 address 02:00:00:00:00:0b");
  sh("ip link set '" + odd + "' address 02:00:00:00:00:0c");
  sh("ip addr add 127.0.0.2/32 dev eth0 && ip addr add 127.0.0.3/32 dev eth1");
  sh("ip addr add 127.0.0.4/32 dev '" + odd + "'");
  sh("ip link set eth0 up && ip link set eth1 up");
  start();

  struct Reading {
    NicFigures eth0, eth1;
    struct timespec sent, answered;  // around the daemon's reading
  };
  auto read = [&](int msgId, Reading& r) {
    monotonicNow(r.sent);
    ASSERT_EQ("", send(rpcRequest("sysStat", msgId)));
    std::string payload = replyPayload(controller_, msgId);
    monotonicNow(r.answered);
    ASSERT_TRUE(
        std::regex_search(payload, std::regex("^\\{\"cpuInfo\": \"[^\"]*\", \"cpuUsage\": \\d+, "
                                              "\"cpuCoreUsage\": \\[\\d+(, \\d+)*\\], \"ram\": \\{\"used\": \\d+, "
                                              "\"total\": \\d+\\}, \"nic\": \\{\"eth0\": \\{.*\\}, "
                                              "\"status\": \"rpc.sts.ok\"\\}$")))
        << payload;
    // Key order eth0, eth1, then the odd one, whose name is cleaned and whose
    // description is replaced.
    size_t at0 = payload.find("\"eth0\": {"), at1 = payload.find("\"eth1\": {"),
           atOdd = payload.find("\"q\xef\xbf\xbd\": {");
    EXPECT_TRUE(at0 < at1 && at1 < atOdd && atOdd != std::string::npos) << payload;
    ASSERT_TRUE(nicFigures(payload, "eth0", "eth0", "02:00:00:00:00:0A", "127.0.0.2", r.eth0)) << payload;
    ASSERT_TRUE(nicFigures(payload, "eth1", "eth1", "02:00:00:00:00:0B", "127.0.0.3", r.eth1)) << payload;
    NicFigures odd;
    EXPECT_TRUE(
        nicFigures(payload, "q\xef\xbf\xbd", "Unknown network interface", "02:00:00:00:00:0C", "127.0.0.4", odd))
        << payload;
  };

  Reading first, second, third;
  read(1, first);
  EXPECT_EQ(0u, first.eth0.rxBytes + first.eth0.txBytes + first.eth0.downBps + first.eth0.upBps);
  EXPECT_EQ(0u, first.eth1.rxBytes + first.eth1.txBytes + first.eth1.downBps + first.eth1.upBps);
  sendFrames("eth0", 200, 1000);
  sendFrames("eth1", 50, 600);
  ASSERT_TRUE(qrvntest::waitUntil([&] { return elapsedMsSince(first.answered) >= 50; }, 1000));
  read(2, second);
  EXPECT_EQ(200000u, second.eth0.txBytes);
  EXPECT_EQ(30000u, second.eth0.rxBytes);
  EXPECT_EQ(200000u, second.eth1.rxBytes);
  EXPECT_EQ(30000u, second.eth1.txBytes);
  // Rate = bytes * 1000 / whole ms between the two readings, which lie
  // between these bounds.
  const uint64_t shortestMs = static_cast<uint64_t>(elapsedMs(first.answered, second.sent));
  const uint64_t longestMs = static_cast<uint64_t>(elapsedMs(first.sent, second.answered)) + 1;
  const struct {
    uint64_t bps, bytes;
  } rates[] = {{second.eth0.upBps, 200000},
               {second.eth1.downBps, 200000},
               {second.eth0.downBps, 30000},
               {second.eth1.upBps, 30000}};
  for (const auto& r : rates) {
    EXPECT_LE(r.bps, r.bytes * 1000 / shortestMs);
    EXPECT_GE(r.bps, r.bytes * 1000 / longestMs);
  }
  // No traffic since: the counters stay, the rates fall to 0.
  read(3, third);
  EXPECT_EQ(200000u, third.eth0.txBytes);
  EXPECT_EQ(200000u, third.eth1.rxBytes);
  EXPECT_EQ(0u, third.eth0.upBps + third.eth0.downBps + third.eth1.upBps + third.eth1.downBps);
  EXPECT_TRUE(daemon_->logHas("Failed to pass NIC description to Veyra, desc=q\xef\xbf\xbd\n")) << daemon_->log();
  EXPECT_FALSE(daemon_->logHas("ALL THREADS SIGNALED TO TERMINATE")) << daemon_->log();
}

// "filePartitions" and "streamStat" go through the handler to WorkQueue2; in
// fake media server mode the stream list is empty.
TEST_F(RunningDaemonTest, FilePartitionsAndStreamStatReplies) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const std::string tmpfs = tmp_.path() + "/tmpfs";
  ASSERT_EQ(0, mkdir(tmpfs.c_str(), 0755));
  ASSERT_EQ(0, mount("none", tmpfs.c_str(), "tmpfs", 0, "size=1m"));
  start();
  const struct {
    std::string file1, file2;
    const char* payload;
  } kCases[] = {
      {tmp_.path(), tmp_.path() + "/daemon.out", "{\"bSame\": true, \"status\": \"rpc.sts.ok\"}"},
      {tmpfs, "/", "{\"bSame\": false, \"status\": \"rpc.sts.ok\"}"},
      {tmp_.path() + "/missing", "/", "{\"bSame\": true, \"status\": \"rpc.sts.ErrorIoHdd\"}"},
  };
  int msgId = 20;
  for (const auto& c : kCases) {
    ++msgId;
    EXPECT_EQ("", send(rpcRequest("filePartitions", msgId,
                                  "{\"file1\": \"" + c.file1 + "\", \"file2\": \"" + c.file2 + "\"}")));
    EXPECT_EQ(c.payload, replyPayload(controller_, msgId)) << c.file1;
  }
  EXPECT_EQ("", send(rpcRequest("streamStat", 30)));
  EXPECT_EQ("{\"streams\": [], \"status\": \"rpc.sts.ok\"}", replyPayload(controller_, 30));
  EXPECT_EQ(0, umount(tmpfs.c_str()));
}

}  // namespace
