#!/usr/bin/env python3
"""Takes the place of the system logger in a test namespace.

  syslog-listener.py SOCKET OUTPUT [--echo]

Binds a Unix datagram socket at SOCKET and appends each message it receives to OUTPUT as one
line "<severity> <tag>: <text>" (severity: emerg ... debug), with --echo also to standard output.
Ends on SIGTERM or when its parent process ends.
"""

import os
import re
import signal
import socket
import sys

SEVERITIES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]
# "<PRI>" and the optional time stamp "Mmm dd hh:mm:ss " that the C library puts first.
HEADER = re.compile(r"^<(\d{1,3})>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?(.*)$", re.S)


class Stop(Exception):
    pass


def stop(*unused):
    raise Stop()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    socket_path, output_path = sys.argv[1], sys.argv[2]
    echo = "--echo" in sys.argv[3:]
    # SIGTERM ends the listener once the lines already sent are written.
    signal.signal(signal.SIGTERM, stop)
    parent = os.getppid()

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(socket_path):
        os.unlink(socket_path)
    listener.bind(socket_path)
    os.chmod(socket_path, 0o666)
    listener.settimeout(1)

    with open(output_path, "a", encoding="utf-8") as output:
        def write(data):
            text = data.decode("utf-8", "replace").rstrip("\n\0")
            match = HEADER.match(text)
            severity, message = (int(match.group(1)) & 7, match.group(2)) if match else (5, text)
            line = "%s %s" % (SEVERITIES[severity], message.rstrip("\n"))
            output.write(line + "\n")
            output.flush()
            if echo:
                print(line, flush=True)

        try:
            while os.getppid() == parent:
                try:
                    data = listener.recv(65536)
                except socket.timeout:
                    continue
                write(data)
        except Stop:
            pass
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        listener.setblocking(False)
        while True:
            try:
                write(listener.recv(65536))
            except (BlockingIOError, InterruptedError):
                break
    os._exit(0)


if __name__ == "__main__":
    main()
