// Minidump layout, all numbers little-endian: a 32-byte header, a directory
// of streams, then the streams, each at the file offset (RVA) the directory
// or a parent record names. Offsets are handed out in writing order and
// every block is written with pwrite at its own offset, so the module list
// can be sized before its names and build ids follow it.
#include "nvr/runtime/minidump_writer.h"

#include <cpuid.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "nvr/runtime/auto_fd.h"

namespace {

const uint32_t kSignature = 0x504d444d;  // "MDMP"
const uint32_t kFormatVersion = 0xa793;
const uint32_t kStreamThreadList = 3;
const uint32_t kStreamModuleList = 4;
const uint32_t kStreamMemoryList = 5;
const uint32_t kStreamException = 6;
const uint32_t kStreamSystemInfo = 7;
const uint32_t kStreamMiscInfo = 15;
const int kStreamCount = 6;
const uint32_t kHeaderSize = 32;
const uint32_t kDirectoryEntrySize = 12;

const uint16_t kArchAmd64 = 9;
const uint32_t kPlatformLinux = 0x8201;
const uint32_t kSystemInfoSize = 56;
const uint32_t kMiscInfoSize = 24;
const uint32_t kMiscHasProcessId = 1;
const uint32_t kExceptionStreamSize = 168;
const uint32_t kThreadSize = 48;
const uint32_t kModuleSize = 108;
const uint32_t kMemoryDescriptorSize = 16;
const uint32_t kCvElfBuildId = 0x4270454c;  // "BpEL": CodeView record carrying an ELF build id

// x86-64 thread context: control, integer, segment and floating-point parts.
const uint32_t kContextSize = 1232;
const uint32_t kContextFlags = 0x0010000f;

// The stack is saved from just below the red zone up to the top of its
// mapping, at most this much.
const uint64_t kStackRedZone = 128;
const uint64_t kMaxStackBytes = 1u << 20;
const size_t kPageSize = 4096;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v));
  put16(p + 2, static_cast<uint16_t>(v >> 16));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Raw system calls: sanitizer interceptors of pwrite would check the source
// buffer, which for a stack copy is memory they consider off limits.
ssize_t rawPwrite(int fd, const void* data, size_t size, uint64_t offset) {
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, data, size, static_cast<off_t>(offset)));
}

// Copies size bytes at addr of this process; false when any is unreadable.
bool safeRead(uint64_t addr, void* out, size_t size) {
  struct iovec local = {out, size};
  struct iovec remote = {reinterpret_cast<void*>(addr), size};
  return ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1ul, &remote, 1ul, 0ul) ==
         static_cast<long>(size);
}

// Hands out file offsets in order and writes blocks at them.
class DumpOut {
 public:
  explicit DumpOut(int fd) : fd_(fd) {}
  uint32_t reserve(uint64_t size) {
    uint64_t at = next_;
    next_ += (size + 7) & ~7ull;  // keep every block 8-aligned
    if (next_ > 0xffffffffull) ok_ = false;
    return static_cast<uint32_t>(at);
  }
  void write(uint32_t rva, const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t at = rva;
    while (size > 0) {
      ssize_t n = rawPwrite(fd_, p, size, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        return;
      }
      p += n;
      at += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }
  // Copies process memory into the file page by page; an unreadable page is
  // written as zeros instead of faulting.
  void copyMemory(uint32_t rva, uint64_t addr, uint64_t size) {
    static const uint8_t zeros[kPageSize] = {};
    uint64_t done = 0;
    while (done < size) {
      uint64_t chunk = kPageSize - ((addr + done) % kPageSize);
      if (chunk > size - done) chunk = size - done;
      ssize_t n = rawPwrite(fd_, reinterpret_cast<const void*>(addr + done), chunk, rva + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (errno != EFAULT) ok_ = false;
        write(static_cast<uint32_t>(rva + done), zeros, chunk);
        n = static_cast<ssize_t>(chunk);
      }
      done += static_cast<uint64_t>(n);
    }
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  uint64_t next_ = 0;
  bool ok_ = true;
};

// UTF-8 to UTF-16; bad sequences become U+FFFD. Returns the unit count.
size_t utf8ToUtf16(const char* s, uint16_t* out, size_t capacity) {
  size_t n = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s);
  while (*p && n + 2 <= capacity) {
    uint32_t cp = 0xfffd;
    int extra = 0;
    if (*p < 0x80) {
      cp = *p;
    } else if ((*p & 0xe0) == 0xc0) {
      cp = *p & 0x1f;
      extra = 1;
    } else if ((*p & 0xf0) == 0xe0) {
      cp = *p & 0x0f;
      extra = 2;
    } else if ((*p & 0xf8) == 0xf0) {
      cp = *p & 0x07;
      extra = 3;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      if ((*p & 0xc0) != 0x80) {
        cp = 0xfffd;
        break;
      }
      cp = (cp << 6) | (*p & 0x3f);
    }
    if (cp > 0x10ffff) cp = 0xfffd;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[n++] = static_cast<uint16_t>(0xd800 + (cp >> 10));
      out[n++] = static_cast<uint16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      out[n++] = static_cast<uint16_t>(cp);
    }
  }
  return n;
}

// Writes a length-prefixed, zero-terminated UTF-16 string; returns its RVA.
uint32_t writeString(DumpOut& out, const char* text) {
  uint16_t units[MinidumpScratch::kMaxPath + 2];
  size_t n = utf8ToUtf16(text, units, MinidumpScratch::kMaxPath);
  units[n] = 0;
  uint8_t length[4];
  put32(length, static_cast<uint32_t>(n * 2));
  uint32_t rva = out.reserve(4 + n * 2 + 2);
  out.write(rva, length, 4);
  uint8_t bytes[sizeof(units)];
  for (size_t i = 0; i <= n; ++i) put16(bytes + 2 * i, units[i]);
  out.write(rva + 4, bytes, n * 2 + 2);
  return rva;
}

// ---- /proc/self/maps ----

struct MapsLine {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  uint64_t inode;
  char perms[4];
  const char* path;  // empty for anonymous memory
};

bool parseHex(const char*& s, uint64_t& v) {
  const char* begin = s;
  v = 0;
  for (;; ++s) {
    if (*s >= '0' && *s <= '9') {
      v = v * 16 + static_cast<uint64_t>(*s - '0');
    } else if (*s >= 'a' && *s <= 'f') {
      v = v * 16 + static_cast<uint64_t>(*s - 'a' + 10);
    } else {
      break;
    }
  }
  return s != begin;
}

bool parseMapsLine(const char* s, MapsLine& m) {
  if (!parseHex(s, m.start) || *s++ != '-' || !parseHex(s, m.end) || *s++ != ' ') return false;
  for (int i = 0; i < 4; ++i) {
    if (*s == '\0') return false;
    m.perms[i] = *s++;
  }
  if (*s++ != ' ' || !parseHex(s, m.offset) || *s++ != ' ') return false;
  while (*s && *s != ' ') ++s;  // device
  while (*s == ' ') ++s;
  m.inode = 0;
  for (; *s >= '0' && *s <= '9'; ++s) m.inode = m.inode * 10 + static_cast<uint64_t>(*s - '0');
  while (*s == ' ') ++s;
  m.path = s;
  return true;
}

bool isElfImage(uint64_t addr) {
  uint8_t magic[SELFMAG];
  return safeRead(addr, magic, SELFMAG) && memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// Reads the GNU build id of the ELF image mapped at base.
void readBuildId(MinidumpScratch::Module& module, uint8_t* buffer, size_t bufferSize) {
  module.buildIdLength = 0;
  Elf64_Ehdr eh;
  if (!safeRead(module.start, &eh, sizeof(eh)) || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
      eh.e_phnum * sizeof(Elf64_Phdr) > bufferSize) {
    return;
  }
  if (!safeRead(module.start + eh.e_phoff, buffer, eh.e_phnum * sizeof(Elf64_Phdr))) return;
  const Elf64_Phdr* ph = reinterpret_cast<const Elf64_Phdr*>(buffer);
  uint64_t firstLoad = ~0ull;
  struct {
    uint64_t vaddr;
    uint64_t size;
  } notes[16];
  int noteCount = 0;
  for (int i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr < firstLoad) firstLoad = ph[i].p_vaddr;
    if (ph[i].p_type == PT_NOTE && noteCount < 16) {
      notes[noteCount].vaddr = ph[i].p_vaddr;
      notes[noteCount].size = ph[i].p_memsz;
      ++noteCount;
    }
  }
  if (firstLoad == ~0ull) return;
  const uint64_t bias = module.start - (firstLoad & ~(kPageSize - 1));
  for (int i = 0; i < noteCount; ++i) {
    size_t size = notes[i].size < bufferSize ? notes[i].size : bufferSize;
    if (!safeRead(bias + notes[i].vaddr, buffer, size)) continue;
    size_t off = 0;
    while (off + 12 <= size) {
      uint32_t nameSize, descSize, type;
      memcpy(&nameSize, buffer + off, 4);
      memcpy(&descSize, buffer + off + 4, 4);
      memcpy(&type, buffer + off + 8, 4);
      size_t nameAt = off + 12;
      size_t descAt = nameAt + ((nameSize + 3) & ~3u);
      if (descAt + descSize > size) break;
      if (type == NT_GNU_BUILD_ID && nameSize == 4 && memcmp(buffer + nameAt, "GNU", 4) == 0) {
        size_t n = descSize < MinidumpScratch::kMaxBuildId ? descSize : MinidumpScratch::kMaxBuildId;
        memcpy(module.buildId, buffer + descAt, n);
        module.buildIdLength = static_cast<uint32_t>(n);
        return;
      }
      off = descAt + ((descSize + 3) & ~3u);
    }
  }
}

// Takes one line of /proc/self/maps: notes the readable mapping that holds
// sp and collects ELF modules (mappings of one file from its offset 0 on).
void takeMapsLine(MinidumpScratch& scratch, const char* line, uint64_t sp, uint64_t& stackStart,
                  uint64_t& stackEnd) {
  MapsLine m;
  if (!parseMapsLine(line, m)) return;
  if (sp >= m.start && sp < m.end && m.perms[0] == 'r') {
    stackStart = m.start;
    stackEnd = m.end;
  }
  if (m.inode == 0 || m.path[0] != '/') return;
  MinidumpScratch::Module* last =
      scratch.moduleCount > 0 ? &scratch.modules[scratch.moduleCount - 1] : nullptr;
  if (last && m.offset != 0 && last->inode == static_cast<uint32_t>(m.inode) &&
      strncmp(last->path, m.path, sizeof(last->path) - 1) == 0 && m.start >= last->end) {
    last->end = m.end;
  } else if (m.offset == 0 && m.perms[0] == 'r' &&
             scratch.moduleCount < MinidumpScratch::kMaxModules && isElfImage(m.start)) {
    MinidumpScratch::Module& mod = scratch.modules[scratch.moduleCount++];
    mod.start = m.start;
    mod.end = m.end;
    mod.inode = static_cast<uint32_t>(m.inode);
    size_t len = strnlen(m.path, sizeof(mod.path) - 1);
    memcpy(mod.path, m.path, len);
    mod.path[len] = '\0';
  }
}

// One pass over /proc/self/maps, then the build id of every module.
void scanMaps(MinidumpScratch& scratch, uint64_t sp, uint64_t& stackStart, uint64_t& stackEnd) {
  scratch.moduleCount = 0;
  stackStart = stackEnd = 0;
  AutoFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return;
  char* buf = scratch.lineBuffer;
  const size_t cap = sizeof(scratch.lineBuffer) - 1;  // room for a final line feed
  size_t have = 0;
  bool skipping = false;  // inside a line longer than the buffer, which is dropped
  for (;;) {
    ssize_t n = ::read(fd.get(), buf + have, cap - have);
    if (n < 0 && errno == EINTR) continue;
    const bool atEnd = n <= 0;
    if (!atEnd) {
      have += static_cast<size_t>(n);
    } else if (have > 0) {
      buf[have++] = '\n';  // last line without a line feed
    }
    size_t lineStart = 0;
    for (size_t i = 0; i < have; ++i) {
      if (buf[i] != '\n') continue;
      buf[i] = '\0';
      if (!skipping) takeMapsLine(scratch, buf + lineStart, sp, stackStart, stackEnd);
      skipping = false;
      lineStart = i + 1;
    }
    memmove(buf, buf + lineStart, have - lineStart);
    have -= lineStart;
    if (have >= cap) {
      have = 0;
      skipping = true;
    }
    if (atEnd) break;
  }
  fd.reset();
  for (int i = 0; i < scratch.moduleCount; ++i) {
    readBuildId(scratch.modules[i], scratch.elfBuffer, sizeof(scratch.elfBuffer));
  }
}

void fillContext(uint8_t* ctx, const ucontext_t* uc) {
  memset(ctx, 0, kContextSize);
  put32(ctx + 48, kContextFlags);
  const greg_t* g = uc->uc_mcontext.gregs;
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  put16(ctx + 56, static_cast<uint16_t>(csgsfs));        // cs
  put16(ctx + 62, static_cast<uint16_t>(csgsfs >> 32));  // fs
  put16(ctx + 64, static_cast<uint16_t>(csgsfs >> 16));  // gs
  put32(ctx + 68, static_cast<uint32_t>(g[REG_EFL]));
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15,
                       REG_RIP};
  for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); ++i)
    put64(ctx + 120 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  if (uc->uc_mcontext.fpregs != nullptr) {
    put32(ctx + 52, uc->uc_mcontext.fpregs->mxcsr);
    memcpy(ctx + 256, uc->uc_mcontext.fpregs, 512);  // the FXSAVE image
  }
}

}  // namespace

void MinidumpScratch::prepare() {
  struct utsname u;
  memset(&u, 0, sizeof(u));
  uname(&u);
  snprintf(osText, sizeof(osText), "Linux %s %s %s", u.release, u.version, u.machine);
  osMajor = osMinor = osBuild = 0;
  sscanf(u.release, "%u.%u.%u", &osMajor, &osMinor, &osBuild);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  processors = cpus > 0 ? static_cast<uint32_t>(cpus) : 1;
  unsigned a = 0, b = 0, c = 0, d = 0;
  cpuVendor[0] = cpuVendor[1] = cpuVendor[2] = 0;
  cpuVersion = cpuFeatures = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    cpuVendor[0] = b;
    cpuVendor[1] = d;
    cpuVendor[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    cpuVersion = a;
    cpuFeatures = d;
  }
  moduleCount = 0;
}

namespace {

// The stream directory as it fills: one entry per stream written.
struct StreamDirectory {
  uint8_t entries[kDirectoryEntrySize * kStreamCount];
  int count = 0;

  void add(uint32_t type, uint32_t size, uint32_t rva) {
    uint8_t* entry = entries + kDirectoryEntrySize * count;
    put32(entry, type);
    put32(entry + 4, size);
    put32(entry + 8, rva);
    ++count;
  }
};

// Where the copy of the crashed thread's stack lies in the dump.
struct StackCopy {
  uint64_t start = 0;
  uint64_t size = 0;
  uint32_t rva = 0;
};

void writeSystemInfo(DumpOut& out, const MinidumpScratch& scratch, StreamDirectory& directory) {
  uint8_t s[kSystemInfoSize] = {};
  const uint32_t v = scratch.cpuVersion;
  uint32_t family = (v >> 8) & 0xf;
  uint32_t model = (v >> 4) & 0xf;
  if (family == 0xf) family += (v >> 20) & 0xff;
  if (family == 0x6 || family >= 0xf) model |= ((v >> 16) & 0xf) << 4;
  const uint32_t rva = out.reserve(kSystemInfoSize);
  put16(s + 0, kArchAmd64);
  put16(s + 2, static_cast<uint16_t>(family));
  put16(s + 4, static_cast<uint16_t>((model << 8) | (v & 0xf)));
  s[6] = static_cast<uint8_t>(scratch.processors > 255 ? 255 : scratch.processors);
  put32(s + 8, scratch.osMajor);
  put32(s + 12, scratch.osMinor);
  put32(s + 16, scratch.osBuild);
  put32(s + 20, kPlatformLinux);
  put32(s + 24, writeString(out, scratch.osText));
  put32(s + 32, scratch.cpuVendor[0]);
  put32(s + 36, scratch.cpuVendor[1]);
  put32(s + 40, scratch.cpuVendor[2]);
  put32(s + 44, scratch.cpuVersion);
  put32(s + 48, scratch.cpuFeatures);
  out.write(rva, s, sizeof(s));
  directory.add(kStreamSystemInfo, kSystemInfoSize, rva);
}

// The process id.
void writeMiscInfo(DumpOut& out, StreamDirectory& directory) {
  uint8_t m[kMiscInfoSize] = {};
  put32(m + 0, kMiscInfoSize);
  put32(m + 4, kMiscHasProcessId);
  put32(m + 8, static_cast<uint32_t>(::getpid()));
  const uint32_t rva = out.reserve(kMiscInfoSize);
  out.write(rva, m, sizeof(m));
  directory.add(kStreamMiscInfo, kMiscInfoSize, rva);
}

// The exception: the signal, its code and the faulting address.
void writeException(DumpOut& out, int signo, const siginfo_t* info, uint64_t ip, pid_t tid, uint32_t contextRva,
                    StreamDirectory& directory) {
  uint8_t e[kExceptionStreamSize] = {};
  const bool fault = info != nullptr && info->si_code > 0 && signo != SIGABRT;
  put32(e + 0, static_cast<uint32_t>(tid));
  put32(e + 8, static_cast<uint32_t>(signo));
  put32(e + 12, info != nullptr ? static_cast<uint32_t>(info->si_code) : 0);
  put64(e + 24, fault ? reinterpret_cast<uint64_t>(info->si_addr) : ip);
  put32(e + 160, kContextSize);
  put32(e + 164, contextRva);
  const uint32_t rva = out.reserve(kExceptionStreamSize);
  out.write(rva, e, sizeof(e));
  directory.add(kStreamException, kExceptionStreamSize, rva);
}

// The stack, from below the red zone up to the top of its mapping.
StackCopy copyStack(DumpOut& out, uint64_t sp, uint64_t mapStart, uint64_t mapEnd) {
  StackCopy stack;
  if (mapEnd <= mapStart) return stack;
  stack.start = sp >= mapStart + kStackRedZone ? (sp - kStackRedZone) & ~15ull : mapStart;
  uint64_t end = mapEnd;
  if (end - stack.start > kMaxStackBytes) end = stack.start + kMaxStackBytes;
  stack.size = end - stack.start;
  stack.rva = out.reserve(stack.size);
  out.copyMemory(stack.rva, stack.start, stack.size);
  return stack;
}

// The thread list: the crashed thread only.
void writeThreadList(DumpOut& out, pid_t tid, const StackCopy& stack, uint32_t contextRva,
                     StreamDirectory& directory) {
  uint8_t t[4 + kThreadSize] = {};
  put32(t + 0, 1);
  uint8_t* th = t + 4;
  put32(th + 0, static_cast<uint32_t>(tid));
  put64(th + 24, stack.start);
  put32(th + 32, static_cast<uint32_t>(stack.size));
  put32(th + 36, stack.rva);
  put32(th + 40, kContextSize);
  put32(th + 44, contextRva);
  const uint32_t rva = out.reserve(sizeof(t));
  out.write(rva, t, sizeof(t));
  directory.add(kStreamThreadList, sizeof(t), rva);
}

// The memory list: the same stack bytes, where debuggers look for memory.
void writeMemoryList(DumpOut& out, const StackCopy& stack, StreamDirectory& directory) {
  uint8_t l[4 + kMemoryDescriptorSize] = {};
  const uint32_t count = stack.size > 0 ? 1 : 0;
  put32(l + 0, count);
  put64(l + 4, stack.start);
  put32(l + 12, static_cast<uint32_t>(stack.size));
  put32(l + 16, stack.rva);
  const uint32_t size = 4 + kMemoryDescriptorSize * count;
  const uint32_t rva = out.reserve(size);
  out.write(rva, l, size);
  directory.add(kStreamMemoryList, size, rva);
}

// The module list, then each module's name and build id record.
void writeModuleList(DumpOut& out, const MinidumpScratch& scratch, StreamDirectory& directory) {
  const uint32_t count = static_cast<uint32_t>(scratch.moduleCount);
  const uint32_t size = 4 + kModuleSize * count;
  const uint32_t rva = out.reserve(size);
  uint8_t n[4];
  put32(n, count);
  out.write(rva, n, 4);
  for (uint32_t i = 0; i < count; ++i) {
    const MinidumpScratch::Module& mod = scratch.modules[i];
    uint8_t r[kModuleSize] = {};
    const uint64_t imageSize = mod.end - mod.start;
    put64(r + 0, mod.start);
    put32(r + 8, imageSize > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(imageSize));
    put32(r + 20, writeString(out, mod.path));
    if (mod.buildIdLength > 0) {
      uint8_t cv[4 + MinidumpScratch::kMaxBuildId];
      put32(cv, kCvElfBuildId);
      memcpy(cv + 4, mod.buildId, mod.buildIdLength);
      const uint32_t cvRva = out.reserve(4 + mod.buildIdLength);
      out.write(cvRva, cv, 4 + mod.buildIdLength);
      put32(r + 76, 4 + mod.buildIdLength);
      put32(r + 80, cvRva);
    }
    out.write(rva + 4 + kModuleSize * i, r, sizeof(r));
  }
  directory.add(kStreamModuleList, size, rva);
}

}  // namespace

int writeMinidump(int fd, int signo, const siginfo_t* info, const ucontext_t* uc, pid_t tid,
                  MinidumpScratch& scratch) {
  DumpOut out(fd);
  const uint32_t headerRva = out.reserve(kHeaderSize);
  const uint32_t directoryRva = out.reserve(kDirectoryEntrySize * kStreamCount);
  StreamDirectory directory;

  const uint64_t sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  const uint64_t ip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  uint64_t stackMapStart = 0;
  uint64_t stackMapEnd = 0;
  scanMaps(scratch, sp, stackMapStart, stackMapEnd);

  writeSystemInfo(out, scratch, directory);
  writeMiscInfo(out, directory);
  // Registers of the crashed thread.
  const uint32_t contextRva = out.reserve(kContextSize);
  uint8_t ctx[kContextSize];
  fillContext(ctx, uc);
  out.write(contextRva, ctx, sizeof(ctx));
  writeException(out, signo, info, ip, tid, contextRva, directory);
  const StackCopy stack = copyStack(out, sp, stackMapStart, stackMapEnd);
  writeThreadList(out, tid, stack, contextRva, directory);
  writeMemoryList(out, stack, directory);
  writeModuleList(out, scratch, directory);

  out.write(directoryRva, directory.entries, kDirectoryEntrySize * directory.count);
  uint8_t header[kHeaderSize] = {};
  struct timespec now = {0, 0};
  clock_gettime(CLOCK_REALTIME, &now);
  put32(header + 0, kSignature);
  put32(header + 4, kFormatVersion);
  put32(header + 8, static_cast<uint32_t>(directory.count));
  put32(header + 12, directoryRva);
  put32(header + 20, static_cast<uint32_t>(now.tv_sec));
  out.write(headerRva, header, sizeof(header));
  return out.ok() ? 0 : -1;
}
