"""The load: Postfix's smtp-source for plain transactions, the bench's own
tls_load for STARTTLS transactions, a helper for idle connections.

A run shares its sessions and messages over several generator processes
(spread over the server's ports); each one's busy share is its CPU time over
the run's wall time, so that a run can tell whether a generator was the limit.
"""

import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import tcp_counters
from proc_stats import rss_kib

HERE = os.path.dirname(os.path.abspath(__file__))
# The cores the generators are pinned to (taskset -c), set by the driver; ""
# lets them run anywhere.
GENERATOR_CPUS = ""


@dataclass
class Run:
    completed: int  # transactions that completed
    elapsed: float  # wall seconds
    cpu: float  # CPU seconds of the server's processes over the run
    capped: bool  # stopped at the time cap before all messages were sent
    error: str  # what a generator said, if anything
    generators: int = 1
    busy: list = field(default_factory=list)  # each generator's CPU over wall time
    tcp: dict = field(default_factory=dict)  # kernel TCP counters over the run
    allocations: tuple = None  # (calls, bytes, host calls, host bytes) over the run
    waited: float = 0.0  # seconds the server's threads waited for a CPU over the run

    @property
    def rate(self):
        return self.completed / self.elapsed if self.elapsed > 0 else 0.0

    @property
    def cpu_us_per_message(self):
        return self.cpu / self.completed * 1e6 if self.completed else float("nan")

    @property
    def waiting_share(self):
        """The server's time waiting for a CPU over the run's wall time: high on
        a machine that other work keeps busy."""
        return self.waited / self.elapsed if self.elapsed > 0 else float("nan")

    @property
    def busiest(self):
        return max(self.busy) if self.busy else float("nan")

    def per_message(self, index):
        if self.allocations is None or not self.completed:
            return float("nan")
        return self.allocations[index] / self.completed


def smtp_source_argv(port, sessions, messages, length, persistent):
    argv = ["smtp-source", "-c", "-s", str(sessions), "-m", str(messages), "-l", str(length)]
    if persistent:
        argv.append("-d")  # every session keeps its connection for all its messages
    return argv + [f"127.0.0.1:{port}"]


def tls_load_argv(program, port, sessions, messages, length, cap, mode="starttls", groups=""):
    return [program, "127.0.0.1", str(port), str(sessions), str(messages), str(length),
            str(cap), mode] + ([groups] if groups else [])


def smtp_source_count(output):
    """smtp-source -c prints a running count, each value ended by CR."""
    for token in reversed(output.replace(b"\n", b"\r").split(b"\r")):
        if token.strip().isdigit():
            return int(token)
    return 0


def tls_load_count(output):
    for line in output.decode("utf-8", "replace").splitlines():
        if line.startswith("completed="):
            return int(line.split()[0].split("=")[1])
    return 0


def split(total, parts):
    """`total` in `parts` shares that differ by at most one."""
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def _delta(before, after):
    if before is None or after is None:
        return None
    return tuple(a - b for a, b in zip(after, before))


def run_load(server, sessions, messages, length, persistent, cap, generators=1,
             tls_program=None, tls_mode="starttls", groups=""):
    """Runs the generators against `server` until they are done or `cap`
    seconds passed. With `tls_program` the load is TLS transactions (STARTTLS
    or implicit TLS, with the client's `groups`), one per connection;
    otherwise smtp-source."""
    generators = max(1, min(generators, sessions, messages))
    shares = list(zip(split(sessions, generators), split(messages, generators)))
    ports = [server.ports[i % len(server.ports)] for i in range(generators)]
    tcp_before = tcp_counters.read()
    cpu_before = server.cpu()
    waited_before = server.waited()
    alloc_before = server.allocations()
    outputs = [tempfile.TemporaryFile() for _ in shares]
    errors = [tempfile.TemporaryFile() for _ in shares]
    start = time.monotonic()
    procs = []
    for (s, m), port, out, err in zip(shares, ports, outputs, errors):
        argv = (tls_load_argv(tls_program, port, s, m, length, cap, tls_mode, groups)
                if tls_program else smtp_source_argv(port, s, m, length, persistent))
        if GENERATOR_CPUS:
            argv = ["taskset", "-c", GENERATOR_CPUS] + argv
        procs.append(subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL))
    usage, ended = {}, {}
    capped = False
    deadline = start + cap
    while len(usage) < len(procs):
        for p in procs:
            if p.pid in usage:
                continue
            pid, status, rusage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                usage[p.pid] = rusage.ru_utime + rusage.ru_stime
                ended[p.pid] = time.monotonic()
                p.returncode = os.waitstatus_to_exitcode(status)
        if len(usage) == len(procs):
            break
        if time.monotonic() > deadline + (5 if tls_program else 0) and not capped:
            capped = True
            for p in procs:
                if p.pid not in usage:
                    p.terminate()
        time.sleep(0.005)
    finish = min(time.monotonic(), deadline) if capped else time.monotonic()
    elapsed = finish - start
    cpu = server.cpu() - cpu_before
    waited = server.waited() - waited_before
    allocations = _delta(alloc_before, server.allocations())
    tcp = tcp_counters.delta(tcp_before, tcp_counters.read())
    completed, said = 0, []
    for p, out, err in zip(procs, outputs, errors):
        out.seek(0)
        err.seek(0)
        text = out.read()
        completed += tls_load_count(text) if tls_program else smtp_source_count(text)
        message = err.read().decode("utf-8", "replace").strip()
        if tls_program:
            message = "\n".join(line for line in text.decode("utf-8", "replace").splitlines()
                                if line.startswith("first-failure")) or message
        if not message and not capped and p.returncode != 0:
            message = f"generator exited with {p.returncode}"
        if message:
            said.append(message)
        out.close()
        err.close()
    busy = [usage[p.pid] / (ended[p.pid] - start) if ended[p.pid] > start else float("nan")
            for p in procs]
    return Run(completed, elapsed, cpu, capped, "\n".join(said), generators, busy, tcp,
               allocations, waited)


def idle_growth(server, count, tls=False, settle=1.0, limit=180.0):
    """Resident growth of `server` per idle connection, in KiB, with `count`
    open (after STARTTLS and its handshake when `tls`)."""
    rss_before = rss_kib(server.pid)
    argv = [sys.executable, os.path.join(HERE, "idle_clients.py"), "127.0.0.1",
            str(server.port), str(count), str(limit), str(server.setup_window)]
    if tls:
        argv.append("starttls")
    helper = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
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
