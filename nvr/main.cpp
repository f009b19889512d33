// qrvn.nvr: reads and checks the command line, creates every long-lived
// object in a fixed order, runs the event loop on this thread, and after the
// loop stops the work queues and destroys everything in reverse order.
//
// Objects that jobs use are destroyed only after every worker has left. Once
// the loop has returned, the stop is signaled, so jobs still waiting on a
// peer (the controller, a camera, the media server) give up at once, and the
// queues are terminated. A worker that outlives its queue's budget anyway may
// still use any object: the process then ends on the spot (the log lines are
// written through already) with the failed result, and nothing is destroyed
// under that worker.
#include <curl/curl.h>
#include <event2/thread.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "nvr/core/daemon_options.h"
#include "nvr/core/nvr_api.h"
#include "nvr/core/nvrqrvndiscover.h"
#include "nvr/daemon_loop.h"
#include "nvr/daemon_shutdown.h"
#include "nvr/media/evostream_manager.h"
#include "nvr/rpc/rpc_request_handler.h"
#include "nvr/rpc_link/rpc_transport.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_event.h"
#include "nvr/runtime/crash_handler.h"
#include "nvr/runtime/fs_helpers.h"
#include "nvr/runtime/processmgr.h"
#include "nvr/runtime/sysinfo.h"
#include "nvr/runtime/workqueue.h"
#include "nvr/ssh/libssh2_api.h"

namespace {

const int kQueue1Workers = 30;
const int kQueue2Workers = 2;

// Library set-up that must be undone at teardown, in reverse order.
struct LibraryGuards {
  bool libssh2 = false;
  bool openSsl = false;
  bool curl = false;
  bool libevent = false;
  ~LibraryGuards() { release(); }
  // Undoes what was set up, once.
  void release() {
    if (libevent) libevent_global_shutdown();
    if (curl) curl_global_cleanup();
    cleanupOpenSslThreading(openSsl);
    cleanupLibssh2(libssh2);
    libevent = curl = openSsl = libssh2 = false;
  }
};

// Everything main owns after the checks, in creation order.
struct Daemon {
  std::unique_ptr<CrashHandler> crashHandler;
  LibraryGuards libraries;
  std::unique_ptr<TPXSysInfo> sysInfo;
  std::vector<NetworkInterfaceRecord> interfaces;
  std::string nvrId;
  std::string tag;
  std::unique_ptr<AutoEventBase> base;
  std::unique_ptr<WorkQueue> queue1;
  std::unique_ptr<WorkQueue> queue2;
  std::unique_ptr<EvostreamManager> evoManager;
  std::unique_ptr<RPCTransport> transport;
  std::unique_ptr<NvrApi> nvrApi;
  std::unique_ptr<RPCJSONRequestHandler> handler;
  LaunchCtx launchCtx{};
  std::unique_ptr<AutoEvent> launchTimer;
  WatchdogCtx watchdogCtx{};
  std::unique_ptr<AutoEvent> watchdogTimer;
  std::unique_ptr<NVRQrvnDiscover> discover;
  std::vector<std::shared_ptr<AutoEvent>> signalEvents;

  // Stops the queues, then destroys what jobs use, then the rest, in reverse
  // order of creation; the crash handler goes last, so a crash during the
  // teardown still leaves a dump.
  void tearDown() {
    stopWorkQueuesOrExit(queue1.get(), queue2.get());
    signalEvents.clear();
    discover.reset();
    watchdogTimer.reset();
    launchTimer.reset();
    handler.reset();
    nvrApi.reset();  // every camera's timers with it
    transport.reset();
    evoManager.reset();
    queue2.reset();
    queue1.reset();
    base.reset();
    tag.clear();
    nvrId.clear();
    interfaces.clear();
    sysInfo.reset();
    libraries.release();
    crashHandler.reset();
  }
};

// The steps of start-up, in their order. Each returns 0, or -1 after logging
// why start-up ends.

int applyLogSettingsAndCrashHandler(const DaemonOptions& options, Daemon& d) {
  teeEnabled = options.logFileGiven;
  teePrefix = options.logFile;
  logToConsole = options.logTerm == 1;
  logColours = options.logColor == 1;
  teeLimitMb = options.logLimMb;
  teeRolling = options.logRolling == 1;

  std::string crashDir;
  if (mkdirDeep(crashReportDir(options), crashDir, false) != 0) {
    LOG_FATAL("mkdirDeep failure");
    return -1;
  }
  // Dumps hold memory, passwords included: the folder is the owner's only.
  chmod(crashDir.c_str(), 0700);
  d.crashHandler.reset(new CrashHandler(MinidumpDescriptor(crashDir), onCrashReport, nullptr));
  return 0;
}

void logBannerAndCommandLine(int argc, char** argv) {
  LOG_INFO(daemonBanner());
  std::string cmdline;
  for (int i = 0; i < argc; ++i) cmdline += std::string(argv[i]) + " ";
  LOG_INFO("Running with cmdline = " << cmdline);
}

int killOldInstances() {
  if (killProcessesByCmdline("qrvn.nvr") != 0) {
    LOG_FATAL("Failed to terminate previous NVR instances");
    return -1;
  }
  return 0;
}

int setUpLibraries(LibraryGuards& libraries) {
  bool ok = false;
  initLibssh2(libraries.libssh2, ok);
  if (!ok) {
    LOG_FATAL("Libssh2 was not initialized");
    return -1;
  }
  initOpenSslThreading(libraries.openSsl, ok);
  if (!ok) return -1;  // logged by initOpenSslThreading
  libraries.curl = curl_global_init(CURL_GLOBAL_ALL) == 0;
  evthread_use_pthreads();
  libraries.libevent = true;
  event_set_log_callback(onLibeventLog);
  event_set_fatal_callback(onLibeventFatal);
  return 0;
}

int readSystemInfo(const DaemonOptions& options, Daemon& d) {
  d.sysInfo.reset(new TPXSysInfo());
  if (!d.sysInfo->isInitialized()) {
    LOG_FATAL("TPXSysInfo was not initialized");
    return -1;
  }
  if (d.sysInfo->getNetworkInterfaces(d.interfaces) != 0) {
    LOG_FATAL("Failed to acquire list of network interfaces");
    return -1;
  }
  d.nvrId = "nvr@" + options.dscvrEssid;
  d.tag = options.dscvrTag;
  return 0;
}

int makeEventBase(Daemon& d) {
  d.base.reset(new AutoEventBase());
  if (!d.base->isInitialized()) {
    LOG_FATAL("AutoEventBase was not initialized");
    return -1;
  }
  return 0;
}

int makeWorkQueues(Daemon& d) {
  bool ok = false;
  d.queue1.reset(new WorkQueue(kQueue1Workers, ok));
  if (!ok) {
    LOG_FATAL("WorkQueue creation failed (with " << kQueue1Workers << " workers)");
    return -1;
  }
  d.queue2.reset(new WorkQueue(kQueue2Workers, ok));
  if (!ok) {
    LOG_FATAL("WorkQueue creation failed (with " << kQueue2Workers << " workers)");
    return -1;
  }
  return 0;
}

int startMediaServer(const DaemonOptions& options, Daemon& d) {
  bool ok = false;
  d.evoManager.reset(new EvostreamManager(d.base->get(), d.queue1.get(), options.evoControl, options.evoKeepAlive,
                                          options.evoLiveHlsRoot, options.evoWnd, options.evoConfigDir,
                                          options.evoLogDir, options.verboseEvo == 1, ok));
  if (!ok) {
    LOG_FATAL("Evostream not running");
    return -1;
  }
  return 0;
}

// The RPC transport, the camera registry and the request handler, then the
// transport's listener.
int openControllerLink(const DaemonOptions& options, Daemon& d) {
  d.transport.reset(new RPCTransport());
  d.nvrApi.reset(new NvrApi(d.base->get(), d.evoManager.get(), d.transport.get(), d.queue1.get(), options.portJava,
                            d.nvrId, options.verboseRpc == 1, options.maxManagedCams));
  d.handler.reset(new RPCJSONRequestHandler(d.transport.get(), d.queue1.get(), d.queue2.get(), d.sysInfo.get(),
                                            d.nvrApi.get(), d.evoManager.get(), options.portJava, d.nvrId, d.tag,
                                            options.dscvrWebPort, options.verboseRpc == 1, options.logStrip == 1));
  if (!d.handler->isInitialized()) {
    LOG_FATAL("Failed to create RPC request handler");
    return -1;
  }
  if (d.transport->init(pthread_self(), d.base->get(), d.handler.get(), options.verboseRpc == 1,
                        options.portJava) != 0) {
    LOG_FATAL("Failed to create RPC transport");
    return -1;
  }
  return 0;
}

// The launch timer (fires once, on the loop's first pass) and the watchdog.
int armTimers(const DaemonOptions& options, Daemon& d) {
  bool ok = false;
  d.launchCtx = LaunchCtx{d.transport.get(), d.queue1.get(), options.portJava, &d.nvrId, options.verboseRpc == 1};
  d.launchTimer.reset(new AutoEvent(d.base->get(), -1, 0, onLaunchTimer, &d.launchCtx, 0, &ok));
  if (!ok || d.launchTimer->add(0) != 0) {
    LOG_FATAL("AutoEvent creation failure");
    return -1;
  }
  d.watchdogCtx = WatchdogCtx{d.base->get(), d.handler.get(), d.queue1.get(), d.queue2.get(),
                              options.pingsTimeoutMs, false, {0, 0}};
  d.watchdogTimer.reset(new AutoEvent(d.base->get(), -1, EV_PERSIST, onWatchdogTimer, &d.watchdogCtx, 0, &ok));
  if (!ok || d.watchdogTimer->add(10) != 0) {
    LOG_FATAL("AutoEvent creation failure");
    return -1;
  }
  return 0;
}

// Optional: without a responder the daemon runs on.
void startDiscovery(const DaemonOptions& options, Daemon& d) {
  if (options.dscvrEnabled != 1) return;
  d.discover = startDiscoveryResponder(d.base->get(), &d.interfaces, options.dscvrNvrMode, options.dscvrTag,
                                       options.dscvrWebProto, options.dscvrWebPort, options.dscvrEssid);
}

int installSignalEvents(Daemon& d) {
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGHUP, SIGQUIT, SIGINT, SIGTERM}) {
    bool ok = false;
    auto event = std::make_shared<AutoEvent>(d.base->get(), sig, EV_SIGNAL | EV_PERSIST, onExitSignal,
                                             d.base->get(), 0, &ok);
    if (!ok || event->add() != 0) {
      LOG_FATAL("AutoEvent creation failure");
      return -1;
    }
    d.signalEvents.push_back(event);
  }
  return 0;
}

// Runs the loop until it is told to leave, then stops the work queues.
int runLoop(Daemon& d) {
  event_base_dispatch(d.base->get());
  LOG_INFO("[LIBEVENT] event loop finished");
  // The loop ends through the terminate flag after a fatal error: that run
  // failed, whatever the queues do next. Read before the stop, which makes
  // the jobs still waiting fail.
  int result = isTerminateSignaled() ? -1 : 0;
  stopWorkQueuesOrExit(d.queue1.get(), d.queue2.get());
  LOG_INFO("[WORKQUEUE] all threads finished");
  return result;
}

int run(const DaemonOptions& options, int argc, char** argv, Daemon& d) {
  if (applyLogSettingsAndCrashHandler(options, d) != 0) return -1;
  logBannerAndCommandLine(argc, argv);
  if (killOldInstances() != 0 || setUpLibraries(d.libraries) != 0 || readSystemInfo(options, d) != 0 ||
      makeEventBase(d) != 0 || makeWorkQueues(d) != 0 || startMediaServer(options, d) != 0 ||
      openControllerLink(options, d) != 0 || armTimers(options, d) != 0)
    return -1;
  startDiscovery(options, d);
  if (installSignalEvents(d) != 0) return -1;
  return runLoop(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    logWrite(daemonBanner() + "\n", kLogInfo);
    logWrite(daemonUsage() + "\n", kLogInfo);
    return 0;
  }
  DaemonOptions options;
  if (parseDaemonOptions(argc, argv, options) != 0 || checkDaemonOptions(options) != 0) return 255;
  stripQuotes(options.dscvrTag);
  stripQuotes(options.dscvrEssid);

  Daemon daemon;
  int result = run(options, argc, argv, daemon);
  daemon.tearDown();
  return result == 0 ? 0 : 255;
}
