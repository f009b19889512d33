// The daemon's command line: pairs of an option name and its value, read
// into one record that lives in main's frame for the whole run.
//
// Everything the daemon is told comes from here: no environment variable and
// no configuration file is read. Messages about a bad command line are written
// in the fatal form before the log settings are applied, so they always reach
// the console without colour.
#ifndef QRVN_NVR_CORE_DAEMON_OPTIONS_H
#define QRVN_NVR_CORE_DAEMON_OPTIONS_H

#include <string>

struct DaemonOptions {
  int portJava = 0;  // controller's RPC port; must be given
  bool portJavaGiven = false;
  int evoControl = 2;  // 2 manage, 1 attach, 0 fake calls
  int evoKeepAlive = 0;
  std::string evoLiveHlsRoot = "liveHls";
  int evoWnd = 1;
  std::string evoConfigDir = "./evostream";
  std::string evoLogDir = ".";
  int maxManagedCams = 0;  // 0 = no limit
  int pingsTimeoutMs = 0;  // 0 = no ping watchdog
  std::string logFile;     // tee file prefix
  bool logFileGiven = false;
  int logTerm = 1;
  int logColor = 1;
  int logStrip = 0;
  int logLimMb = 0;
  int logRolling = 1;
  int dscvrNvrMode = 0;  // 0 unconfigured, 1 master, 2 slave
  std::string dscvrTag = "Veyra default";
  int dscvrWebProto = 1;  // 1 HTTPS, 0 HTTP
  int dscvrWebPort = 7443;
  std::string dscvrEssid = "00000000-0000-0000-0000-000000000000";
  int dscvrEnabled = 1;
  int verboseRpc = 1;
  int verboseEvo = 0;
};

// "qrvn.nvr v<version> (<compiler>)", the first line of every start.
std::string daemonBanner();
// The usage text, one line per option, ending with a line end.
std::string daemonUsage();

// Reads the pairs of argv[1..argc-1] into options (defaults first). An
// unknown option word or a missing -portJava logs its fatal message and
// returns -1; otherwise 0. Integers are read base 10 and cut to 32 bits.
int parseDaemonOptions(int argc, const char* const* argv, DaemonOptions& options);
// Checks the values in a fixed order; the first failure logs its fatal
// message and returns -1.
int checkDaemonOptions(const DaemonOptions& options);

// Removes every double quote and grave accent from text, in place.
void stripQuotes(std::string& text);
// The crash-report directory: -logFile's folder (up to its last '/' or '\')
// or ".", followed by "/crashreports".
std::string crashReportDir(const DaemonOptions& options);

#endif  // QRVN_NVR_CORE_DAEMON_OPTIONS_H
