// sim_camera_run: one simulated camera for scripts (scripts/run.sh). Must
// run as root inside private mount, network and pid namespaces, with
// QRVN_TEST_IN_NAMESPACES set (the camera refuses to touch the host).
//
// Starts the camera, prints "key=value" lines (host, port, user, password,
// hostKeyMd5, root) and "ready", then waits until its standard input ends.
// Then it prints the commands the camera ran ("command=" lines), stops the
// camera and exits: 0 when everything it started has ended, 1 otherwise.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "tests/sim/sim_camera.h"

int main() {
  qrvnsim::SimCameraOptions options;
  options.name = "runcam";
  qrvnsim::SimCamera camera(options);
  std::string err;
  if (camera.start(err) != 0) {
    fprintf(stderr, "sim_camera_run: camera did not start: %s\n", err.c_str());
    return 1;
  }
  printf("host=%s\nport=%d\nuser=%s\npassword=%s\nhostKeyMd5=%s\nroot=%s\nready\n", camera.host().c_str(),
         camera.port(), camera.user().c_str(), camera.password().c_str(), camera.hostKeyMd5().c_str(),
         camera.root().c_str());
  fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof(buf)) > 0) {
  }
  for (const std::string& command : camera.commands()) printf("command=%s\n", command.c_str());
  int stopped = camera.stop();
  printf("stopped=%s\n", stopped == 0 ? "yes" : "no");
  fflush(stdout);
  return stopped == 0 ? 0 : 1;
}
