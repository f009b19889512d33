// sim_lumo_camera: one simulated Lumo camera for a person driving the daemon
// by hand (the same camera as in `make run`: an sshd with the camera's files,
// its streamer and, unless -noVideo, GStreamer's RTSP server serving the four
// channels). Must run as root inside private mount, network and pid
// namespaces, with QRVN_TEST_IN_NAMESPACES set (the camera refuses to touch
// the host otherwise).
//
// Usage: sim_lumo_camera [-mac <aa:bb:cc:dd:ee:ff>] [-uuid <text>] [-noVideo]
// Prints where the camera listens, one "name=value" a line (host, sshPort,
// user, pass, hostKeyMd5, mac, rtspPort, video, and addCamera: a minimal
// payload that adds it), then "ready", and runs until SIGINT or SIGTERM; then it stops the camera
// and exits 0 (1 when the camera did not start or did not stop).
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tests/e2e/e2e_system.h"

namespace {

int usage() {
  fprintf(stderr, "usage: sim_lumo_camera [-mac <aa:bb:cc:dd:ee:ff>] [-uuid <text>] [-noVideo]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mac = qrvnsim::kLumoMac;
  std::string uuid = "camera-1";
  bool video = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-noVideo") == 0) {
      video = false;
    } else if (strcmp(argv[i], "-mac") == 0 && i + 1 < argc) {
      mac = argv[++i];
    } else if (strcmp(argv[i], "-uuid") == 0 && i + 1 < argc) {
      uuid = argv[++i];
    } else {
      return usage();
    }
  }
  if (!qrvntest::inPrivateNamespaces()) {
    fprintf(stderr, "sim_lumo_camera: run it inside private namespaces with QRVN_TEST_IN_NAMESPACES=1\n");
    return 2;
  }
  // Block the stop signals before any thread starts, so sigwait below is
  // the only place they arrive.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  qrvne2e::SystemCamera camera("handcam-" + uuid, mac);
  std::string err;
  if (camera.start(video, err) != 0) {
    fprintf(stderr, "sim_lumo_camera: camera did not start: %s\n", err.c_str());
    return 1;
  }
  // One "name=value" line each, for scripts and for a person to copy from.
  const qrvnsim::SimCamera& c = camera.camera;
  printf("host=%s\nsshPort=%d\nuser=%s\npass=%s\nhostKeyMd5=%s\nmac=%s\nrtspPort=%d\n", c.host().c_str(), c.port(),
         c.user().c_str(), c.password().c_str(), c.hostKeyMd5().c_str(), mac.c_str(), video ? camera.rtsp.port() : 0);
  if (video) printf("video=rtsp://127.0.0.1:%d/live/ch00_0 to ch03_0\n", camera.rtsp.port());
  printf("addCamera=%s\n", camera.addPayload(uuid).c_str());
  printf("ready\n");
  fflush(stdout);

  int sig = 0;
  sigwait(&stops, &sig);
  camera.streamer.stop();
  camera.rtsp.stop();
  int stopped = camera.camera.stop();
  printf("stopped (signal %d)\n", sig);
  fflush(stdout);
  return stopped == 0 ? 0 : 1;
}
