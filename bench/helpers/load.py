"""The load: Postfix's smtp-source for transactions, a helper for idle connections."""

import os
import subprocess
import sys
import time
from dataclasses import dataclass, field

import tcp_counters
from proc_stats import cpu_seconds, rss_kib

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class SourceRun:
    completed: int  # DATA commands that completed
    elapsed: float  # wall seconds
    cpu: float  # CPU seconds of the server process over the run
    capped: bool  # stopped at the time cap before all messages were sent
    error: str  # what smtp-source said on stderr, if anything
    tcp: dict = field(default_factory=dict)  # kernel TCP counters over the run

    @property
    def rate(self):
        return self.completed / self.elapsed if self.elapsed > 0 else 0.0

    @property
    def cpu_per_10k(self):
        return self.cpu / self.completed * 10000 if self.completed else float("nan")


def smtp_source_argv(port, sessions, messages, length, persistent):
    argv = ["smtp-source", "-c", "-s", str(sessions), "-m", str(messages), "-l", str(length)]
    if persistent:
        argv.append("-d")  # every session keeps its connection for all its messages
    return argv + [f"127.0.0.1:{port}"]


def last_count(output):
    """smtp-source -c prints a running count, each value ended by CR."""
    for token in reversed(output.replace(b"\n", b"\r").split(b"\r")):
        if token.strip().isdigit():
            return int(token)
    return 0


def run_source(server, sessions, messages, length, persistent, cap):
    """Runs smtp-source against `server` until it is done or `cap` seconds passed."""
    argv = smtp_source_argv(server.port, sessions, messages, length, persistent)
    tcp_before = tcp_counters.read()
    cpu_before = cpu_seconds(server.pid)
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    capped = False
    try:
        out, err = proc.communicate(timeout=cap)
    except subprocess.TimeoutExpired:
        capped = True
        proc.terminate()
        out, err = proc.communicate(timeout=30)
    elapsed = time.monotonic() - start
    cpu = cpu_seconds(server.pid) - cpu_before
    tcp = tcp_counters.delta(tcp_before, tcp_counters.read())
    error = err.decode("utf-8", "replace").strip()
    if not capped and proc.returncode != 0 and not error:
        error = f"smtp-source exited with {proc.returncode}"
    return SourceRun(last_count(out), elapsed, cpu, capped, error, tcp)


def idle_growth(server, count, settle=1.0, limit=120.0):
    """Resident growth of `server` per idle connection, in KiB, with `count` open."""
    rss_before = rss_kib(server.pid)
    helper = subprocess.Popen([sys.executable, os.path.join(HERE, "idle_clients.py"),
                               "127.0.0.1", str(server.port), str(count), str(limit)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = helper.stdout.readline().decode().strip()
        if line != f"open {count}":
            raise RuntimeError(f"idle connections to {server.spec.title}: {line or 'no answer'}")
        time.sleep(settle)
        rss_after = rss_kib(server.pid)
    finally:
        helper.stdin.close()
        helper.wait(timeout=limit + 30)
    return (rss_after - rss_before) / count
