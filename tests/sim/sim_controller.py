#!/usr/bin/env python3
"""A simulated controller for manual runs (twin of sim_controller.cpp).

Listens on 127.0.0.1 at the given ports (the daemon's -portJava port and any
"overridePort"), reads one frame per connection (4-byte big-endian signed
length, then the JSON text), prints it and answers as --mode says:

  empty     an empty frame, then close (what the daemon expects)
  text      a frame holding --answer, then close
  silent    nothing; the connection stays open until the peer closes
  close     close without answering
  negative  a length field of -1, then silence
  split     the --answer frame in three writes, then close
  two       the --answer frame twice in one write, then close

With --send it is a client instead: sends one request frame to the daemon's
RPC port and prints the synchronous answer in quotes (an empty answer, "",
means the daemon took the request; the reply, if any, comes later to the
controller's port).

Examples:
  sim_controller.py --port 10500 --port 10501
  sim_controller.py --send 10012 '{"header": {...}, "payload": {}}'
Standard library only.
"""
import argparse
import socket
import struct
import sys
import threading
import time


def frame(payload: bytes) -> bytes:
    return struct.pack(">i", len(payload)) + payload


def read_frame(sock):
    """The payload of one frame, or None when the peer closes first."""
    data = b""
    while True:
        if len(data) >= 4:
            (length,) = struct.unpack(">i", data[:4])
            if length < 0:
                return None
            if len(data) >= 4 + length:
                return data[4:4 + length]
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk


def serve_one(conn, port, args, lock, counter, done):
    with conn:
        payload = read_frame(conn)
        if payload is None:
            return
        with lock:
            print("received on %d: %s" % (port, payload.decode("utf-8", "replace")), flush=True)
        answer = frame(args.answer.encode())
        if args.mode == "empty":
            conn.sendall(frame(b""))
        elif args.mode == "text":
            conn.sendall(answer)
        elif args.mode == "split":
            third = len(answer) // 3
            for piece in (answer[:third], answer[third:2 * third], answer[2 * third:]):
                conn.sendall(piece)
                time.sleep(0.01)
        elif args.mode == "two":
            conn.sendall(answer + answer)
        elif args.mode in ("silent", "negative"):
            if args.mode == "negative":
                conn.sendall(struct.pack(">i", -1))
            while conn.recv(4096):
                pass
        # "close": nothing to send
    with lock:
        counter[0] += 1
        if args.count and counter[0] >= args.count:
            done.set()


def listen(port, args, lock, counter, done):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(128)
    bound = server.getsockname()[1]
    print("listening on 127.0.0.1:%d" % bound, flush=True)

    def accept_loop():
        while True:
            conn, _ = server.accept()
            threading.Thread(target=serve_one, args=(conn, bound, args, lock, counter, done),
                             daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()


def send(port, text, timeout):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(frame(text.encode()))
        answer = read_frame(sock)
    if answer is None:
        print("closed without a whole answer frame", file=sys.stderr)
        return 1
    print('synchronous answer: "%s"' % answer.decode("utf-8", "replace"))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, action="append", help="port to listen on (0: a free one)")
    parser.add_argument("--mode", default="empty",
                        choices=["empty", "text", "silent", "close", "negative", "split", "two"])
    parser.add_argument("--answer", default="x", help="answer text of the modes text, split and two")
    parser.add_argument("--count", type=int, default=0, help="exit after this many frames (0: never)")
    parser.add_argument("--send", nargs=2, metavar=("PORT", "JSON"), help="send one request and print the answer")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for an answer (--send)")
    args = parser.parse_args()
    if args.send:
        return send(int(args.send[0]), args.send[1], args.timeout)
    if not args.port:
        parser.error("give --port or --send")
    lock = threading.Lock()
    counter = [0]
    done = threading.Event()
    for port in args.port:
        listen(port, args, lock, counter, done)
    try:
        done.wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
