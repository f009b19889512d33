// The logger, the process-wide terminate flag, and the time and text helpers
// shared by the daemon and its tools.
//
// The logger has no object: its state is created by static initialisation
// before main() and released at exit. Every line goes to standard output and,
// when configured, to numbered size-limited tee files. A thread that meets a
// condition the daemon cannot survive logs an error ending in kFatalSuffix and
// calls signalTerminate(); the loop thread's watchdog then stops the daemon in
// order. Nothing here throws.
#ifndef QRVN_NVR_COMMON_H
#define QRVN_NVR_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <sstream>
#include <string>
#include <vector>

#ifndef QRVN_UNIT
#define QRVN_UNIT __FILE__
#endif

// ---- Logger settings ----
// Assigned once by the daemon's start-up before any other thread starts and
// only read afterwards. The tools leave them at their initial values.
extern bool logToConsole;   // initial true
extern bool logColours;     // initial false
extern bool teeEnabled;     // initial false
extern std::string teePrefix;  // initial empty; files are <prefix>_NNNN.log, mode 0640, never a link
extern int teeLimitMb;      // initial 0 = no limit; MiB per tee file
extern bool teeRolling;     // initial true: keep only the newest two files

// Origin of every uptime the system reports (monotonic clock, taken by static
// initialisation).
extern struct timespec processStartStamp;

// Text appended to every fatal message; each such message is followed by
// signalTerminate().
extern const char* const kFatalSuffix;  // " ALL THREADS SIGNALED TO TERMINATE"

// Colour levels of logWrite.
enum LogLevel {
  kLogInfo = 0,    // bold white
  kLogError = 1,   // bold red
  kLogRpc = 2,     // bold green
  kLogCall = 3,    // bold cyan
  kLogWarning = 4  // bold yellow
};

// Writes a finished line (the caller ends it with a line feed) to the console
// and the tee file, each when enabled. Thread-safe; lines never interleave.
void logWrite(const std::string& line, int level);

// Writes the concatenation of count texts (the caller ends it with a line
// feed; at most 1024 bytes are kept) to the console and the open tee file,
// each when enabled, without taking any lock or allocating: async-signal-
// safe, for a thread that crashed, perhaps while holding the logger's locks.
// The line may interleave with one that another thread writes meanwhile.
void logWriteSignalSafe(const char* const* parts, int count);

// Builds "##E <local time> <uptime> in <sourcePath>:<line> <message>\n" (or
// "##W ..." for a warning) and writes it at level 1 (error) or 4 (warning).
// Does not set the terminate flag.
void logError(const std::string& message, bool isWarning, const char* sourcePath, int lineNumber);

// Sets the process-wide terminate flag; any thread, any number of times.
void signalTerminate();
// Reads the terminate flag; it is never cleared.
bool isTerminateSignaled();

// Logging macros: the argument is a stream expression, e.g.
//   LOG_ERROR("sshExec failed, uuid=" << uuid);
// LOG_FATAL appends kFatalSuffix and calls signalTerminate().
#define QRVN_LOG_BUILD_(var, expr) \
  std::ostringstream var;          \
  var << expr
#define LOG_INFO(expr)                         \
  do {                                         \
    QRVN_LOG_BUILD_(qrvnLogOs_, expr) << '\n'; \
    logWrite(qrvnLogOs_.str(), kLogInfo);      \
  } while (0)
#define LOG_LEVEL(level, expr)                 \
  do {                                         \
    QRVN_LOG_BUILD_(qrvnLogOs_, expr) << '\n'; \
    logWrite(qrvnLogOs_.str(), (level));       \
  } while (0)
#define LOG_ERROR(expr)                                            \
  do {                                                             \
    QRVN_LOG_BUILD_(qrvnLogOs_, expr);                             \
    logError(qrvnLogOs_.str(), false, QRVN_UNIT, __LINE__);        \
  } while (0)
#define LOG_WARN(expr)                                             \
  do {                                                             \
    QRVN_LOG_BUILD_(qrvnLogOs_, expr);                             \
    logError(qrvnLogOs_.str(), true, QRVN_UNIT, __LINE__);         \
  } while (0)
#define LOG_FATAL(expr)                                            \
  do {                                                             \
    QRVN_LOG_BUILD_(qrvnLogOs_, expr) << kFatalSuffix;             \
    logError(qrvnLogOs_.str(), false, QRVN_UNIT, __LINE__);        \
    signalTerminate();                                             \
  } while (0)

// ---- Time helpers ----
// Every interval and time-out is measured on CLOCK_MONOTONIC; the wall clock
// only serves texts that leave the process.

// Reads CLOCK_MONOTONIC into ts; 0, or -1 when the clock call fails.
int monotonicNow(struct timespec& ts);
// (end - start) in milliseconds, fractions kept; negative when end < start.
double elapsedMs(const struct timespec& start, const struct timespec& end);
// Milliseconds since start, truncated toward zero.
uint64_t elapsedMsSince(const struct timespec& start);
// Suspends the calling thread for ms milliseconds.
void sleepMs(int ms);
// ms as a timeval for libevent time-outs.
struct timeval msToTimeval(uint32_t ms);
// Local wall-clock time of now as "%Y-%m-%d %X" (C locale).
std::string localTimeString();
// Time since start as "DDD:HH:MM:SS:mmm" (the day field grows past 3 digits).
std::string uptimeString(const struct timespec& start);
// The same text for a number of whole milliseconds.
std::string uptimeStringMs(uint64_t ms);

// A single deadline on the monotonic clock for an operation's whole budget:
// waits ask remainingMs() instead of subtracting truncated elapsed times.
class Deadline {
 public:
  explicit Deadline(int budgetMs);
  // Milliseconds left, rounded up, 0 once the deadline has passed.
  int remainingMs() const;
  bool expired() const { return remainingMs() == 0; }
  const struct timespec& start() const { return start_; }

 private:
  struct timespec start_;
  struct timespec end_;
};

// ---- Text helpers ----

// Reentrant tokeniser with strtok_r's contract: skips leading delimiters,
// NUL-terminates the token in place, keeps the resume position in *state;
// null at the end (state unchanged). text null continues from *state.
char* tokenize(char* text, const char* delimiters, char** state);
// The non-empty tokens of text between runs of delimiter characters.
std::vector<std::string> splitString(const std::string& text, const char* delimiters);

// The most bytes of an outside text (a request, a camera's answer) that one
// log line quotes: a peer that sends megabytes must not make the log, and
// the time spent writing it, grow with them.
const size_t kLogTextLimit = 8192;
// shown as it is when it has at most kLogTextLimit bytes; otherwise cut
// there (never inside a UTF-8 sequence) and followed by
// " ... (<fullLength> bytes in all)". fullLength is the length of the text
// shown stands for (a masked copy may differ from it).
std::string cutLogText(const std::string& shown, size_t fullLength);
// text as a log line quotes it: cutLogText(text, text.size()).
std::string logText(const std::string& text);

#endif  // QRVN_NVR_COMMON_H
