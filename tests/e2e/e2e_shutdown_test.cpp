// The delivered daemon stopped by SIGTERM, SIGINT and "quit" in every state
// its work can be in: idle, a reply in flight to a controller that never
// answers, an add of a camera whose SSH port never greets, a camera ping
// that waits for the camera's answer, a firmware upload and a support bundle
// download that stall half-way, and a request to a media server that is
// stopped (SIGSTOP). Each row must end with the exit
// status 0, no crash dump and no sanitizer report, a signal within 3 s; a
// "quit" first lets the queues drain for at most 2500 ms (work stuck on a
// peer keeps them busy for all of it), then stops within the same 3 s. One
// CTest test per row, each in private namespaces, so rows run in parallel.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <tuple>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "tests/e2e/e2e_system.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::rpcRequest;
using qrvne2e::SystemCamera;

const int kStopBoundMs = 3000;
const int kDrainBudgetMs = 2500;  // of "quit", before the stop
const int kStateBudgetMs = 30000;

enum class State {
  kIdle,
  kReplyInFlight,
  kAddToSilentSshPeer,
  kPingInFlight,
  kFirmwareUpload,
  kSupportDownload,
  kStoppedMediaServer
};
enum class Way { kSigterm, kSigint, kQuit };

const char* stateName(State s) {
  switch (s) {
    case State::kIdle: return "Idle";
    case State::kReplyInFlight: return "ReplyToSilentController";
    case State::kAddToSilentSshPeer: return "AddToSilentSshPeer";
    case State::kPingInFlight: return "PingInFlight";
    case State::kFirmwareUpload: return "FirmwareUpload";
    case State::kSupportDownload: return "SupportDownload";
    case State::kStoppedMediaServer: return "StoppedMediaServer";
  }
  return "?";
}

const char* wayName(Way w) {
  switch (w) {
    case Way::kSigterm: return "Sigterm";
    case Way::kSigint: return "Sigint";
    case Way::kQuit: return "Quit";
  }
  return "?";
}

// The camera's scp (found before the real one in PATH): starts the transfer
// the daemon asked for, then stalls in the middle of it, holding the channel
// open without reading or writing.
const char* const kStallingScp =
    "#!/bin/sh\n"
    ": > /tmp/scp_stalled\n"
    "case \"$1\" in\n"
    "  -t) printf '\\000\\000' ;;\n"
    "  *) printf 'T1 0 1 0\\nC0644 1000000 lumo.sup\\n'; printf '%01000d' 0 ;;\n"
    "esac\n"
    "exec sleep 60\n";

class ShutdownTableTest : public ::testing::TestWithParam<std::tuple<State, Way>> {
 protected:
  // Puts the running daemon into state; false (after a failure) when it
  // could not be reached.
  bool enter(State state) {
    switch (state) {
      case State::kIdle:
        return true;
      case State::kReplyInFlight: {
        system_.controller().setAnswer(qrvnsim::SimAnswer::kSilent);
        EXPECT_EQ("", system_.send(rpcRequest("listCameras", 7)));
        const bool inFlight = qrvntest::waitUntil([&] { return !system_.reply(7, 0).empty(); }, kStateBudgetMs);
        EXPECT_TRUE(inFlight) << system_.log();
        return inFlight;
      }
      case State::kAddToSilentSshPeer: {
        int fd = -1;
        const int port = qrvntest::listenWithoutAccepting(fd);
        silentPeer_.reset(fd);
        EXPECT_GT(port, 0);
        EXPECT_EQ("", system_.send(rpcRequest("addCamera", 7,
                                              "{\"uuid\": \"cam-s\", \"host\": \"127.0.0.1\", \"port\": " +
                                                  std::to_string(port) +
                                                  ", \"user\": \"u\", \"pass\": \"p\"}")));
        // The connect opens the camera's three sessions, then greets.
        const bool waiting = qrvntest::waitUntil([&] { return qrvntest::acceptQueue(port) >= 3; }, kStateBudgetMs);
        EXPECT_TRUE(waiting) << system_.log();
        return waiting;
      }
      case State::kPingInFlight: {
        // The camera holds its answer to the pings that start from now on
        // (for longer than the ping's own budget).
        if (!addCamera()) return false;
        EXPECT_TRUE(camera_->camera.writeFile("/etc/sim/vy2mgr_hold", "", 0644, false));
        const int before = camera_->pings();
        const bool waiting = qrvntest::waitUntil([&] { return camera_->pings() > before; }, kStateBudgetMs);
        EXPECT_TRUE(waiting) << system_.log();
        return waiting;
      }
      case State::kFirmwareUpload:
      case State::kSupportDownload: {
        if (!addCamera()) return false;
        EXPECT_TRUE(camera_->camera.writeFile("/usr/local/bin/scp", kStallingScp, 0755, false));
        if (state == State::kFirmwareUpload) {
          const std::string image = tmp_.file("firmware.bin");
          EXPECT_TRUE(qrvntest::writeFile(image, "SIMFWIMG" + std::string(8 << 20, 'f') + "SIMFWEND"));
          EXPECT_EQ("", system_.send(rpcRequest("updateFw", 8, "{\"uuid\": \"cam-a\", \"file\": \"" + image + "\"}")));
        } else {
          EXPECT_EQ("", system_.send(rpcRequest("supp", 8, "{\"uuid\": \"cam-a\", \"saveTo\": \"" +
                                                               tmp_.file("support.tgz") + "\"}")));
        }
        const bool stalled =
            qrvntest::waitUntil([&] { return camera_->camera.exists("/tmp/scp_stalled"); }, kStateBudgetMs);
        EXPECT_TRUE(stalled) << system_.log();
        return stalled;
      }
      case State::kStoppedMediaServer: {
        EXPECT_GT(system_.mediaServerPid(), 0);
        EXPECT_EQ(0, kill(system_.mediaServerPid(), SIGSTOP));
        EXPECT_EQ("", system_.send(rpcRequest("streamStat", 7)));
        const bool waiting = qrvntest::waitUntil([&] { return qrvntest::acceptQueue(7777) >= 1; }, kStateBudgetMs);
        EXPECT_TRUE(waiting) << system_.log();
        return waiting;
      }
    }
    return false;
  }

  bool addCamera() {
    camera_.reset(new SystemCamera("stopcam"));
    std::string err;
    if (camera_->start(false, err) != 0) {
      ADD_FAILURE() << err;
      return false;
    }
    EXPECT_EQ("", system_.send(rpcRequest("addCamera", 6, camera_->addPayload("cam-a"))));
    const std::string reply = system_.reply(6, kStateBudgetMs);
    const bool added = reply.find("\"status\": \"rpc.sts.ok\"") != std::string::npos;
    EXPECT_TRUE(added) << reply << "\n" << system_.log();
    return added;
  }

  qrvntest::TempDir tmp_;
  std::unique_ptr<SystemCamera> camera_;
  AutoFd silentPeer_;
  qrvne2e::RunningSystem system_{tmp_.path()};
};

TEST_P(ShutdownTableTest, EndsInTime) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const State state = std::get<0>(GetParam());
  const Way way = std::get<1>(GetParam());
  qrvne2e::SystemOptions options;
  options.keepAlive = false;  // a stopped media server would end the run by itself
  std::string err;
  ASSERT_EQ(0, system_.start(options, err)) << err;
  if (!enter(state)) return;
  const size_t logSize = system_.log().size();

  qrvne2e::SystemSteps steps(system_);
  if (way == Way::kQuit) {
    steps.begin("\"quit\" sent");
    EXPECT_EQ("", system_.send(rpcRequest("quit", 99)));
  } else {
    steps.begin(way == Way::kSigterm ? "SIGTERM sent" : "SIGINT sent");
    system_.signal(way == Way::kSigterm ? SIGTERM : SIGINT);
  }
  const int status = steps.waitExit(10000);
  const uint64_t ms = steps.stopMs();
  printf("[ STOPPED  ] %s by %s in %llu ms (exit at %llu ms)\n", stateName(state), wayName(way),
         static_cast<unsigned long long>(ms), static_cast<unsigned long long>(steps.exitMs()));
  RecordProperty("stopMs", static_cast<int>(ms));

  const std::string log = system_.log();
  const std::string after = log.substr(std::min(logSize, log.size()));
  EXPECT_EQ(0, status) << steps.text();
  EXPECT_LE(ms, static_cast<uint64_t>(kStopBoundMs + (way == Way::kQuit ? kDrainBudgetMs : 0))) << steps.text();
  EXPECT_NE(std::string::npos, after.find("[WORKQUEUE] all threads finished\n")) << after;
  EXPECT_EQ(std::string::npos, log.find("Sanitizer")) << log;
  EXPECT_EQ(std::string::npos, log.find("runtime error:")) << log;
  EXPECT_TRUE(qrvntest::listDir(system_.logDir() + "/crashreports").empty());
  // A camera whose ping the stop cut short was not lost.
  EXPECT_EQ(std::string::npos, after.find("Lost connection to camera")) << after;
  EXPECT_TRUE(system_.notifications("lostCamera").empty());
}

INSTANTIATE_TEST_SUITE_P(
    States, ShutdownTableTest,
    ::testing::Combine(::testing::Values(State::kIdle, State::kReplyInFlight, State::kAddToSilentSshPeer,
                                         State::kPingInFlight, State::kFirmwareUpload, State::kSupportDownload,
                                         State::kStoppedMediaServer),
                       ::testing::Values(Way::kSigterm, Way::kSigint, Way::kQuit)),
    [](const ::testing::TestParamInfo<std::tuple<State, Way>>& info) {
      return std::string(stateName(std::get<0>(info.param))) + "_" + wayName(std::get<1>(info.param));
    });

}  // namespace
