// Logger, terminate flag, time and text helpers.
//
// Lock order: console mutex, then tee mutex; both are the innermost locks of
// the system and are held until a whole line (prefix, text, reset and the file
// write) is out, so lines never interleave on the console or in a tee file.
#include "nvr/runtime/common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iomanip>
#include <map>

#include "nvr/runtime/common_pthread.h"

bool logToConsole = true;
bool logColours = false;
bool teeEnabled = false;
std::string teePrefix;
int teeLimitMb = 0;
bool teeRolling = true;

struct timespec processStartStamp;
const char* const kFatalSuffix = " ALL THREADS SIGNALED TO TERMINATE";

namespace {

const char* const kColourReset = "\x1b[0m";
const mode_t kTeeFileMode = 0640;

std::atomic<bool> terminateSignaled(false);

// Process-wide logger state. Created before main by initCommonGlobals and
// deliberately never destroyed, so a static destructor of another unit that
// logs at exit still finds it; every line is flushed, so nothing is lost.
struct LoggerState {
  AutoMutex consoleMutex;
  AutoMutex teeMutex;
  std::string currentTeeName;   // Guarded by teeMutex
  std::string previousTeeName;  // Guarded by teeMutex
  std::string oldestTeeName;    // Guarded by teeMutex
  int teeFd = -1;               // Guarded by teeMutex
  int32_t teeCounter = 0;       // Guarded by teeMutex
  uint64_t teeBytes = 0;        // Guarded by teeMutex
  std::map<int, std::string> colours;  // Guarded by consoleMutex
  bool coloursReady = false;           // Guarded by consoleMutex
};

// The open tee file for logWriteSignalSafe, which may take no lock: a copy
// of teeFd, changed with it under teeMutex; -1 while none is open.
std::atomic<int> teeFdForSignals(-1);

LoggerState& loggerState() {
  static LoggerState* state = new LoggerState;
  return *state;
}

// Static initialisation of the unit: the start stamp and the logger state
// exist before main runs.
struct CommonGlobalsInit {
  CommonGlobalsInit() {
    monotonicNow(processStartStamp);
    loggerState();
  }
} initCommonGlobals;

// Set while a thread is inside logWrite: a failure of the logger's own mutex
// is reported through logWrite again, which must not lock that mutex anew.
thread_local int logDepth = 0;

void initLogColors(LoggerState& s) {
  s.colours[0] = "\x1b[1m\x1b[37m";
  s.colours[1] = "\x1b[1m\x1b[31m";
  s.colours[2] = "\x1b[1m\x1b[32m";
  s.colours[3] = "\x1b[1m\x1b[36m";
  s.colours[4] = "\x1b[1m\x1b[33m";
}

void consoleOut(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write failures are not reported; logging goes on
    done += static_cast<size_t>(n);
  }
}

std::string errorLine(const std::string& message, bool isWarning, const char* sourcePath,
                      int lineNumber) {
  std::ostringstream os;
  os << "##" << (isWarning ? "W " : "E ") << localTimeString() << ' '
     << uptimeString(processStartStamp) << " in " << sourcePath << ':' << lineNumber << ' '
     << message << '\n';
  return os.str();
}

// Rolls the tee file when it has passed the limit and opens the next one when
// none is open. false when the open failed. REQUIRES: teeMutex held.
bool prepareTeeFile(LoggerState& s) {
  if (s.teeFd >= 0 && teeLimitMb > 0 &&
      s.teeBytes > static_cast<uint64_t>(teeLimitMb) * 1048576ull) {
    teeFdForSignals.store(-1);
    ::close(s.teeFd);
    s.teeFd = -1;
    s.teeBytes = 0;
    s.oldestTeeName = s.previousTeeName;
    s.previousTeeName = s.currentTeeName;
    if (teeRolling && !s.oldestTeeName.empty()) ::unlink(s.oldestTeeName.c_str());
  }
  if (s.teeFd >= 0) return true;
  std::ostringstream name;
  name << teePrefix << '_' << std::setw(4) << std::setfill('0') << s.teeCounter << ".log";
  ++s.teeCounter;
  s.currentTeeName = name.str();
  // The log directory may be shared: a link planted under the next name must
  // not redirect the log, and the lines (hosts, commands, failures) are for
  // the daemon's user and group only. A file left by an older run keeps its
  // inode but gets the same mode.
  s.teeFd = ::open(s.currentTeeName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kTeeFileMode);
  if (s.teeFd >= 0) fchmod(s.teeFd, kTeeFileMode);
  teeFdForSignals.store(s.teeFd);
  return s.teeFd >= 0;
}

}  // namespace

void logWrite(const std::string& line, int level) {
  LoggerState& s = loggerState();
  if (logDepth > 0) {
    // Reached from a failure of the logger's own mutex: write unlocked.
    if (logToConsole) {
      consoleOut(line);
      fflush(stdout);
    }
    return;
  }
  ++logDepth;
  bool consoleLocked = false;
  bool teeLocked = false;
  bool teeFailed = false;
  if (logToConsole) {
    consoleLocked = s.consoleMutex.lock() == 0;
    if (logColours) {
      if (!s.coloursReady) {
        initLogColors(s);
        s.coloursReady = true;
      }
      auto it = s.colours.find(level);
      if (it != s.colours.end()) consoleOut(it->second);
    }
    consoleOut(line);
  }
  if (teeEnabled) {
    teeLocked = s.teeMutex.lock() == 0;
    if (prepareTeeFile(s)) {
      s.teeBytes += line.size();
      writeAll(s.teeFd, line);
    } else {
      teeFailed = true;
    }
  }
  if (teeFailed) {
    // Reported on the console only: the tee part is what failed, and both
    // mutexes are already held by this thread.
    if (logToConsole) {
      std::string report = errorLine(std::string("Failed to open tee file for logging") +
                                         kFatalSuffix,
                                     false, QRVN_UNIT, __LINE__);
      if (logColours) consoleOut(s.colours[1]);
      consoleOut(report);
      if (logColours) consoleOut(kColourReset);
    }
    signalTerminate();
  }
  if (logToConsole) {
    if (logColours) consoleOut(kColourReset);
    fflush(stdout);
  }
  if (teeLocked) s.teeMutex.unlock();
  if (consoleLocked) s.consoleMutex.unlock();
  --logDepth;
}

void logWriteSignalSafe(const char* const* parts, int count) {
  char line[1024];
  size_t size = 0;
  for (int i = 0; i < count; ++i) {
    for (const char* c = parts[i]; *c != '\0' && size < sizeof line; ++c) line[size++] = *c;
  }
  const int fds[2] = {logToConsole ? STDOUT_FILENO : -1, teeEnabled ? teeFdForSignals.load() : -1};
  for (int fd : fds) {
    size_t done = 0;
    while (fd >= 0 && done < size) {
      ssize_t n = ::write(fd, line + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
}

void logError(const std::string& message, bool isWarning, const char* sourcePath,
              int lineNumber) {
  logWrite(errorLine(message, isWarning, sourcePath, lineNumber),
           isWarning ? kLogWarning : kLogError);
}

void signalTerminate() { terminateSignaled.store(true); }

bool isTerminateSignaled() { return terminateSignaled.load(); }

// ---- Time helpers ----

int monotonicNow(struct timespec& ts) { return clock_gettime(CLOCK_MONOTONIC, &ts); }

double elapsedMs(const struct timespec& start, const struct timespec& end) {
  return static_cast<double>(end.tv_sec - start.tv_sec) * 1000.0 +
         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1000000.0;
}

uint64_t elapsedMsSince(const struct timespec& start) {
  struct timespec now;
  monotonicNow(now);
  double ms = elapsedMs(start, now);
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void sleepMs(int ms) {
  if (ms <= 0) return;
  // nanosleep resumes after signals, so the whole interval is slept.
  struct timespec req = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  struct timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

struct timeval msToTimeval(uint32_t ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

std::string localTimeString() {
  time_t now = time(nullptr);
  struct tm tmLocal;
  localtime_r(&now, &tmLocal);
  char buf[80];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %X", &tmLocal);
  return std::string(buf, n);
}

std::string uptimeStringMs(uint64_t d) {
  uint64_t days = d / 86400000ull;
  uint64_t hours = d / 3600000ull - days * 24;
  uint64_t minutes = (d / 60000ull) % 60;
  uint64_t seconds = d / 1000 - (d / 60000ull) * 60;
  uint64_t millis = d - (d / 1000) * 1000;
  char buf[64];
  snprintf(buf, sizeof(buf), "%03llu:%02llu:%02llu:%02llu:%03llu",
           static_cast<unsigned long long>(days), static_cast<unsigned long long>(hours),
           static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(seconds),
           static_cast<unsigned long long>(millis));
  return buf;
}

std::string uptimeString(const struct timespec& start) {
  return uptimeStringMs(elapsedMsSince(start));
}

Deadline::Deadline(int budgetMs) {
  monotonicNow(start_);
  if (budgetMs < 0) budgetMs = 0;
  end_.tv_sec = start_.tv_sec + budgetMs / 1000;
  end_.tv_nsec = start_.tv_nsec + static_cast<long>(budgetMs % 1000) * 1000000L;
  if (end_.tv_nsec >= 1000000000L) {
    end_.tv_sec += 1;
    end_.tv_nsec -= 1000000000L;
  }
}

int Deadline::remainingMs() const {
  struct timespec now;
  monotonicNow(now);
  double left = elapsedMs(now, end_);
  if (left <= 0) return 0;
  int whole = static_cast<int>(left);
  return whole < left ? whole + 1 : whole;
}

// ---- Text helpers ----

char* tokenize(char* text, const char* delimiters, char** state) {
  char* p = text ? text : *state;
  if (p == nullptr) return nullptr;
  p += strspn(p, delimiters);
  if (*p == '\0') return nullptr;
  char* token = p;
  p += strcspn(p, delimiters);
  if (*p != '\0') {
    *p = '\0';
    *state = p + 1;
  } else {
    *state = p;
  }
  return token;
}

std::vector<std::string> splitString(const std::string& text, const char* delimiters) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  std::vector<std::string> tokens;
  char* state = nullptr;
  for (char* t = tokenize(buffer.data(), delimiters, &state); t != nullptr;
       t = tokenize(nullptr, delimiters, &state)) {
    tokens.emplace_back(t);
  }
  return tokens;
}

std::string cutLogText(const std::string& shown, size_t fullLength) {
  if (shown.size() <= kLogTextLimit) return shown;
  size_t cut = kLogTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
  return shown.substr(0, cut) + " ... (" + std::to_string(fullLength) + " bytes in all)";
}

std::string logText(const std::string& text) { return cutLogText(text, text.size()); }
