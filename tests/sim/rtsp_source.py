#!/usr/bin/python3
"""An RTSP camera stand-in: GStreamer's RTSP server serving one MP4 file
(H.264 video, AAC audio when the file has it) at its own pace, as a live
camera would, on 127.0.0.1.

Usage: rtsp_source.py FILE [--no-audio] [--port N]

Binds the port given (default 0: one the system chooses), then prints
"port=<bound port>" and a newline on standard output and serves
rtsp://127.0.0.1:<port>/stream until its standard input ends or it is
killed. Each client gets its own playback from the start of the file; when
the file ends the server sends the RTCP BYE that ends the client's stream.
Run with /usr/bin/python3, which has the gi module.
"""
import argparse
import os
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def launch_line(path, audio):
    quoted = path.replace("\\", "\\\\").replace('"', '\\"')
    line = ('( filesrc location="%s" ! qtdemux name=d '
            "d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 " % quoted)
    if audio:
        line += "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 "
    return line + ")"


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
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(os.path.abspath(args.file), not args.no_audio))
    factory.set_shared(False)
    server.get_mount_points().add_factory("/stream", factory)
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
