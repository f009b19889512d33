// qrvn.discover run as a program, always inside the test's own namespaces
// (its default target is the limited broadcast): exit statuses and texts,
// the timing of its requests, signals, and real responders in further
// network namespaces joined to the test's by veth pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "tests/discover/responder_host.h"
#include "tests/sim/discovery_datagram.h"
#include "tests/support/test_support.h"

#ifndef QRVN_DISCOVER_PATH
#error "QRVN_DISCOVER_PATH must name the built qrvn.discover"
#endif

namespace {

using qrvnsim::answer;
using qrvnsim::Bytes;
using qrvnsim::tlv;
using qrvntest::ResponderHost;
using Words = std::vector<std::string>;

const int kToolBudgetMs = 30000;
const char kUsage[] =
    "Quorvane device discovery tool v0.1\n"
    "Usage: app [options]\n"
    "  -d <i>  run for i miliseconds (default: 5000)\n"
    "  -i <s>  comma delimited list of interfaces (example: eth0,wlan0)\n"
    "  -t <ip> target IP address (default: 255.255.255.255)\n"
    "  -p <i>  target port number (default: 10001)\n"
    "  -j      JSON output\n"
    "  -v      verbose mode\n"
    "  -h      print this help\n";

// The tool as a child process with its standard output and error in files.
class ToolProcess {
 public:
  ToolProcess(const Words& args, const qrvntest::TempDir& tmp)
      : outPath_(tmp.file("tool.out")), errPath_(tmp.file("tool.err")) {
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>("qrvn.discover")};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(QRVN_DISCOVER_PATH, argv.data());
      _exit(127);
    }
  }
  ~ToolProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status once the tool has ended within budgetMs; -1 when it did
  // not end normally (killed at the end of the budget).
  int wait(int budgetMs = kToolBudgetMs) {
    int status = 0;
    bool ended =
        qrvntest::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, budgetMs);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }
  std::string out() const { return qrvntest::readFile(outPath_); }
  std::string err() const { return qrvntest::readFile(errPath_); }

 private:
  std::string outPath_;
  std::string errPath_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A UDP socket on 127.0.0.1 with an ephemeral port: the target of the tool's
// requests when the test plays the devices itself.
class FakeDevices {
 public:
  FakeDevices() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_.get(), reinterpret_cast<struct sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string port() const { return std::to_string(port_); }
  // Waits up to budgetMs for one request; its bytes, its arrival time and
  // where to answer it.
  bool receive(int budgetMs, Bytes& request, struct timespec& at, struct sockaddr_in& from) {
    struct pollfd p = {fd_.get(), POLLIN, 0};
    if (poll(&p, 1, budgetMs) != 1) return false;
    char buf[2048];
    socklen_t len = sizeof(from);
    ssize_t n =
        recvfrom(fd_.get(), buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &len);
    if (n < 0) return false;
    monotonicNow(at);
    request.assign(buf, static_cast<size_t>(n));
    return true;
  }
  void reply(const Bytes& datagram, const struct sockaddr_in& to) {
    sendto(fd_.get(), datagram.data(), datagram.size(), 0,
           reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
  }

 private:
  AutoFd fd_;
  uint16_t port_ = 0;
};

const Bytes kRequest("\x01\x00\x00\x00", 4);
const Bytes kMacA("\x02\xbb\x00\x00\x00\x0a", 6);
const Bytes kMacB("\x02\xbb\x00\x00\x00\x0b", 6);

Bytes fakeAnswer(const Bytes& mac, const std::string& name) {
  return answer(tlv(1, mac) + tlv(2, mac + Bytes("\xc0\x00\x02\x01", 4)) + tlv(11, name) +
                tlv(12, "Veyra"));
}

// The "devices" array of the tool's JSON output as "hwaddr hostname" lines,
// or a failure when the output is no JSON document of that form.
::testing::AssertionResult jsonDevices(const std::string& out, Words& devices) {
  json_error_t error;
  json_t* doc = json_loads(out.c_str(), 0, &error);
  if (!doc) return ::testing::AssertionFailure() << error.text << " in: " << out;
  json_t* list = json_object_get(doc, "devices");
  bool ok = json_is_array(list);
  for (size_t i = 0; ok && i < json_array_size(list); ++i) {
    json_t* d = json_array_get(list, i);
    const char* mac = json_string_value(json_object_get(d, "hwaddr"));
    const char* name = json_string_value(json_object_get(d, "hostname"));
    ok = mac && name;
    if (ok) devices.push_back(std::string(mac) + " " + name);
  }
  json_decref(doc);
  if (!ok) return ::testing::AssertionFailure() << "no devices array of objects in: " << out;
  return ::testing::AssertionSuccess();
}

class DiscoverToolTest : public qrvntest::TempDirTest {};

TEST_F(DiscoverToolTest, ExitStatusesAndTheirTexts) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const struct {
    Words args;
    int status;
    std::string out;
    std::string err;
  } kCases[] = {
      {{"-x"}, 255, kUsage, ""},
      {{"-h"}, 255, kUsage, ""},
      {{"-jv"}, 255, kUsage, ""},
      {{"foo"}, 255, kUsage, ""},
      {{"-"}, 255, kUsage, ""},
      {{"-j", "-d"}, 255, kUsage, ""},  // an option without its value
      {{"-i", ","}, 255, "", "ERROR: Cannot run without interfaces!\n"},
      {{"-i", "nosuch0", "-d", "200"}, 254, "", "ERROR: Failed initializing - cannot continue.\n"},
      {{"-i", "a-name-longer-than-ifnamsiz", "-d", "200"},
       254,
       "",
       "ERROR: Failed initializing - cannot continue.\n"},
      {{"-i", "lo", "-t", "not.an.address", "-d", "200"},
       254,
       "",
       "ERROR: Could not resolve 'not.an.address':'10001' - Name or service not known (-2)\n"
       "ERROR: Failed initializing - cannot continue.\n"},
      {{"-i", "lo,,nosuch0", "-d", "200"},
       0,
       "MAC address        IP address       Type           Name\nTotal: 0 devices.\n",
       ""},
      {{"-d", "200", "-j"}, 0, "{ \"devices\": [\n]}\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolProcess tool(c.args, tmp_);
    EXPECT_EQ(c.status, tool.wait());
    EXPECT_EQ(c.out, tool.out());
    EXPECT_EQ(c.err, tool.err());
  }
}

// Five requests at 0, 1, 2, 3 and 4 intervals of 3/4 of the run / 5 (300 ms
// for 2000 ms, 600 ms for 4000 ms); every answer of a device replaces its
// earlier one and the latest answer comes first. Each interval is counted
// from the previous request's send, so a loaded machine can only lengthen
// a gap: no gap is shorter than the interval (less a little for the
// receive side) and the median gap is the interval.
TEST_F(DiscoverToolTest, FiveRequestsAtTheirIntervalsAndTheLatestAnswerFirst) {
  QRVN_IN_PRIVATE_NAMESPACES();
  const struct {
    const char* runMs;
    double intervalMs;
  } kRuns[] = {{"2000", 300}, {"4000", 600}};
  for (const auto& run : kRuns) {
    SCOPED_TRACE(std::string("-d ") + run.runMs);
    FakeDevices devices;
    ToolProcess tool({"-i", "lo", "-t", "127.0.0.1", "-p", devices.port(), "-d", run.runMs, "-j"}, tmp_);
    std::vector<struct timespec> times;
    Bytes request;
    struct timespec at;
    struct sockaddr_in from;
    while (times.size() < 5 && devices.receive(10000, request, at, from)) {
      EXPECT_EQ(kRequest, request);
      times.push_back(at);
      if (times.size() == 1) devices.reply(fakeAnswer(kMacB, "other"), from);
      devices.reply(fakeAnswer(kMacA, "answer " + std::to_string(times.size())), from);
    }
    ASSERT_EQ(5u, times.size());
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) {
      gaps.push_back(elapsedMs(times[i - 1], times[i]));
      EXPECT_GE(gaps.back(), run.intervalMs * 0.8) << "request " << i + 1;
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LE((gaps[1] + gaps[2]) / 2, run.intervalMs * 1.25) << "the median gap";
    EXPECT_EQ(0, tool.wait());
    EXPECT_FALSE(devices.receive(0, request, at, from)) << "a sixth request";
    Words found;
    ASSERT_TRUE(jsonDevices(tool.out(), found));
    EXPECT_EQ((Words{"02:BB:00:00:00:0A answer 5", "02:BB:00:00:00:0B other"}), found);
  }
}

// Each of the exit signals ends the run at once and prints what was found.
TEST_F(DiscoverToolTest, ExitSignalsPrintTheDevicesFoundSoFar) {
  QRVN_IN_PRIVATE_NAMESPACES();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    FakeDevices devices;
    ToolProcess tool(
        {"-v", "-j", "-i", "lo", "-t", "127.0.0.1", "-p", devices.port(), "-d", "60000"}, tmp_);
    Bytes request;
    struct timespec at;
    struct sockaddr_in from;
    ASSERT_TRUE(devices.receive(10000, request, at, from));
    devices.reply(fakeAnswer(kMacA, "found"), from);
    ASSERT_TRUE(qrvntest::waitUntil(
        [&] { return tool.err().find("received v1 packet") != std::string::npos; }, 10000));
    kill(tool.pid(), sig);
    EXPECT_EQ(0, tool.wait(10000));
    Words found;
    ASSERT_TRUE(jsonDevices(tool.out(), found));
    EXPECT_EQ(Words{"02:BB:00:00:00:0A found"}, found);
  }
}

// A real responder in its own network namespace, joined by one veth pair:
// found by broadcast on every interface, shown as table and as JSON.
TEST_F(DiscoverToolTest, FindsARealResponderAsTableAndJson) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ResponderHost host(1, "Veyra default");
  ASSERT_TRUE(host.addLink(1));
  ASSERT_TRUE(host.start());

  ToolProcess table({"-d", "1500"}, tmp_);
  ASSERT_EQ(0, table.wait());
  EXPECT_EQ(
      "MAC address        IP address       Type           Name\n"
      "02:00:00:01:01:01  10.20.11.2       Veyra         'Veyra default' \n"
      "Total: 1 devices.\n",
      table.out());

  ToolProcess json({"-d", "1500", "-j"}, tmp_);
  ASSERT_EQ(0, json.wait());
  json_error_t error;
  json_t* doc = json_loads(json.out().c_str(), 0, &error);
  ASSERT_NE(nullptr, doc) << error.text << " in " << json.out();
  json_t* list = json_object_get(doc, "devices");
  ASSERT_EQ(1u, json_array_size(list));
  char* device = json_dumps(json_array_get(list, 0), JSON_PRESERVE_ORDER | JSON_COMPACT);
  EXPECT_EQ(
      std::string("{\"hwaddr\":\"02:00:00:01:01:01\",\"ipv4\":\"10.20.11.2\","
                  "\"hostname\":\"Veyra default\",\"product\":\"Veyra\",\"uptime\":") +
          std::to_string(json_integer_value(json_object_get(json_array_get(list, 0), "uptime"))) +
          ",\"wmode\":-1,\"essid\":\"00000000-0000-0000-0000-00000000\","
          "\"addresses\":[{\"hwaddr\":\"02:00:00:01:01:01\",\"ipv4\":\"10.20.11.2\"}],"
          "\"fwversion\":\"VEYRAN.x86.v2.1.0.069fecd716.130528.2249\"}",
      device);
  free(device);
  json_decref(doc);
}

// Two responders, one of them reachable over two links: each device is
// listed once, the doubly reachable one with both its interfaces.
TEST_F(DiscoverToolTest, SeveralInterfacesAndDevicesDeduplicated) {
  QRVN_IN_PRIVATE_NAMESPACES();
  ResponderHost first(1, "first");
  ASSERT_TRUE(first.addLink(1));
  ASSERT_TRUE(first.addLink(2));
  ASSERT_TRUE(first.start());
  ResponderHost second(2, "second");
  ASSERT_TRUE(second.addLink(1));
  ASSERT_TRUE(second.start());

  ToolProcess tool({"-d", "1500", "-j"}, tmp_);
  ASSERT_EQ(0, tool.wait());
  json_error_t error;
  json_t* doc = json_loads(tool.out().c_str(), 0, &error);
  ASSERT_NE(nullptr, doc) << error.text << " in " << tool.out();
  std::set<std::string> devices;
  json_t* list = json_object_get(doc, "devices");
  for (size_t i = 0; i < json_array_size(list); ++i) {
    json_t* d = json_array_get(list, i);
    std::string line = std::string(json_string_value(json_object_get(d, "hwaddr"))) + " " +
                       json_string_value(json_object_get(d, "hostname")) + " [";
    json_t* addresses = json_object_get(d, "addresses");
    for (size_t k = 0; k < json_array_size(addresses); ++k) {
      line +=
          std::string(json_string_value(json_object_get(json_array_get(addresses, k), "ipv4"))) +
          " ";
    }
    devices.insert(line + "]");
  }
  json_decref(doc);
  EXPECT_EQ((std::set<std::string>{"02:00:00:01:01:01 first [10.20.11.2 10.20.12.2 ]",
                                   "02:00:00:01:02:01 second [10.20.21.2 ]"}),
            devices)
      << tool.out();
}

}  // namespace
