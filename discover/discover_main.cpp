// Discovery tool start-up and run.
//
// One event base carries the seekers, the run-time timer and the exit
// signals; the loop ends at the run time or at the first signal, then every
// seeker is stopped and the list of devices is printed in one piece. libevent's
// own error messages go to standard error: standard output is the result and
// is read by programs (the JSON form).
#include "discover/discover_main.h"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "discover/discover_log.h"
#include "discover/seeker.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/common_event.h"
#include "nvr/runtime/sysstat_os.h"

namespace {

const int64_t kDefaultRunMs = 5000;
const size_t kMaxInterfaces = 16;
const char kDefaultHost[] = "255.255.255.255";
const char kDefaultPort[] = "10001";
const char kToolVersion[] = "0.1";
const int kExitUsage = 255;
const int kExitNoInterfaces = 255;
const int kExitNoSeeker = 254;
const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// The tool's own event base (the global one of its single run), freed last.
struct EventBaseFree {
  void operator()(struct event_base* base) const { event_base_free(base); }
};
typedef std::unique_ptr<struct event_base, EventBaseFree> AutoDiscoverBase;

int usage() {
  printf("Quorvane device discovery tool v%s\n", kToolVersion);
  printf("Usage: %s [options]\n", "app");
  printf("  -d <i>  run for i miliseconds (default: 5000)\n");
  printf("  -i <s>  comma delimited list of interfaces (example: eth0,wlan0)\n");
  printf("  -t <ip> target IP address (default: 255.255.255.255)\n");
  printf("  -p <i>  target port number (default: 10001)\n");
  printf("  -j      JSON output\n");
  printf("  -v      verbose mode\n");
  printf("  -h      print this help\n");
  return kExitUsage;
}

// The run time of -d: whole decimal text above 0, else the default; limited
// to what the timers take.
int64_t parse_run_ms(const char* text) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0) return kDefaultRunMs;
  if (errno == ERANGE || v > INT_MAX) return INT_MAX;
  return v;
}

void on_exit_event(evutil_socket_t, short, void* arg) {
  event_base_loopexit(static_cast<struct event_base*>(arg), nullptr);
}

void on_event_log(int severity, const char* message) {
  if (severity == EVENT_LOG_ERR) fprintf(stderr, "%s\n", message);
}

void on_device(const discovered_device& device, void* arg) {
  device_list_add(*static_cast<device_list*>(arg), device);
}

}  // namespace

int run_discovery(int64_t run_ms, const std::vector<std::string>& names, const char* host,
                  const char* port, output_formatter& formatter) {
  if (names.empty()) {
    fprintf(stderr, "ERROR: Cannot run without interfaces!\n");
    return kExitNoInterfaces;
  }
  event_set_log_callback(on_event_log);
  AutoDiscoverBase base(event_base_new());
  if (!base) {
    fprintf(stderr, "ERROR: Failed initializing - cannot continue.\n");
    return kExitNoSeeker;
  }
  device_list devices;
  {
    // Declared in this order so that the seekers and events go before the
    // base and the list they refer to.
    std::vector<std::unique_ptr<AutoEvent>> exit_events;
    for (int sig : kSignals) {
      exit_events.emplace_back(
          new AutoEvent(base.get(), sig, EV_SIGNAL | EV_PERSIST, on_exit_event, base.get(), 0));
      exit_events.back()->add();
    }
    exit_events.emplace_back(new AutoEvent(base.get(), -1, 0, on_exit_event, base.get(), 0));
    exit_events.back()->add(static_cast<int>(run_ms));

    std::vector<std::unique_ptr<seeker>> seekers;
    for (const std::string& name : names) {
      std::unique_ptr<seeker> s = seeker_new_with_target(name.c_str(), host, port);
      if (!s) continue;
      seeker_add_listener(s.get(), on_device, &devices);
      seeker_start(*s, run_ms, base.get());
      seekers.insert(seekers.begin(), std::move(s));
    }
    if (seekers.empty()) {
      fprintf(stderr, "ERROR: Failed initializing - cannot continue.\n");
      return kExitNoSeeker;
    }
    event_base_dispatch(base.get());
    for (auto& s : seekers) seeker_stop(*s);
  }
  std::string out = formatter.print_header();
  for (const discovered_device& d : devices) out += formatter.print_device(d);
  out += formatter.print_footer();
  fputs(out.c_str(), stdout);
  fflush(stdout);
  return 0;
}

int discover_main(int argc, char** argv) {
  int64_t run_ms = kDefaultRunMs;
  const char* interfaces = nullptr;
  const char* host = kDefaultHost;
  const char* port = kDefaultPort;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' || a[1] == '\0' || a[2] != '\0') return usage();
    char opt = a[1];
    if (opt == 'j') {
      json = true;
      continue;
    }
    if (opt == 'v') {
      discover_verbose_enabled = true;
      continue;
    }
    if (opt != 'd' && opt != 'i' && opt != 't' && opt != 'p') return usage();
    if (i + 1 >= argc) return usage();  // an option without its value
    const char* value = argv[++i];
    if (opt == 'd') run_ms = parse_run_ms(value);
    if (opt == 'i') interfaces = value;
    if (opt == 't') host = value;
    if (opt == 'p') port = value;
  }
  std::unique_ptr<output_formatter> formatter =
      json ? output_formatter_new_json() : output_formatter_new_table();

  std::vector<std::string> names;
  if (interfaces) {
    names = splitString(interfaces, ",");
    if (names.size() > kMaxInterfaces) names.resize(kMaxInterfaces);
  } else {
    SysStatOs os("");
    if (os.netInterfaceListGet(names) != 0) return kExitNoInterfaces;
  }
  if (discover_verbose_enabled) {
    discover_verbose("main",
                     "Interfaces (%d) to run discovery on: ", static_cast<int>(names.size()));
    for (const std::string& n : names) fprintf(stderr, "%s ", n.c_str());
    fprintf(stderr, "\n");
  }
  return run_discovery(run_ms, names, host, port, *formatter);
}
