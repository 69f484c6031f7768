"""Opens idle SMTP connections and holds them.

Opens COUNT connections to HOST:PORT, at most WINDOW of them being set up at
a time (not yet greeted: the driver keeps this within the server's listen
queue, so that no connection attempt is dropped and retried), and reads each server's greeting line, so that every connection has
been admitted and greeted. Then prints "open COUNT" and holds the connections
until its standard input closes or HOLD seconds have passed, and closes them.

With "starttls" each connection says EHLO and STARTTLS and completes the TLS
handshake (one connection after the other; the certificate is not verified)
before it counts as open.

usage: idle_clients.py HOST PORT COUNT [HOLD] [WINDOW] [starttls]
Exit status 0 when every connection was greeted, 1 otherwise (it then
prints "failed ...").
"""

import errno
import selectors
import socket
import ssl
import sys
import time

SETUP_LIMIT = 300.0  # seconds for all connections to be greeted


def open_all(host, port, count, window):
    sel = selectors.DefaultSelector()
    held, pending, started = [], {}, 0
    deadline = time.monotonic() + SETUP_LIMIT

    def start_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = s.connect_ex((host, port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            raise OSError(err, f"connect: {errno.errorcode.get(err, err)}")
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)

    while len(held) < count:
        while started < count and len(pending) < window:
            start_one()
            started += 1
        if time.monotonic() > deadline:
            raise OSError(f"only {len(held)} greeted within {SETUP_LIMIT:.0f} s")
        for key, _ in sel.select(timeout=1.0):
            s = key.fileobj
            try:
                chunk = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            if not chunk:
                raise OSError(f"connection closed before its greeting after {len(held)}")
            data = pending[s] + chunk
            if b"\n" not in data:
                pending[s] = data
                continue
            if not data.startswith(b"220"):
                raise OSError(f"unexpected greeting {data[:40]!r}")
            sel.unregister(s)
            del pending[s]
            held.append(s)
    sel.close()
    return held


def read_reply(s):
    """Reads one whole SMTP reply; returns its code."""
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("connection closed during a reply")
        data += chunk
        lines = data.split(b"\r\n")
        for line in lines[:-1]:
            if len(line) >= 4 and line[3:4] == b" ":
                return int(line[:3])


def open_all_tls(host, port, count):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    held = []
    deadline = time.monotonic() + SETUP_LIMIT
    while len(held) < count:
        if time.monotonic() > deadline:
            raise OSError(f"only {len(held)} secured within {SETUP_LIMIT:.0f} s")
        s = socket.create_connection((host, port), timeout=30)
        if read_reply(s) != 220:
            raise OSError("no greeting")
        s.sendall(b"EHLO idle.bench\r\n")
        if read_reply(s) != 250:
            raise OSError("EHLO refused")
        s.sendall(b"STARTTLS\r\n")
        if read_reply(s) != 220:
            raise OSError("STARTTLS refused")
        held.append(context.wrap_socket(s, server_hostname=None))
    return held


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
    window = int(sys.argv[5]) if len(sys.argv) > 5 else 32
    tls = len(sys.argv) > 6 and sys.argv[6] == "starttls"
    try:
        held = open_all_tls(host, port, count) if tls else open_all(host, port, count, window)
    except OSError as err:
        print(f"failed: {err}", flush=True)
        return 1
    print(f"open {len(held)}", flush=True)
    deadline = time.monotonic() + hold
    wait = selectors.DefaultSelector()
    try:
        wait.register(sys.stdin, selectors.EVENT_READ)
    except (PermissionError, ValueError):  # not a pipe or terminal: hold for the time alone
        time.sleep(hold)
        deadline = 0
    while time.monotonic() < deadline:
        if wait.select(timeout=max(0.0, deadline - time.monotonic())):
            if not sys.stdin.buffer.read1(4096):
                break
    for s in held:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
