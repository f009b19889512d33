// system_demo: the program behind `make run` (scripts/run.sh starts it inside
// private network, pid and mount namespaces, as root). It shows the real
// system working for a person to follow: two simulated Lumo cameras (an sshd
// each, with their streamer, and GStreamer's RTSP server serving their four
// channels), the daemon in managing mode with the media server stand-in,
// and the simulated controller driving it step by step. Every step prints
// what was sent and what came back; the run ends with an orderly shutdown
// and the places where the output lies.
//
// Usage: system_demo <output folder>   (emptied first; kept afterwards)
// Exit status 0 when every step went as expected, 1 otherwise, 130 after
// Ctrl-C (the system is still shut down in order).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "nvr/runtime/common.h"
#include "tests/e2e/e2e_system.h"
#include "tests/support/test_support.h"

namespace {

using qrvne2e::payloadOf;
using qrvne2e::rpcRequest;
using qrvne2e::RunningSystem;

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

int failures = 0;
// The live HLS folder shown during the run; its files are copied before the
// shutdown, since the media server removes them when the feed ends.
std::string shownHlsDir;

void say(const std::string& text) {
  printf("run: %s\n", text.c_str());
  fflush(stdout);
}
void detail(const std::string& text) {
  printf("       %s\n", text.c_str());
  fflush(stdout);
}
void title(const std::string& text) {
  printf("\nrun: ---- %s ----\n", text.c_str());
  fflush(stdout);
}
void failed(const std::string& text) {
  ++failures;
  say("NOT AS EXPECTED: " + text);
}

// Long texts (a whole sysStat reply) cut for the screen.
std::string shortened(const std::string& text, size_t most = 300) {
  return text.size() <= most ? text : text.substr(0, most) + " ...";
}

// Sends a request and prints it with its synchronous answer; true when the
// answer is the expected one.
bool request(RunningSystem& system, const std::string& text, const std::string& expected = "") {
  detail("controller -> daemon: " + shortened(text));
  std::string answer = system.send(text);
  detail("synchronous answer: \"" + answer + "\"");
  return answer == expected;
}

// Waits for the reply to msgId and prints its payload; empty when none came.
std::string awaitReply(RunningSystem& system, int msgId, int budgetMs = 15000) {
  std::string message = system.reply(msgId, budgetMs);
  if (message.empty()) {
    failed("no reply to message " + std::to_string(msgId));
    return "";
  }
  detail("daemon -> controller: " + shortened(message));
  return payloadOf(message);
}

std::string textMember(const std::string& json, const std::string& key) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + key + "\": \"([^\"]*)\""))) return m[1];
  return "";
}

// The camera steps: add both cameras (their identity), motion, live HLS,
// continuous recording and a configuration change. false when the daemon
// does not take camera requests.
bool cameraSteps(RunningSystem& system, std::vector<std::unique_ptr<qrvne2e::SystemCamera>>& cams, int& msgId) {
  title("cameras added");
  std::vector<std::string> uuids;
  for (size_t i = 0; i < cams.size() && !interrupted; ++i) {
    const std::string uuid = "demo-camera-" + std::to_string(i + 1);
    if (!request(system, rpcRequest("addCamera", ++msgId, cams[i]->addPayload(uuid)))) return false;
    std::string reply = awaitReply(system, msgId, 30000);
    if (textMember(reply, "status") != "rpc.sts.ok") {
      failed("camera " + uuid + " was not added");
      continue;
    }
    say("camera " + uuid + ": model " + textMember(reply, "model") + ", firmware " + textMember(reply, "firmware") +
        ", MAC " + textMember(reply, "mac") + ", host key " + textMember(reply, "publicKey"));
    uuids.push_back(uuid);
  }
  if (uuids.empty()) return true;

  title("motion notifications");
  if (!request(system, rpcRequest("setRecordingParams", ++msgId,
                                  "{\"uuid\": \"" + uuids[0] + "\", \"notifyMotion\": 1, "
                                  "\"zones\": [{\"zid\": 0, \"sensitivity\": 100}]}")))
    failed("motion settings refused");
  awaitReply(system, msgId);
  if (qrvntest::waitUntil([&] { return !system.notifications("motion").empty() || interrupted; }, 10000)) {
    for (const std::string& m : system.notifications("motion")) detail("motion: " + shortened(payloadOf(m)));
  } else {
    failed("no motion notification within 10 s");
  }

  title("live HLS");
  if (!request(system, rpcRequest("liveFeed", ++msgId,
                                  "{\"uuid\": \"" + uuids[0] + "\", \"resolution\": 0, \"cmd\": \"open\", "
                                  "\"hlsNeeded\": 1}")))
    failed("liveFeed refused");
  const std::string feed = textMember(awaitReply(system, msgId), "feedName");
  const std::string hls = system.liveHlsDir() + "/" + feed;
  if (!feed.empty() && qrvntest::waitUntil([&] { return qrvntest::listDir(hls).size() >= 3 || interrupted; }, 20000)) {
    shownHlsDir = hls;
    say("live HLS of " + feed + " in " + hls + ":");
    for (const std::string& name : qrvntest::listDir(hls)) detail(name);
  } else {
    failed("no HLS playlist and segments in " + hls);
  }

  title("continuous recording");
  const std::string recordings = system.dir() + "/recordings/" + uuids[0];
  if (!request(system, rpcRequest("setRecordingParams", ++msgId,
                                  "{\"uuid\": \"" + uuids[0] + "\", \"recFullTime\": {\"enabled\": true, \"path\": \"" +
                                      recordings + "\", \"resolution\": 0, \"chunkLenSec\": 5, \"playlistType\": "
                                      "\"appending\", \"playlistLength\": 10, \"playlistRetention\": 600}}")))
    failed("recording settings refused");
  if (textMember(awaitReply(system, msgId), "status") != "rpc.sts.ok") failed("recording not started");
  if (qrvntest::waitUntil([&] { return qrvntest::listDir(recordings).size() >= 2 || interrupted; }, 20000)) {
    say("recording chunks in " + recordings + ":");
    for (const std::string& name : qrvntest::listDir(recordings)) detail(name);
  } else {
    failed("no recording chunks in " + recordings);
  }

  title("a configuration change");
  if (!request(system, rpcRequest("cameraConfigFile", ++msgId,
                                  "{\"uuid\": \"" + uuids[1 % uuids.size()] + "\", \"videoBrightness\": 60}")))
    failed("configuration change refused");
  const std::string changed = awaitReply(system, msgId);
  if (textMember(changed, "status") != "rpc.sts.ok" || changed.find("\"videoBrightness\": 60") == std::string::npos)
    failed("configuration not changed");
  else
    say("the camera's brightness is now 60; the reply lists every writable camera setting");

  title("camera statistics");
  if (!request(system, rpcRequest("camStat", ++msgId, "{\"uuid\": \"" + uuids[0] + "\"}"))) failed("camStat refused");
  awaitReply(system, msgId);
  return true;
}

int run(const std::string& out) {
  title("simulated cameras");
  std::vector<std::unique_ptr<qrvne2e::SystemCamera>> cams;
  // The cameras' programs start with Ctrl-C ignored (a person's Ctrl-C goes
  // to the whole terminal group): only this driver reacts to it.
  signal(SIGINT, SIG_IGN);
  for (int i = 1; i <= 2 && !interrupted; ++i) {
    cams.emplace_back(new qrvne2e::SystemCamera("democam" + std::to_string(i), "00:11:22:33:44:5" + std::to_string(i)));
    std::string err;
    if (cams.back()->start(true, err) != 0) {
      failed("camera " + std::to_string(i) + " did not start: " + err);
      return 1;
    }
    const qrvnsim::SimCamera& c = cams.back()->camera;
    say("camera " + std::to_string(i) + ": SSH on " + c.host() + ":" + std::to_string(c.port()) + " (host key MD5 " +
        c.hostKeyMd5() + "), RTSP video on rtsp://127.0.0.1:" + std::to_string(cams.back()->rtsp.port()) +
        "/live/ch00_0 to ch03_0");
  }
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  std::string probe = qrvntest::commandOutput(
      "timeout 10 ffprobe -v error -rtsp_transport tcp -select_streams v:0 -show_entries stream=codec_name,width,height "
      "-of csv=p=0 'rtsp://127.0.0.1:" +
      std::to_string(cams[0]->rtsp.port()) + "/live/ch00_0' 2>&1");
  while (!probe.empty() && probe.back() == '\n') probe.pop_back();
  say("camera 1 channel 0 as ffprobe sees it: " + probe);

  title("daemon start-up");
  RunningSystem system(out);
  qrvne2e::SystemOptions options;
  options.discovery = true;
  options.realMedia = true;
  std::string err;
  if (system.start(options, err) != 0) {
    failed("the daemon did not start: " + err);
    return 1;
  }
  say("qrvn.nvr runs as pid " + std::to_string(system.daemonPid()) + "; it started the media server stand-in (pid " +
      std::to_string(system.mediaServerPid()) + ")");
  say("it announced its RPC port " + std::to_string(system.rpcPort()) + " to the controller:");
  detail(system.notifications("nvrConnection")[0]);
  int msgId = 0;
  if (!request(system, rpcRequest("ping", ++msgId))) failed("ping refused");

  if (!interrupted && !cameraSteps(system, cams, msgId))
    say("cameras, motion, live HLS, recording, configuration: not available in this build "
        "(the daemon answers camera requests \"err\" until the camera jobs are built)");

  if (!interrupted) {
    title("discovery finds the daemon");
    if (!request(system, rpcRequest("runDiscoverClient", ++msgId))) failed("runDiscoverClient refused");
    std::string devices = awaitReply(system, msgId, 20000);
    if (devices.find("\"essid\": \"" + std::string(qrvne2e::kEssid) + "\"") != std::string::npos)
      say("qrvn.discover found the daemon: product " + textMember(devices, "product") + ", name \"" +
          textMember(devices, "hostname") + "\", address " + textMember(devices, "ipv4"));
    else
      failed("the daemon was not among the devices found");
  }
  if (!interrupted) {
    title("statistics");
    if (!request(system, rpcRequest("sysStat", ++msgId))) failed("sysStat refused");
    std::string stats = awaitReply(system, msgId);
    std::smatch m;
    if (std::regex_search(stats, m, std::regex("\"cpuUsage\": (\\d+).*\"used\": (\\d+), \"total\": (\\d+)")))
      say("host: CPU " + m[1].str() + " %, memory " + std::to_string(std::stoull(m[2].str()) >> 20) + " of " +
          std::to_string(std::stoull(m[3].str()) >> 20) + " MiB");
    if (!request(system, rpcRequest("streamStat", ++msgId))) failed("streamStat refused");
    awaitReply(system, msgId);
    if (!request(system, rpcRequest("filePartitions", ++msgId,
                                    "{\"file1\": \"" + system.liveHlsDir() + "\", \"file2\": \"" + system.logDir() +
                                        "\"}")))
      failed("filePartitions refused");
    awaitReply(system, msgId);
  }

  const std::string hlsCopy = out + "/liveHls-copy";
  if (!shownHlsDir.empty())
    qrvntest::commandOutput("mkdir -p '" + hlsCopy + "' && cp -a '" + shownHlsDir + "' '" + hlsCopy + "/' 2>&1");

  title("orderly shutdown");
  if (interrupted) {
    say("interrupted: stopping the daemon with SIGTERM");
    system.signal(SIGTERM);
  } else if (!request(system, rpcRequest("quit", ++msgId))) {
    failed("quit refused");
    system.signal(SIGTERM);
  }
  int status = system.waitExit(15000);
  if (status == 0)
    say("the daemon exited with status 0");
  else
    failed("the daemon's exit status: " + std::to_string(status));
  if (qrvntest::waitUntil([] { return qrvne2e::countProcesses("evostreamms") == 0; }, 5000))
    say("the media server stand-in ended with it");
  else
    failed("the media server stand-in still runs");
  const std::string log = system.log();
  for (const char* line : {"[LIBEVENT] event loop finished", "[WORKQUEUE] all threads finished"})
    if (log.find(line) != std::string::npos) detail(std::string("daemon log: ") + line);

  title("where the output is");
  say("recordings:       " + out + "/recordings/<camera uuid>/");
  say("live HLS:         " + system.liveHlsDir() + "/<camera uuid>_live_<channel>/ (removed when the feed ends)");
  if (!shownHlsDir.empty()) say("live HLS copy:    " + hlsCopy + "/ (the last segments, copied before the shutdown)");
  say("daemon log:       " + system.consolePath() + " (console), " + system.logDir() + "/nvr* (log files)");
  say("crash reports:    " + system.logDir() + "/crashreports/");
  say("media server log: " + system.logDir() + "/ (and its configuration in " + out + "/evostream/config.lua)");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: system_demo <output folder>\n");
    return 2;
  }
  if (!qrvntest::inPrivateNamespaces()) {
    fprintf(stderr, "system_demo: run it through scripts/run.sh (private namespaces)\n");
    return 2;
  }
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigaction(SIGTERM, &sa, nullptr);
  int result = run(argv[1]);
  if (interrupted) {
    say("ended early on Ctrl-C");
    return 130;
  }
  say(result == 0 ? "all steps went as expected" : std::to_string(failures) + " step(s) did not go as expected");
  return result;
}
