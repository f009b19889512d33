// qrvn.nvr against hostile local peers of the media server's port: a program
// of another user that holds 127.0.0.1:7777 (or [::1]:7777) and answers like
// a media server, and a media server answering far more than any real answer
// holds. The daemon runs as a child in private namespaces, in managing mode
// from a folder of its own with the media server stand-in beside it, or
// attached to the stand-in that the test starts; the other user's program
// plays uid 65534.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/nvr/daemon_fixture.h"
#include "tests/sim/media_squatter.h"
#include "tests/sim/sim_controller.h"
#include "tests/sim/sim_evostream.h"
#include "tests/support/test_support.h"

#ifndef QRVN_EVOSTREAMMS_PATH
#error "QRVN_EVOSTREAMMS_PATH must name the media server stand-in"
#endif

namespace {

using daemontest::Daemon;
using daemontest::replyPayload;
using daemontest::RunningDaemonTest;
using qrvnsim::MediaSquatter;
using qrvnsim::rpcRequest;

const uid_t kNobody = 65534;

const char* const kStreamStatFailed = "{\"streams\": [], \"status\": \"rpc.sts.ErrorUnspecified\"}";
const char* const kNoStreams = "{\"streams\": [], \"status\": \"rpc.sts.ok\"}";

// The line of a refused connection to a listener of uid while trusted is
// the media server's user.
std::string refusalLine(uid_t uid, uid_t trusted) {
  return "Media server request refused: the listener at 127.0.0.1:7777 belongs to uid " + std::to_string(uid) +
         ", not to the media server's user (uid " + std::to_string(trusted) + ")\n";
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

class DaemonMediaPortTest : public RunningDaemonTest {
 protected:
  // Makes squatter listen at address as uid 65534.
  void squat(MediaSquatter& squatter, MediaSquatter::Address address) {
    std::string err;
    int listened = -1;
    ASSERT_TRUE(qrvntest::runAsUser(kNobody, [&] { listened = squatter.listen(address, err); }));
    ASSERT_EQ(0, listened) << err;
  }
  // Starts the stand-in as root and the daemon attached to it.
  void attach() {
    ASSERT_TRUE(media_.start(tmp_.path()));
    start({"-evoControl", "1"});
    EXPECT_TRUE(daemon_->logHas(
        "[EVO] the media server's user is uid 0, the owner of the listener at 127.0.0.1:7777\n"))
        << daemon_->log();
  }
  // The payload of the reply to a "streamStat" request, when it came within
  // budgetMs.
  std::string streamStat(int budgetMs = 10000) {
    const int msgId = ++msgId_;
    EXPECT_EQ("", send(rpcRequest("streamStat", msgId)));
    return replyPayload(controller_, msgId, budgetMs);
  }

  qrvntest::SimEvostream media_;
  int msgId_ = 100;
};

// Before a managing-mode start the port is another user's: the media server
// the daemon starts cannot listen, and the squatter, which answers "version"
// as a good media server would, gets no request. The start-up check fails
// with one refusal line for all its attempts, and the daemon exits.
TEST_F(DaemonMediaPortTest, SquatterBeforeAManagingStartGetsNothingAndTheDaemonStops) {
  QRVN_IN_PRIVATE_NAMESPACES();
  MediaSquatter squatter;
  ASSERT_NO_FATAL_FAILURE(squat(squatter, MediaSquatter::kLoopback4));
  const std::string program = daemontest::makeDaemonFolder(tmp_.path() + "/app", QRVN_EVOSTREAMMS_PATH);
  ASSERT_NE("", program);
  const std::string config = tmp_.path() + "/evostream";
  ASSERT_EQ(0, mkdir(config.c_str(), 0755));
  ASSERT_TRUE(qrvntest::writeEvostreamTemplate(config));
  std::string err;
  controllerPort_ = controller_.listen(0, err);
  ASSERT_GT(controllerPort_, 0) << err;
  Daemon daemon({"-portJava", std::to_string(controllerPort_), "-logColor", "0", "-dscvrEnabled", "0",
                 "-evoConfigDir", config, "-evoLogDir", tmp_.path()},
                tmp_.path(), program);
  EXPECT_EQ(255, daemon.waitExit(20000)) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_EQ(1u, occurrences(log, refusalLine(kNobody, 0))) << log;
  EXPECT_NE(std::string::npos, log.find(std::string("Evostream not running") + kFatalSuffix)) << log;
  EXPECT_EQ("", squatter.received());
  EXPECT_EQ(0u, controller_.receivedCount()) << "the daemon did not start";
}

// Attached to root's media server, which then stops, and a user takes the
// port on 127.0.0.1 or on ::1 (where "localhost" would lead once nothing
// listens on 127.0.0.1): the daemon's requests fail and the squatter
// receives none of them.
struct SquatCase {
  const char* name;
  MediaSquatter::Address address;
  std::string logged;  // what the daemon logs about it
  size_t times;        // for the two requests
};

void PrintTo(const SquatCase& c, std::ostream* os) { *os << c.name; }

const SquatCase kSquats[] = {
    // One line for the run of refused requests.
    {"Loopback", MediaSquatter::kLoopback4, refusalLine(kNobody, 0), 1},
    // Nothing listens on 127.0.0.1: connection refused, each request.
    {"Ipv6Loopback", MediaSquatter::kLoopback6Only, "curl_easy_perform failure, res=7\n", 2},
};

class DaemonMediaSquatTest : public DaemonMediaPortTest, public ::testing::WithParamInterface<SquatCase> {};

TEST_P(DaemonMediaSquatTest, SquatterAfterTheAttachGetsNothing) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const SquatCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(attach());
  EXPECT_EQ(kNoStreams, streamStat());
  media_.stop();
  MediaSquatter squatter;
  ASSERT_NO_FATAL_FAILURE(squat(squatter, c.address));
  const size_t logStart = daemon_->log().size();
  EXPECT_EQ(kStreamStatFailed, streamStat());
  EXPECT_EQ(kStreamStatFailed, streamStat());
  const std::string log = daemon_->log().substr(logStart);
  EXPECT_EQ(c.times, occurrences(log, c.logged)) << log;
  EXPECT_EQ("", squatter.received());
  EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(Squatters, DaemonMediaSquatTest, ::testing::ValuesIn(kSquats),
                         [](const ::testing::TestParamInfo<SquatCase>& info) { return std::string(info.param.name); });

// ---- Answers over the limit ----

struct HugeCase {
  const char* name;
  const char* fault;  // the stand-in's reply fault for "listStreams"
  const char* line;   // the daemon's line about it
};

void PrintTo(const HugeCase& c, std::ostream* os) { *os << c.name; }

const long kLimitKiB = 16 * 1024;
// What the daemon may grow by besides the answer it keeps: its buffers'
// growth steps, libcurl's and the allocator's own.
const long kSlackKiB = 8 * 1024;

const HugeCase kHuge[] = {
    {"Announced", "huge:104857600",
     "Media server answer to listStreams of 104857600 bytes is over the limit of 16777216 bytes, not read\n"},
    {"Chunked", "hugeChunked:104857600",
     "bytes is over the limit of 16777216 bytes, reading stopped\n"},
};

class DaemonMediaAnswerTest : public DaemonMediaPortTest, public ::testing::WithParamInterface<HugeCase> {};

// A 100 MiB "listStreams" answer of root's own media server: the request
// fails with one line, the daemon's peak memory grows by no more than the
// limit and some slack, and it serves the next request.
TEST_P(DaemonMediaAnswerTest, OverTheLimitFailsWithoutTheMemory) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const HugeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(attach());
  ASSERT_TRUE(qrvntest::simEvostreamFail("listStreams", c.fault));
  const std::string pid = std::to_string(daemon_->pid());
  const size_t logStart = daemon_->log().size();
  ASSERT_TRUE(qrvntest::resetPeakResident(pid));
  const long before = qrvntest::peakResidentKiB(pid);
  ASSERT_GT(before, 0);
  EXPECT_EQ(kStreamStatFailed, streamStat(60000));  // time enough to see what a client without a limit does
  const long grownKiB = qrvntest::peakResidentKiB(pid) - before;
  EXPECT_LT(grownKiB, kLimitKiB + kSlackKiB);
  const std::string log = daemon_->log().substr(logStart);
  EXPECT_EQ(1u, occurrences(log, c.line)) << log.substr(0, 4000);
  ASSERT_TRUE(qrvntest::simEvostreamFail("listStreams", "none"));
  EXPECT_EQ(kNoStreams, streamStat());
  EXPECT_TRUE(daemon_->running());
  std::cout << c.name << ": the peak resident set grew by " << grownKiB << " KiB\n";
}

INSTANTIATE_TEST_SUITE_P(Answers, DaemonMediaAnswerTest, ::testing::ValuesIn(kHuge),
                         [](const ::testing::TestParamInfo<HugeCase>& info) { return std::string(info.param.name); });

}  // namespace
