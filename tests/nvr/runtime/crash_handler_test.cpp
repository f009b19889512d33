// Crash handler: each crash signal in a forked child leaves exactly one
// minidump of mode 0600, the callback sees the finished file, the child dies
// by the same signal, and lldb reads the dump back to the crashing function.
#include "nvr/runtime/crash_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "nvr/runtime/common_pthread.h"
#include "tests/support/test_support.h"

namespace {

using qrvntest::listDir;
using qrvntest::readFile;
using qrvntest::runInChild;

// What the test's callback saw, written by it into a file of its own.
struct CallbackRecord {
  int called;
  int succeeded;
  long long sizeAtCallback;
  char path[PATH_MAX];
};

// Async-signal-safe, like every minidump callback must be.
bool recordCallback(const MinidumpDescriptor& descriptor, void* context, bool succeeded) {
  CallbackRecord record;
  memset(&record, 0, sizeof(record));
  record.called = 1;
  record.succeeded = succeeded ? 1 : 0;
  struct stat st;
  record.sizeAtCallback = stat(descriptor.path(), &st) == 0 ? st.st_size : -1;
  memcpy(record.path, descriptor.path(), strnlen(descriptor.path(), sizeof(record.path) - 1));
  int fd = open(static_cast<const char*>(context), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    ssize_t n = write(fd, &record, sizeof(record));
    (void)n;
    close(fd);
  }
  return succeeded;
}

// The crashes themselves, kept out of line and out of the sanitizers' reach
// so each raises exactly its signal in a frame of its own.
#define CRASH_FUNCTION __attribute__((noinline, no_sanitize("address", "undefined")))
int* volatile gNowhere = nullptr;
int volatile gZero = 0;
int volatile gSeven = 7;

CRASH_FUNCTION void crashWithSegv(const std::string&) { *gNowhere = 1; }
CRASH_FUNCTION void crashWithAbort(const std::string&) { abort(); }
CRASH_FUNCTION void crashWithFpe(const std::string&) {
  volatile int result = gSeven / gZero;
  (void)result;
}
CRASH_FUNCTION void crashWithIll(const std::string&) { __builtin_trap(); }
CRASH_FUNCTION void crashWithBus(const std::string& scratchDir) {
  // A page beyond the end of a mapped file.
  int fd = open((scratchDir + "/empty").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  volatile char* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  volatile char c = p[0];
  (void)c;
}
CRASH_FUNCTION void crashWithTrap(const std::string&) { __asm__ volatile("int3"); }
// Recurses until the stack is gone; the handler must then run on its own stack.
CRASH_FUNCTION void crashWithOverflow(const std::string& s) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(gSeven);
  if (gSeven != 0) crashWithOverflow(s);
  frame[1] = frame[0];
}

struct CrashCase {
  const char* name;
  int signo;
  void (*crash)(const std::string&);
  const char* function;
  const char* lldbSignal;
  bool inThread;
};

std::ostream& operator<<(std::ostream& os, const CrashCase& c) { return os << c.name; }

const CrashCase kCrashCases[] = {
    {"Segv", SIGSEGV, crashWithSegv, "crashWithSegv", "SIGSEGV", false},
    {"Abort", SIGABRT, crashWithAbort, "crashWithAbort", "SIGABRT", false},
    {"Fpe", SIGFPE, crashWithFpe, "crashWithFpe", "SIGFPE", false},
    {"Ill", SIGILL, crashWithIll, "crashWithIll", "SIGILL", false},
    {"Bus", SIGBUS, crashWithBus, "crashWithBus", "SIGBUS", false},
    {"Trap", SIGTRAP, crashWithTrap, "crashWithTrap", "SIGTRAP", false},
    {"SegvInWorkerThread", SIGSEGV, crashWithSegv, "crashWithSegv", "SIGSEGV", true},
    {"StackOverflow", SIGSEGV, crashWithOverflow, "crashWithOverflow", "SIGSEGV", false},
    {"StackOverflowInWorkerThread", SIGSEGV, crashWithOverflow, "crashWithOverflow", "SIGSEGV", true},
};

uint32_t le32(const std::string& s, size_t at) {
  if (at + 4 > s.size()) return 0;
  uint32_t v;
  memcpy(&v, s.data() + at, 4);
  return v;
}

// Stream type -> {size, rva} from the dump's directory.
std::map<uint32_t, std::pair<uint32_t, uint32_t>> streamsOf(const std::string& dump) {
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> streams;
  uint32_t count = le32(dump, 8);
  uint32_t dir = le32(dump, 12);
  for (uint32_t i = 0; i < count && dir + 12 * (i + 1) <= dump.size(); ++i)
    streams[le32(dump, dir + 12 * i)] = {le32(dump, dir + 12 * i + 4), le32(dump, dir + 12 * i + 8)};
  return streams;
}

std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// Crashes on a thread of the system's own kind (an AutoThread), which must
// have a signal stack of its own for an overflow to be reported.
class CrashingThread : public IThreadRoutine {
 public:
  CrashingThread(const CrashCase& c, const std::string& scratchDir) : case_(c), scratchDir_(scratchDir) {}
  int run() override {
    case_.crash(scratchDir_);
    return -1;
  }

 private:
  const CrashCase& case_;
  const std::string& scratchDir_;
};

// Installs the handler in a forked child and crashes it; returns the wait status.
int crashInChild(const std::string& dumpDir, const std::string& recordPath,
                 const std::string& scratchDir, const CrashCase& c) {
  return runInChild(
      [&] {
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);  // the dump is what is under test
        MinidumpDescriptor descriptor(dumpDir);
        CrashHandler handler(descriptor, recordCallback, const_cast<char*>(recordPath.c_str()));
        if (!handler.isInitialized()) return 3;
        if (c.inThread) {
          CrashingThread routine(c, scratchDir);
          AutoThread worker(routine);
        } else {
          c.crash(scratchDir);
        }
        return 4;  // not reached
      },
      "/dev/null", 120000);
}

class CrashSignal : public ::testing::TestWithParam<CrashCase> {
 protected:
  qrvntest::TempDir dumps_;
  qrvntest::TempDir scratch_;
};

TEST_P(CrashSignal, WritesOneDumpThenDiesBySameSignal) {
  const CrashCase& c = GetParam();
  const std::string record = scratch_.file("record");
  umask(0);  // the dump's mode must not depend on the umask
  int status = crashInChild(dumps_.path(), record, scratch_.path(), c);
  umask(022);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(c.signo, WTERMSIG(status));

  std::vector<std::string> files = listDir(dumps_.path());
  ASSERT_EQ(1u, files.size());
  const std::string dumpPath = dumps_.file(files[0]);
  struct stat st;
  ASSERT_EQ(0, lstat(dumpPath.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777) << std::oct << st.st_mode;

  std::string raw = readFile(record);
  ASSERT_EQ(sizeof(CallbackRecord), raw.size()) << "callback did not run";
  CallbackRecord rec;
  memcpy(&rec, raw.data(), sizeof(rec));
  EXPECT_EQ(1, rec.succeeded);
  EXPECT_EQ(dumpPath, rec.path);
  EXPECT_EQ(static_cast<long long>(st.st_size), rec.sizeAtCallback);  // complete before the callback

  const std::string dump = readFile(dumpPath);
  ASSERT_EQ("MDMP", dump.substr(0, 4));
  auto streams = streamsOf(dump);
  for (uint32_t type : {3u, 4u, 5u, 6u, 7u}) EXPECT_EQ(1u, streams.count(type)) << "stream " << type;
  EXPECT_EQ(static_cast<uint32_t>(c.signo), le32(dump, streams[6].second + 8));  // exception code
  EXPECT_EQ(1u, le32(dump, streams[3].second));                                 // one thread
  EXPECT_EQ(9u, le32(dump, streams[7].second) & 0xffff);                         // x86-64
  EXPECT_NE(std::string::npos, dump.find(utf16(qrvntest::selfDir() + "/crash_handler_test")));

  std::string bt = qrvntest::commandOutput("timeout -k 5 120 lldb-14 -c '" + dumpPath + "' --batch -o bt 2>&1");
  EXPECT_NE(std::string::npos, bt.find(c.function)) << bt;
  EXPECT_NE(std::string::npos, bt.find(std::string("stop reason = signal ") + c.lldbSignal)) << bt;
}

INSTANTIATE_TEST_SUITE_P(AllSignals, CrashSignal, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(CrashHandler, MissingDirectoryStillCallsBackAndDies) {
  qrvntest::TempDir scratch;
  const std::string dir = scratch.file("not/there");
  const std::string record = scratch.file("record");
  int status = crashInChild(dir, record, scratch.path(), kCrashCases[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  std::string raw = readFile(record);
  ASSERT_EQ(sizeof(CallbackRecord), raw.size());
  CallbackRecord rec;
  memcpy(&rec, raw.data(), sizeof(rec));
  EXPECT_EQ(0, rec.succeeded);
  EXPECT_EQ(0, std::string(rec.path).rfind(dir + "/", 0)) << rec.path;
}

TEST(CrashHandler, TwoThreadsCrashingTogetherLeaveOneDump) {
  qrvntest::TempDir dumps;
  qrvntest::TempDir scratch;
  const std::string record = scratch.file("record");
  int status = runInChild(
      [&] {
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        MinidumpDescriptor descriptor(dumps.path());
        CrashHandler handler(descriptor, recordCallback, const_cast<char*>(record.c_str()));
        std::atomic<int> ready(0);
        auto crasher = [&] {
          ++ready;
          while (ready.load() < 2) {
          }
          crashWithSegv("");
        };
        std::thread a(crasher);
        std::thread b(crasher);
        a.join();
        b.join();
        return 4;
      },
      "/dev/null", 120000);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  EXPECT_EQ(1u, listDir(dumps.path()).size());
  EXPECT_EQ(sizeof(CallbackRecord), readFile(record).size());
}

TEST(CrashHandler, OneAtATimeAndRestoresPreviousHandlers) {
  int status = runInChild(
      [] {
        struct sigaction before;
        sigaction(SIGSEGV, nullptr, &before);
        {
          MinidumpDescriptor descriptor("/tmp");
          CrashHandler first(descriptor, nullptr, nullptr);
          if (!first.isInitialized()) return 1;
          CrashHandler second(descriptor, nullptr, nullptr);
          if (second.isInitialized()) return 2;
          struct sigaction during;
          sigaction(SIGSEGV, nullptr, &during);
          if (!(during.sa_flags & SA_ONSTACK) || !(during.sa_flags & SA_SIGINFO)) return 3;
        }
        struct sigaction after;
        sigaction(SIGSEGV, nullptr, &after);
        return after.sa_handler == before.sa_handler ? 0 : 4;
      },
      "/dev/null");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
