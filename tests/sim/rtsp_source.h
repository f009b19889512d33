// An RTSP camera source for the tests: GStreamer's RTSP server (the script
// rtsp_source.py, run by /usr/bin/python3) serving one MP4 file at its own
// pace on rtsp://127.0.0.1:<free port>/stream.
//
// The server ends a client's stream with an RTCP BYE when the file ends.
// pause() freezes the whole server (SIGSTOP), so it stops sending while its
// sockets stay open: the way a hung camera looks to a client.
//
// Not thread-safe; pause() and resume() may be called from another thread
// than start() once start() has returned.
#ifndef QRVN_TESTS_SIM_RTSP_SOURCE_H
#define QRVN_TESTS_SIM_RTSP_SOURCE_H

#include <sys/types.h>

#include <string>

#include "nvr/runtime/auto_fd.h"

namespace qrvnsim {

class RtspSource {
 public:
  RtspSource() = default;
  // Kills the server by its pid and reaps it.
  ~RtspSource();
  RtspSource(const RtspSource&) = delete;
  RtspSource& operator=(const RtspSource&) = delete;

  // Starts serving mediaFile (H.264 video, and its AAC audio when withAudio)
  // and waits at most budgetMs for the server to listen. 0, or -1 with the
  // reason in err.
  int start(const std::string& mediaFile, bool withAudio, std::string& err, int budgetMs = 20000);
  // Stops (SIGSTOP) and continues (SIGCONT) the server. 0, or -1.
  int pause();
  int resume();
  // Kills the server; idempotent.
  void stop();

  int port() const { return port_; }
  std::string url() const;

 private:
  pid_t pid_ = -1;
  AutoFd stdin_;  // the server quits when this closes
  int port_ = 0;
};

}  // namespace qrvnsim

#endif  // QRVN_TESTS_SIM_RTSP_SOURCE_H
