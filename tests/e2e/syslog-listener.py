#!/usr/bin/env python3
"""Takes the place of the system logger in a test namespace.

  syslog-listener.py SOCKET OUTPUT [--echo]

Binds a Unix datagram socket at SOCKET and appends each message it receives to OUTPUT as one
line "<severity> <tag>: <text>" (severity: emerg ... debug), with --echo also to standard output.
Ends on SIGTERM or when its parent process ends.
"""

import os
import re
import select
import signal
import socket
import sys

SEVERITIES = ["emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"]
# "<PRI>" and the optional time stamp "Mmm dd hh:mm:ss " that the C library puts first.
HEADER = re.compile(r"^<(\d{1,3})>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?(.*)$", re.S)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    socket_path, output_path = sys.argv[1], sys.argv[2]
    echo = "--echo" in sys.argv[3:]
    # SIGTERM ends the listener once the lines already sent are written. Its handler only wakes
    # the wait: a line taken from the socket is always written.
    stopping = []
    signal.signal(signal.SIGTERM, lambda *unused: stopping.append(True))
    wake, waker = socket.socketpair()
    wake.setblocking(False)
    waker.setblocking(False)
    signal.set_wakeup_fd(waker.fileno())
    parent = os.getppid()

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if os.path.exists(socket_path):
        os.unlink(socket_path)
    listener.bind(socket_path)
    os.chmod(socket_path, 0o666)
    listener.setblocking(False)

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

        def write_waiting():
            while True:
                try:
                    data = listener.recv(65536)
                except BlockingIOError:
                    return
                write(data)

        while not stopping and os.getppid() == parent:
            select.select([listener, wake], [], [], 1)
            write_waiting()
        write_waiting()
    os._exit(0)


if __name__ == "__main__":
    main()
