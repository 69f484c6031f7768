"""BDAT against DATA: server CPU per MiB of one 10 MiB message per connection.

`ovt-smtpd` as a user runs it (durable --dir, --quiet) and with --no-fsync,
each with --chunking, takes the same message once as DATA (dot-stuffed lines)
and once as BDAT (the message's bytes in 1 MiB chunks, all sent before the
first reply is read); the peers (go-smtp discarding and storing with fsync,
Postfix's smtp-sink, aiosmtpd) take it as DATA, the only way their Debian
packages offer. Every server is pinned to a core of its own and this client
to another; a server's CPU is what the scheduler counted for its threads
(schedstat). Each repeat runs every server and way in an order that rotates
from repeat to repeat; the BDAT/DATA ratio of ovt-smtpd is taken within a
repeat, and every figure is the median over the repeats with its range.
Never part of CI: bench/chunking.sh builds what this needs and runs it.
"""

import argparse
import datetime
import os
import socket
import sys
import time

import bench_driver
from report import median, spread, table
from servers import RunningServer, ServerSetup

MESSAGE = 10 * 1024 * 1024
CHUNK = 1024 * 1024


def make_message():
    """10 MiB of CR LF lines of text, a tenth of them starting with a dot."""
    lines = [b"Subject: chunks\r\n", b"\r\n"]
    size = sum(map(len, lines))
    i = 0
    while size < MESSAGE:
        line = (b"." if i % 10 == 0 else b"") + (b"line %08d " % i) + b"x" * (i % 60) + b"\r\n"
        lines.append(line)
        size += len(line)
        i += 1
    body = b"".join(lines)[:MESSAGE - 2]
    return body + b"\r\n"


def dot_stuffed(message):
    return message.replace(b"\r\n.", b"\r\n..") + b".\r\n"


class Client:
    """One SMTP session over a plain socket, replies read as they come."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.buf = b""

    def reply(self):
        while True:
            start = 0
            end = self.buf.find(b"\r\n")
            while end >= 0:
                line = self.buf[start:end]
                if len(line) >= 4 and line[3:4] == b" ":
                    self.buf = self.buf[end + 2:]
                    return int(line[:3]), line
                start = end + 2
                end = self.buf.find(b"\r\n", start)
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("the server closed the connection")
            self.buf += data

    def command(self, line):
        self.sock.sendall(line + b"\r\n")
        return self.reply()

    def close(self):
        self.sock.close()


def deliver(port, message, stuffed, way):
    """One session, one message; raises unless the message is accepted."""
    c = Client(port)
    try:
        c.reply()
        code, _ = c.command(b"EHLO bench.test")
        if c.command(b"MAIL FROM:<s@bench.test>")[0] != 250:
            raise RuntimeError("MAIL refused")
        if c.command(b"RCPT TO:<r@bench.test>")[0] != 250:
            raise RuntimeError("RCPT refused")
        if way == "BDAT":
            chunks = [message[i:i + CHUNK] for i in range(0, len(message), CHUNK)]
            for n, chunk in enumerate(chunks):
                last = b" LAST" if n + 1 == len(chunks) else b""
                c.sock.sendall(b"BDAT %d%s\r\n" % (len(chunk), last) + chunk)
            codes = [c.reply()[0] for _ in chunks]
        else:
            if c.command(b"DATA")[0] != 354:
                raise RuntimeError("DATA refused")
            c.sock.sendall(stuffed)
            codes = [c.reply()[0]]
        if any(code != 250 for code in codes):
            raise RuntimeError(f"{way} answered {codes}")
        c.command(b"QUIT")
    finally:
        c.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ovt-smtpd", required=True)
    parser.add_argument("--go-smtp", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--messages", type=int, default=8, help="messages per server and way")
    args = parser.parse_args()

    server_cpus, generator_cpus = bench_driver.default_cpus()
    here = os.path.dirname(os.path.abspath(__file__))
    paths = {
        "ovt_smtpd": args.ovt_smtpd, "go_smtp": args.go_smtp, "host": "", "epoll_sink": "",
        "certificate": "", "key": "", "aiosmtpd": os.path.join(here, "aiosmtpd_sink.py"),
        "go_smtp_version": bench_driver.debian_version("golang-github-emersion-go-smtp-dev"),
    }
    setups, _ = bench_driver.build_setups(paths, set(), server_cpus)
    measured = []
    for key in ("ovt", "ovt-nofsync"):
        s = setups[key]
        chunking = ServerSetup(**{**s.__dict__, "key": key + "-chunking",
                                  "title": s.title + " --chunking",
                                  "argv": s.argv + ["--chunking"]})
        measured.append((chunking, ("DATA", "BDAT")))
    for key in ("go-discard", "go-store", "smtp-sink", "aiosmtpd"):
        measured.append((setups[key], ("DATA",)))
    os.sched_setaffinity(0, generator_cpus[:1])
    log_dir = os.path.join(args.work, "chunking")
    os.makedirs(log_dir, exist_ok=True)
    messages = bench_driver.message_directory()
    message = make_message()
    stuffed = dot_stuffed(message)
    mib = len(message) / (1024 * 1024)

    cpu = {}  # (server key, way) -> [ms per MiB, one per repeat]
    busy = []
    for run in range(args.runs):
        order = measured[run % len(measured):] + measured[:run % len(measured)]
        for setup, ways in order:
            with RunningServer(setup, log_dir, message_root=messages) as server:
                for way in (ways if run % 2 == 0 else tuple(reversed(ways))):
                    deliver(server.port, message, stuffed, way)  # warm: buffers, first file
                    before, t0, c0 = server.cpu(), time.monotonic(), time.process_time()
                    for _ in range(args.messages):
                        deliver(server.port, message, stuffed, way)
                    spent = server.cpu() - before
                    wall = time.monotonic() - t0
                    busy.append((time.process_time() - c0) / wall)
                    cpu.setdefault((setup.key, way), []).append(
                        1000 * spent / (args.messages * mib))
            print(f"run {run + 1}: {setup.title} done", flush=True)

    ovt_key = measured[0][0].key
    rows, ratio_rows = [], []
    for setup, ways in measured:
        for way in ways:
            values = cpu[(setup.key, way)]
            rows.append([setup.title, way, spread(values)])
    for setup, ways in measured:
        if "BDAT" not in ways:
            continue
        ratios = [b / d for b, d in zip(cpu[(setup.key, "BDAT")], cpu[(setup.key, "DATA")])]
        ratio_rows.append([setup.title, f"{median(ratios):.2f}× ({min(ratios):.2f}–{max(ratios):.2f})",
                           "held" if median(ratios) <= 1.0 else "missed"])
    ovt_bdat = median(cpu[(ovt_key, "BDAT")])
    ovt_data = median(cpu[(ovt_key, "DATA")])
    lines = [
        "# BDAT against DATA",
        "",
        f"Run {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC on "
        f"{os.cpu_count()} cores; servers on core {server_cpus[0]}, this client on core "
        f"{generator_cpus[0]}; message files in {messages}; {args.runs} repeats of "
        f"{args.messages} messages of {mib:.0f} MiB per server and way, one per connection "
        "(bench/chunking.sh).",
        "",
        "Goal: ovt-smtpd takes a 10 MiB message by BDAT at no more server CPU per MiB than by "
        f"DATA: {ovt_bdat:.2f} ms against {ovt_data:.2f} ms per MiB (medians).",
        "",
        "## Server CPU per MiB",
        "",
        table(["server", "way", "server CPU ms per MiB"], rows),
        "",
        "## BDAT / DATA within each repeat",
        "",
        table(["server", "BDAT / DATA", "goal"], ratio_rows),
        "",
        f"The client was at most {100 * max(busy):.0f} % busy. go-smtp "
        f"{paths['go_smtp_version']}, smtp-sink and aiosmtpd offer no CHUNKING in Debian's "
        "packages: they take DATA only.",
        "",
    ]
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
