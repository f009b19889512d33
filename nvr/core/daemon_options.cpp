// Reading and checking the daemon's command line. The option table is the
// single description of every option: its name, usage form and text, and
// where its value goes; reading, the usage text and the tests use it alike.
#include "nvr/core/daemon_options.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "nvr/runtime/common.h"

#ifndef QRVN_VERSION
#define QRVN_VERSION "0.0.0"
#endif

namespace {

struct OptionRow {
  const char* name;
  const char* form;
  const char* text;
  int DaemonOptions::*intValue;          // set for integer options
  std::string DaemonOptions::*textValue;  // set for text options
  bool DaemonOptions::*given;             // set when giving it is recorded
};

// In the order a command-line word is compared with them, which is also the
// order of the usage text.
const OptionRow kOptions[] = {
    {"-portJava", "<i>", "(mandatory) Java frontend RPC port", &DaemonOptions::portJava, nullptr,
     &DaemonOptions::portJavaGiven},
    {"-evoControl", "<0|1|2>", "[2] - Manage Evo, 1 - Attach, 0 - Fake calls", &DaemonOptions::evoControl,
     nullptr, nullptr},
    {"-evoKeepAlive", "<0|1>", "[0] - W/o keepalive checks, 1 - W/ keepalive checks",
     &DaemonOptions::evoKeepAlive, nullptr, nullptr},
    {"-evoLiveHlsRoot", "<s>", "[liveHls] - Webserver accessible place for HLS", nullptr,
     &DaemonOptions::evoLiveHlsRoot, nullptr},
    {"-evoWnd", "<0|1>", "[1] - Show Evo console, 0 - hide Evo console", &DaemonOptions::evoWnd, nullptr,
     nullptr},
    {"-evoConfigDir", "<s>", "[./evostream] - dir with Evo config files", nullptr, &DaemonOptions::evoConfigDir,
     nullptr},
    {"-evoLogDir", "<s>", "[.] - dir to put Evo logs", nullptr, &DaemonOptions::evoLogDir, nullptr},
    {"-maxManagedCams", "<i>", "[0] - Unrestricted, or any positive integer", &DaemonOptions::maxManagedCams,
     nullptr, nullptr},
    {"-pingsTimeoutMs", "<i>", "[0] - No timeout, or any positive number of Ms", &DaemonOptions::pingsTimeoutMs,
     nullptr, nullptr},
    {"-logFile", "<s>", "[not set] or filepath - stores log to file", nullptr, &DaemonOptions::logFile,
     &DaemonOptions::logFileGiven},
    {"-logTerm", "<0|1>", "[1] Prints log to console, 0 - off", &DaemonOptions::logTerm, nullptr, nullptr},
    {"-logColor", "<0|1>", "[1] Colored console log, 0 - off", &DaemonOptions::logColor, nullptr, nullptr},
    {"-logStrip", "<0|1>", "[0] Strip sensitive data, 1 - on", &DaemonOptions::logStrip, nullptr, nullptr},
    {"-logLimMb", "<i>", "[0] Unrestricted, or any positive integer", &DaemonOptions::logLimMb, nullptr, nullptr},
    {"-logRolling", "<0|1>", "[1] Rolling log appender on, 0 - off", &DaemonOptions::logRolling, nullptr,
     nullptr},
    {"-dscvrNvrMode", "<0|1|2>", "[0] - Unconfigured, 1 - Master, 2 - Slave", &DaemonOptions::dscvrNvrMode,
     nullptr, nullptr},
    {"-dscvrTag", "<s>", "[Veyra default] A name of Veyra setup", nullptr, &DaemonOptions::dscvrTag, nullptr},
    {"-dscvrWebProto", "<0|1>", "[1] - HTTPS, 0 - HTTP", &DaemonOptions::dscvrWebProto, nullptr, nullptr},
    {"-dscvrWebPort", "<i>", "[7443] Default Veyra HTTP(S) port", &DaemonOptions::dscvrWebPort, nullptr, nullptr},
    {"-dscvrEssid", "<s>", "[00000000-0000-0000-0000-000000000000]", nullptr, &DaemonOptions::dscvrEssid,
     nullptr},
    {"-dscvrEnabled", "<0|1>", "[1] - Enabled, 0 - Disabled", &DaemonOptions::dscvrEnabled, nullptr, nullptr},
    {"-verboseRpc", "<0|1>", "[1] Verbose RPC output", &DaemonOptions::verboseRpc, nullptr, nullptr},
    {"-verboseEvo", "<0|1>", "[0] Verbose Evo output", &DaemonOptions::verboseEvo, nullptr, nullptr},
};

// strtol's reading (blanks and a sign accepted, stops at the first non-digit,
// no digits reads 0), then the low 32 bits, as the callers have always seen it.
int readInt(const char* text) {
  long value = strtol(text, nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

// "One of" checks compare the value read as unsigned, so negatives fail.
bool atMost(int value, unsigned limit) { return static_cast<unsigned>(value) <= limit; }

}  // namespace

std::string daemonBanner() {
#if defined(__clang__)
  const char* compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  const char* compiler = "gcc " __VERSION__;
#else
  const char* compiler = "unknown compiler";
#endif
  return std::string("qrvn.nvr v") + QRVN_VERSION + " (" + compiler + ")";
}

std::string daemonUsage() {
  std::string usage = "Usage:  qrvn.nvr  options\n";
  for (const OptionRow& row : kOptions) {
    char line[160];
    std::string head = std::string(row.name) + " " + row.form;
    snprintf(line, sizeof line, "  %-22s%s\n", head.c_str(), row.text);
    usage += line;
  }
  return usage;
}

int parseDaemonOptions(int argc, const char* const* argv, DaemonOptions& options) {
  options = DaemonOptions();
  // Pairs while the option word is not the last word: a lone last word has
  // no value and is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const OptionRow* row = std::find_if(std::begin(kOptions), std::end(kOptions),
                                        [&](const OptionRow& r) { return std::string(argv[i]) == r.name; });
    if (row == std::end(kOptions)) {
      LOG_FATAL("Unrecognized option: " << argv[i]);
      return -1;
    }
    if (row->intValue) options.*(row->intValue) = readInt(argv[i + 1]);
    if (row->textValue) options.*(row->textValue) = argv[i + 1];
    if (row->given) options.*(row->given) = true;
  }
  if (!options.portJavaGiven) {
    LOG_FATAL("portJava must be set");
    return -1;
  }
  return 0;
}

int checkDaemonOptions(const DaemonOptions& o) {
  struct Check {
    bool ok;
    const char* message;
  };
  const Check checks[] = {
      {atMost(o.evoControl, 2), "evoControl must be one of 0|1|2"},
      {atMost(o.evoKeepAlive, 1), "evoKeepAlive must be one of 0|1"},
      {atMost(o.evoWnd, 1), "evoWnd must be one of 0|1"},
      {atMost(o.maxManagedCams, 100), "maxManagedCams must be in [0,100]"},
      {o.pingsTimeoutMs >= 0, "pingsTimeoutMs must be 0 or greater"},
      {atMost(o.dscvrNvrMode, 2), "nvrMode must be one of 0|1|2"},
      {atMost(o.dscvrWebProto, 1), "dscvrWebProto must be one of 0|1"},
      {o.dscvrWebPort >= 1 && o.dscvrWebPort <= 65535, "dscvrWebPort must be a valid port number"},
      {atMost(o.dscvrEnabled, 1), "dscvrEnabled must be one of 0|1"},
      {atMost(o.logTerm, 1), "logTerm must be one of 0|1"},
      {atMost(o.logColor, 1), "logColor must be one of 0|1"},
      {atMost(o.logStrip, 1), "logStrip must be one of 0|1"},
      {o.logLimMb >= 0, "logLimMb must be 0 or positive"},
      {atMost(o.logRolling, 1), "logRolling must be one of 0|1"},
      {atMost(o.verboseRpc, 1), "verboseRpc must be one of 0|1"},
      {atMost(o.verboseEvo, 1), "verboseEvo must be one of 0|1"},
  };
  for (const Check& check : checks) {
    if (!check.ok) {
      LOG_FATAL(check.message);
      return -1;
    }
  }
  return 0;
}

void stripQuotes(std::string& text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '"' || c == '`'; }), text.end());
}

std::string crashReportDir(const DaemonOptions& options) {
  std::string folder = ".";
  if (options.logFileGiven) {
    size_t cut = options.logFile.find_last_of("/\\");
    if (cut != std::string::npos) folder = options.logFile.substr(0, cut + 1);
  }
  return folder + "/crashreports";
}
