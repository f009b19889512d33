// Stand-in child program for the ManagedProcess tests. Every mode ends by
// itself within its time limit, so nothing outlives a failed test for long.
//   print <text>          write text to stdout, exit 0
//   args ...              write each argv entry on its own line
//   pwd                   write the working directory
//   fds                   write the open descriptor numbers, blank-separated
//   flood <bytes>         write that many bytes, exit 0
//   silent <ms>           write nothing, keep stdout open, exit after ms
//   ignoreterm <ms>       ignore SIGTERM, write "ready", exit after ms
//   sleep <ms> ...        exit after ms (extra arguments are ignored)
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

void sleepFor(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void writeAll(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n <= 0) exit(3);
    done += static_cast<size_t>(n);
  }
}

long msArg(int argc, char** argv) { return argc > 2 ? atol(argv[2]) : 30000; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "print" && argc > 2) {
    writeAll(argv[2]);
  } else if (mode == "args") {
    for (int i = 0; i < argc; ++i) writeAll(std::string(argv[i]) + "\n");
  } else if (mode == "pwd") {
    char buf[4096];
    if (!getcwd(buf, sizeof(buf))) return 4;
    writeAll(buf);
  } else if (mode == "fds") {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 4;
    std::string list;
    while (struct dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir)) continue;
      list += std::string(list.empty() ? "" : " ") + e->d_name;
    }
    closedir(dir);
    writeAll(list);
  } else if (mode == "flood" && argc > 2) {
    std::string chunk(1000, 'x');
    for (long left = atol(argv[2]); left > 0; left -= 1000)
      writeAll(left >= 1000 ? chunk : chunk.substr(0, static_cast<size_t>(left)));
  } else if (mode == "silent" || mode == "sleep") {
    sleepFor(msArg(argc, argv));
  } else if (mode == "ignoreterm") {
    signal(SIGTERM, SIG_IGN);
    writeAll("ready");
    sleepFor(msArg(argc, argv));
  } else {
    return 2;
  }
  return 0;
}
