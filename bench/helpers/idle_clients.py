"""Opens idle SMTP connections and holds them.

Connects COUNT times to HOST:PORT, one after the other, and reads each
server's greeting line, so that every connection has been admitted and
greeted. Then prints "open COUNT" and holds the connections until its
standard input closes or HOLD seconds have passed, and closes them.

usage: idle_clients.py HOST PORT COUNT [HOLD]
Exit status 0 when every connection was greeted, 1 otherwise.
"""

import socket
import sys
import time

GREETING_TIMEOUT = 15.0


def read_greeting(sock):
    data = b""
    while b"\n" not in data and len(data) < 4096:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    return data.startswith(b"220")


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
    held = []
    try:
        for _ in range(count):
            sock = socket.create_connection((host, port), timeout=GREETING_TIMEOUT)
            if not read_greeting(sock):
                print(f"failed after {len(held)}: no greeting", flush=True)
                return 1
            held.append(sock)
    except OSError as err:
        print(f"failed after {len(held)}: {err}", flush=True)
        return 1
    print(f"open {len(held)}", flush=True)
    deadline = time.monotonic() + hold
    import select  # noqa: PLC0415

    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, deadline - time.monotonic()))
        if ready and not sys.stdin.buffer.read1(4096):
            break
    for sock in held:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
