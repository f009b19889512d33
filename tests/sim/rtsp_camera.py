#!/usr/bin/python3
"""The simulated camera's video: GStreamer's RTSP server serving one MP4
file on rtsp://127.0.0.1:<port>/live/ch00_0 to /live/ch03_0, the paths the
daemon pulls, each client getting its own playback of the file.

Usage: rtsp_camera.py FILE [--no-audio] [--port N]
(the command line of rtsp_source.py, so the same launcher starts both).
With the environment variables QRVN_RTSP_USER and QRVN_RTSP_PASSWORD set,
clients must authenticate with them (Basic); the password may hold any
character. Prints "port=<bound port>" once it listens and serves until its
standard input ends or it is killed. Run with /usr/bin/python3.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gi  # noqa: E402

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

from rtsp_source import launch_line  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--no-audio", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    if not os.path.isfile(args.file):
        print("no such file: " + args.file, file=sys.stderr)
        return 2

    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(args.port))
    user = os.environ.get("QRVN_RTSP_USER")
    password = os.environ.get("QRVN_RTSP_PASSWORD")
    if user is not None and password is not None:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "camera")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        server.set_auth(auth)
    for channel in range(4):
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch_line(os.path.abspath(args.file), not args.no_audio))
        factory.set_shared(False)
        if user is not None and password is not None:
            permissions = GstRtspServer.RTSPPermissions()
            permissions.add_permission_for_role("camera", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
            permissions.add_permission_for_role("camera", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
            factory.set_permissions(permissions)
        server.get_mount_points().add_factory("/live/ch0%d_0" % channel, factory)
    if server.attach(None) == 0:
        print("cannot bind 127.0.0.1:%d" % args.port, file=sys.stderr)
        return 1

    loop = GLib.MainLoop()

    def on_stdin(_fd, _condition):
        loop.quit()
        return False

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
    print("port=%d" % server.get_bound_port(), flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
