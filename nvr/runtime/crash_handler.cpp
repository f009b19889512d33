// The signal handler takes the "writing" slot with an atomic exchange, so
// exactly one thread writes exactly one dump. The dump file is created with
// O_EXCL | O_NOFOLLOW and mode 0600 under a random name, written, closed,
// and only then is the callback called. Afterwards the signal's default
// action is restored and the signal is raised again for this thread: it is
// blocked while the handler runs and is delivered on return, so a fault, an
// abort and a trap all end the process by their own signal.
#include "nvr/runtime/crash_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "nvr/runtime/auto_fd.h"
#include "nvr/runtime/common.h"
#include "nvr/runtime/minidump_writer.h"

namespace {

const int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL, SIGBUS, SIGTRAP};
const int kSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);
const size_t kAltStackSize = 256 * 1024;
// A dump holds the daemon's memory, passwords included.
const mode_t kDumpFileMode = 0600;
// A thread that crashes while another writes a dump waits this long for the
// process to end before it ends it itself.
const int kOtherCrashWaitMs = 30000;

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void restoreDefaultAndRaise(int signo) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof(dfl));
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(signo, &dfl, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), currentTid(), signo);
}

// Appends text to buffer at pos, never past capacity - 1; keeps it
// zero-terminated. Async-signal-safe.
void appendText(char* buffer, size_t capacity, size_t& pos, const char* text) {
  while (*text && pos + 1 < capacity) buffer[pos++] = *text++;
  buffer[pos] = '\0';
}

// A random file name "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.dmp" from the
// kernel's generator, or from the clock and thread id when that fails.
void randomDumpName(char* name, size_t capacity, unsigned attempt) {
  uint8_t bytes[16];
  if (::syscall(SYS_getrandom, bytes, sizeof(bytes), 0x1 /* GRND_NONBLOCK */) !=
      static_cast<long>(sizeof(bytes))) {
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t mix = static_cast<uint64_t>(now.tv_sec) * 1000000007ull ^
                   static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(currentTid()) << 40) ^
                   attempt;
    for (size_t i = 0; i < sizeof(bytes); ++i) {
      mix = mix * 6364136223846793005ull + 1442695040888963407ull;
      bytes[i] = static_cast<uint8_t>(mix >> 56);
    }
  }
  static const char kHex[] = "0123456789abcdef";
  size_t pos = 0;
  for (size_t i = 0; i < sizeof(bytes) && pos + 3 < capacity; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) name[pos++] = '-';
    name[pos++] = kHex[bytes[i] >> 4];
    name[pos++] = kHex[bytes[i] & 15];
  }
  name[pos] = '\0';
  appendText(name, capacity, pos, ".dmp");
}

void crashSignalHandler(int signo, siginfo_t* info, void* uc);

}  // namespace

class CrashHandler_impl {
 public:
  CrashHandler_impl(const MinidumpDescriptor& descriptor, MinidumpCallback callback, void* context);
  ~CrashHandler_impl();

  // Writes the dump and calls the callback. Async-signal-safe.
  void handle(int signo, siginfo_t* info, ucontext_t* uc);

  bool initialized_ = false;

 private:
  // Opens a new dump file and puts its path into the descriptor; -1 when
  // none can be created.
  int createDumpFile();

  MinidumpDescriptor descriptor_;
  MinidumpCallback callback_;
  void* context_;
  MinidumpScratch* scratch_;
  struct sigaction previous_[kSignalCount];
  AutoSignalStack* stack_ = nullptr;  // the installing thread's; owned
};

namespace {

std::atomic<CrashHandler_impl*> installedHandler(nullptr);
std::atomic<pid_t> writingTid(0);

void crashSignalHandler(int signo, siginfo_t* info, void* uc) {
  const int savedErrno = errno;
  const pid_t tid = currentTid();
  pid_t expected = 0;
  if (writingTid.compare_exchange_strong(expected, tid)) {
    CrashHandler_impl* handler = installedHandler.load();
    if (handler != nullptr) handler->handle(signo, info, static_cast<ucontext_t*>(uc));
  } else if (expected != tid) {
    // Another thread is writing the dump and will end the process.
    struct timespec pause = {0, 10 * 1000000L};
    for (int waited = 0; waited < kOtherCrashWaitMs; waited += 10) nanosleep(&pause, nullptr);
  }
  // A fault inside the handler itself lands here too and simply ends the
  // process by its signal.
  restoreDefaultAndRaise(signo);
  errno = savedErrno;
}

}  // namespace

AutoSignalStack::AutoSignalStack() : memory_(nullptr), installed_(false) {
  memset(&previous_, 0, sizeof(previous_));
  // A mapping of its own rather than heap memory: a crash that corrupted the
  // heap must not have corrupted the stack its report runs on.
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) {
    LOG_ERROR("Signal stack allocation failed, errno=" << errno);
    return;
  }
  memory_ = memory;
  stack_t stack;
  memset(&stack, 0, sizeof(stack));
  stack.ss_sp = memory_;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, &previous_) != 0) {
    LOG_ERROR("sigaltstack failed, errno=" << errno);
    return;
  }
  installed_ = true;
}

AutoSignalStack::~AutoSignalStack() {
  if (installed_) sigaltstack(&previous_, nullptr);
  if (memory_) munmap(memory_, kAltStackSize);
}

MinidumpDescriptor::MinidumpDescriptor(const std::string& directory) : directory_(directory) {
  path_[0] = '\0';
}

CrashHandler_impl::CrashHandler_impl(const MinidumpDescriptor& descriptor,
                                     MinidumpCallback callback, void* context)
    : descriptor_(descriptor), callback_(callback), context_(context), scratch_(new MinidumpScratch) {
  scratch_->prepare();
  CrashHandler_impl* none = nullptr;
  if (!installedHandler.compare_exchange_strong(none, this)) {
    LOG_ERROR("Crash handler is already installed");
    return;
  }
  stack_ = new AutoSignalStack;
  if (!stack_->isInstalled()) {
    installedHandler.store(nullptr);
    return;
  }
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = crashSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // The other crash signals wait while a dump is written by this thread.
  sigemptyset(&action.sa_mask);
  for (int signo : kCrashSignals) sigaddset(&action.sa_mask, signo);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kCrashSignals[i], &action, &previous_[i]);
  initialized_ = true;
}

CrashHandler_impl::~CrashHandler_impl() {
  if (initialized_) {
    for (int i = 0; i < kSignalCount; ++i) sigaction(kCrashSignals[i], &previous_[i], nullptr);
    installedHandler.store(nullptr);
  }
  delete stack_;
  delete scratch_;
}

int CrashHandler_impl::createDumpFile() {
  char* path = descriptor_.path_;
  const size_t capacity = sizeof(descriptor_.path_);
  for (unsigned attempt = 0; attempt < 8; ++attempt) {
    size_t pos = 0;
    path[0] = '\0';
    appendText(path, capacity, pos, descriptor_.directory_.c_str());
    if (pos > 0 && path[pos - 1] != '/') appendText(path, capacity, pos, "/");
    char name[64];
    randomDumpName(name, sizeof(name), attempt);
    appendText(path, capacity, pos, name);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kDumpFileMode);
    // The umask may have narrowed the new file's mode; the dump is still
    // written through this descriptor whatever the mode says.
    if (fd >= 0) ::fchmod(fd, kDumpFileMode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void CrashHandler_impl::handle(int signo, siginfo_t* info, ucontext_t* uc) {
  bool written = false;
  AutoFd fd(createDumpFile());
  if (fd.get() >= 0) {
    written = writeMinidump(fd.get(), signo, info, uc, currentTid(), *scratch_) == 0;
    if (fd.close() != 0) written = false;  // the callback must see a finished file
  }
  if (callback_ != nullptr) callback_(descriptor_, context_, written);
}

CrashHandler::CrashHandler(const MinidumpDescriptor& descriptor, MinidumpCallback callback,
                           void* context)
    : impl_(new CrashHandler_impl(descriptor, callback, context)) {}

CrashHandler::~CrashHandler() { delete impl_; }

bool CrashHandler::isInitialized() const { return impl_->initialized_; }
