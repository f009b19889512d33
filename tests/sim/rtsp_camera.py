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
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gi  # noqa: E402

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GstRtspServer  # noqa: E402

from rtsp_source import new_factory, new_server, parse_args, serve  # noqa: E402


def main():
    args = parse_args()
    server = new_server(args.port)
    user = os.environ.get("QRVN_RTSP_USER")
    password = os.environ.get("QRVN_RTSP_PASSWORD")
    if user is not None and password is not None:
        auth = GstRtspServer.RTSPAuth()
        token = GstRtspServer.RTSPToken()
        token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, "camera")
        auth.add_basic(GstRtspServer.RTSPAuth.make_basic(user, password), token)
        server.set_auth(auth)
    for channel in range(4):
        factory = new_factory(args)
        if user is not None and password is not None:
            permissions = GstRtspServer.RTSPPermissions()
            permissions.add_permission_for_role("camera", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_ACCESS, True)
            permissions.add_permission_for_role("camera", GstRtspServer.RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, True)
            factory.set_permissions(permissions)
        server.get_mount_points().add_factory("/live/ch0%d_0" % channel, factory)
    return serve(server, args.port)


if __name__ == "__main__":
    sys.exit(main())
