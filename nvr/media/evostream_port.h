// Who may receive the media server's requests: the listener at
// 127.0.0.1:7777, and only while it belongs to the media server's user.
//
// Any local user can listen on 7777 when the port is free (before the media
// server starts, or after it ended), and a "pullStream" request carries a
// camera's RTSP login. So each connection is checked once it is made and
// before a request is written on it (a reused one too): the owner of the
// socket that listens there, asked of the kernel's socket diagnostics, must
// be the trusted user. In managing mode that is the daemon's own user, who
// starts the media server. In attach mode it is the owner of the listener
// that took the first "version" request (trust on first use: the media
// server must be running before the daemon starts).
#ifndef QRVN_NVR_EVOSTREAM_PORT_H
#define QRVN_NVR_EVOSTREAM_PORT_H

#include <stdint.h>

#include <atomic>
#include <string>

// The port of the media server's API (kEvoApiBase).
constexpr int kEvoApiPort = 7777;

class EvostreamPortGuard {
 public:
  // mode is -evoControl: 2 trusts the daemon's effective user at once, 1
  // nobody until a check that may pin (the first "version").
  explicit EvostreamPortGuard(int mode);
  EvostreamPortGuard(const EvostreamPortGuard&) = delete;
  EvostreamPortGuard& operator=(const EvostreamPortGuard&) = delete;

  // Whether the connection just made to ip:port may carry a request: ip is
  // 127.0.0.1, port kEvoApiPort, and the listener there belongs to the
  // trusted user; with mayPin and no trusted user yet, its owner becomes
  // the trusted user (logged). 0, or -1 with one error line naming the port
  // and the owner, written when the refusal differs from the one before (a
  // start-up wait retrying every few milliseconds writes it once). Any
  // thread.
  int admit(const char* ip, int port, bool mayPin);

 private:
  void refuse(int64_t kind, const std::string& why);

  std::atomic<int64_t> trustedUid_;  // -1 while there is none
  // What the last refusal was about (an owner's uid, or one of the kinds
  // of evostream_port.cpp); kNoRefusal after an admitted connection.
  std::atomic<int64_t> lastRefusal_;
};

#endif  // QRVN_NVR_EVOSTREAM_PORT_H
