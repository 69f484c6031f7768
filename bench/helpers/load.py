"""The load: Postfix's smtp-source for transactions, a helper for idle connections."""

import os
import resource
import subprocess
import sys
import tempfile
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
    client_busy: float = float("nan")  # CPU share of each smtp-source process, on average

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


def split(total, parts):
    """`total` in `parts` shares that differ by at most one."""
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_source(server, sessions, messages, length, persistent, cap, clients=1):
    """Runs smtp-source against `server` until it is done or `cap` seconds passed.

    The sessions and messages are shared out over `clients` smtp-source
    processes, so that one client process is not what limits a fast server."""
    clients = max(1, min(clients, sessions, messages))
    shares = list(zip(split(sessions, clients), split(messages, clients)))
    tcp_before = tcp_counters.read()
    cpu_before = cpu_seconds(server.pid)
    client_before = children_cpu()
    outputs = [tempfile.TemporaryFile() for _ in shares]
    errors = [tempfile.TemporaryFile() for _ in shares]
    start = time.monotonic()
    procs = [subprocess.Popen(smtp_source_argv(server.port, s, m, length, persistent),
                              stdout=out, stderr=err, stdin=subprocess.DEVNULL)
             for (s, m), out, err in zip(shares, outputs, errors)]
    capped = False
    deadline = start + cap
    while any(p.poll() is None for p in procs):
        if time.monotonic() > deadline:
            capped = True
            for p in procs:
                if p.poll() is None:
                    p.terminate()
            break
        time.sleep(0.01)
    for p in procs:
        p.wait(timeout=30)
    elapsed = (deadline if capped else time.monotonic()) - start
    cpu = cpu_seconds(server.pid) - cpu_before
    client_cpu = children_cpu() - client_before
    tcp = tcp_counters.delta(tcp_before, tcp_counters.read())
    completed, messages_said = 0, []
    for p, out, err in zip(procs, outputs, errors):
        out.seek(0)
        err.seek(0)
        completed += last_count(out.read())
        said = err.read().decode("utf-8", "replace").strip()
        if not said and not capped and p.returncode != 0:
            said = f"smtp-source exited with {p.returncode}"
        if said:
            messages_said.append(said)
        out.close()
        err.close()
    return SourceRun(completed, elapsed, cpu, capped, "\n".join(messages_said), tcp,
                     client_cpu / (elapsed * len(procs)) if elapsed > 0 else float("nan"))


def idle_growth(server, count, settle=1.0, limit=120.0):
    """Resident growth of `server` per idle connection, in KiB, with `count` open."""
    rss_before = rss_kib(server.pid)
    helper = subprocess.Popen([sys.executable, os.path.join(HERE, "idle_clients.py"),
                               "127.0.0.1", str(server.port), str(count), str(limit),
                               str(server.setup_window)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        line = helper.stdout.readline().decode().strip()
        if line != f"open {count}":
            raise RuntimeError(f"idle connections to {server.setup.title}: {line or 'no answer'}")
        time.sleep(settle)
        rss_after = rss_kib(server.pid)
    finally:
        helper.stdin.close()
        helper.wait(timeout=limit + 30)
    return (rss_after - rss_before) / count
