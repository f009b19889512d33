// Writes a minidump (MDMP) of the calling thread from inside a crash signal
// handler: header, system information, process id, the crashing thread with
// its registers and stack, the exception, and the module list taken from
// /proc/self/maps (with each ELF module's build id, so debuggers find the
// matching files).
//
// Everything that needs memory is allocated beforehand in MinidumpScratch;
// the writer itself makes only async-signal-safe system calls, copies target
// memory through the kernel (process_vm_readv, pwrite) so an unreadable page
// gives a short dump instead of a second fault, and takes no lock.
#ifndef QRVN_NVR_MINIDUMP_WRITER_H
#define QRVN_NVR_MINIDUMP_WRITER_H

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>
#include <ucontext.h>

// Buffers and facts gathered before any crash, owned by the crash handler.
struct MinidumpScratch {
  static const int kMaxModules = 512;
  static const int kMaxPath = 512;
  static const int kMaxBuildId = 64;
  struct Module {
    uint64_t start;
    uint64_t end;
    uint32_t inode;
    uint32_t buildIdLength;
    uint8_t buildId[kMaxBuildId];
    char path[kMaxPath];
  };
  Module modules[kMaxModules];
  int moduleCount;
  char lineBuffer[8192];    // /proc/self/maps reading
  alignas(8) uint8_t elfBuffer[8192];  // program headers and notes of one module
  // System facts, filled by prepare() outside the signal handler.
  char osText[384];  // "Linux <release> <version> <machine>"
  uint32_t osMajor, osMinor, osBuild;
  uint32_t processors;
  uint32_t cpuVendor[3];
  uint32_t cpuVersion;
  uint32_t cpuFeatures;

  // Reads the system facts. Call at install time, not from a handler.
  void prepare();
};

// Writes the dump of the calling (crashed) thread to fd from offset 0.
// signo, info and context are what the SA_SIGINFO handler received; tid is
// the thread id. Async-signal-safe. 0 when every part was written, -1 when a
// write failed (the file may hold a partial dump).
int writeMinidump(int fd, int signo, const siginfo_t* info, const ucontext_t* context, pid_t tid,
                  MinidumpScratch& scratch);

#endif  // QRVN_NVR_MINIDUMP_WRITER_H
