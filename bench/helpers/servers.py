"""The servers the benchmark measures, how each is started, and when it is ready.

Every server listens on 127.0.0.1 on a port that was free a moment before,
pinned with taskset to the cores the driver gives it (never those of the
load). Each peer runs with the settings that let it go fastest. A setup that
stores messages gets a directory of its own for the run ("{dir}" in its
command), made before it starts and removed after it stops. A setup may be
several processes: each on a port of its own (the load is shared over the
ports), or all on one port with SO_REUSEPORT.
"""

import os
import shutil
import signal
import socket
import ssl
import subprocess
import time
from dataclasses import dataclass, field

from proc_stats import run_queue_seconds, schedstat_cpu_seconds

READY_TIMEOUT = 30.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class ServerSetup:
    key: str  # unique, e.g. "ovt-t4"
    title: str  # as the tables show it
    family: str  # "component", "smtp-sink", "aiosmtpd", "smtp-server", "go-smtp"
    cores: int  # threads, processes or GOMAXPROCS it may use
    argv: list  # with "{port}" where the port goes
    settings: str = ""
    env: dict = field(default_factory=dict)
    processes: int = 1
    shared_port: bool = False  # all processes listen on one port (SO_REUSEPORT)
    ready_line: str = "ready"  # what each process prints once it listens; "" for none
    count_allocations: bool = False  # preload the allocation counter
    cpus: str = ""  # the cores it is pinned to (taskset -c), "" for any
    stores: bool = False  # "{dir}" in argv: a fresh directory for every start
    implicit_tls: bool = False  # speaks TLS from the first byte

    @property
    def component(self):
        return self.family == "component"

    def command(self, port, directory=""):
        argv = [a.replace("{port}", str(port)).replace("{dir}", directory) for a in self.argv]
        return (["taskset", "-c", self.cpus] if self.cpus else []) + argv


def listen_backlog(port):
    """The backlog of the socket listening on 127.0.0.1:`port`, as ss shows it
    (for a listener, its Send-Q column); None when ss cannot tell."""
    try:
        out = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=10).stdout.decode()
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 4 and parts[0] == "LISTEN" and parts[2].isdigit():
            return int(parts[2])
    return None


def probe(port, timeout=2.0, implicit_tls=False):
    """One SMTP session that reads the greeting and says QUIT; True when greeted."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as plain:
            s = plain
            if implicit_tls:
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                s = context.wrap_socket(plain)
            greeting = s.recv(512)
            if not greeting.startswith(b"220"):
                return False
            s.sendall(b"QUIT\r\n")
            s.recv(512)
            return True
    except OSError:
        return False


class RunningServer:
    """The processes of one setup, started together; stop() ends them by pid."""

    def __init__(self, setup, log_dir, alloc_counter=None, message_root=None, wrap=None):
        self.setup = setup
        self.directory = ""
        if setup.stores:
            self.directory = os.path.join(message_root or log_dir, f"{setup.key}-{os.getpid()}")
            shutil.rmtree(self.directory, ignore_errors=True)
            os.makedirs(self.directory)
        count = setup.processes
        shared = free_port() if setup.shared_port else None
        self.process_ports = [shared if shared else free_port() for _ in range(count)]
        self.ports = sorted(set(self.process_ports))
        self.port = self.ports[0]
        self.logs, self.processes, self.alloc_files = [], [], []
        for i, port in enumerate(self.process_ports):
            env = dict(os.environ)
            env.update(setup.env)
            if setup.count_allocations and alloc_counter:
                path = os.path.join(log_dir, f"alloc-{setup.key}-{port}-{i}.bin")
                env["LD_PRELOAD"] = alloc_counter
                env["OVT_ALLOC_COUNTER_FILE"] = path
                self.alloc_files.append(path)
            log_path = os.path.join(log_dir, f"{setup.key}-{port}-{i}.log")
            log = open(log_path, "wb")
            self.logs.append((log_path, log))
            argv = setup.command(port, self.directory)
            self.processes.append(subprocess.Popen(
                (wrap or []) + argv, stdout=log, stderr=subprocess.STDOUT,
                stdin=subprocess.DEVNULL, env=env))
        self.pids = [p.pid for p in self.processes]
        self.pid = self.pids[0]
        self._wait_ready()
        self.backlog = listen_backlog(self.port)

    def _wait_ready(self):
        deadline = time.monotonic() + READY_TIMEOUT
        for (log_path, _), process, port in zip(self.logs, self.processes, self.process_ports):
            while not self._ready(log_path, port):
                if process.poll() is not None or time.monotonic() > deadline:
                    self.stop()
                    raise RuntimeError(f"{self.setup.title} did not start; see {log_path}")
                time.sleep(0.05)

    def _ready(self, log_path, port):
        if self.setup.ready_line:
            with open(log_path, "rb") as f:
                if self.setup.ready_line.encode() not in f.read():
                    return False
        return probe(port, implicit_tls=self.setup.implicit_tls)

    def cpu(self):
        """CPU seconds of all the setup's processes so far."""
        return sum(schedstat_cpu_seconds(pid) for pid in self.pids)

    def waited(self):
        """Seconds all the setup's threads have waited for a CPU so far."""
        return sum(run_queue_seconds(pid) for pid in self.pids)

    def allocations(self):
        """(calls, bytes, host's own calls, host's own bytes) so far, or None."""
        if not self.alloc_files:
            return None
        total = [0, 0, 0, 0]
        for path in self.alloc_files:
            with open(path, "rb") as f:
                data = f.read(32)
            for i in range(4):
                total[i] += int.from_bytes(data[8 * i:8 * i + 8], "little")
        return tuple(total)

    @property
    def setup_window(self):
        """Connections the idle helper sets up at once: no more than the listen
        queue holds (backlog + 1 on Linux), so that no attempt is dropped."""
        return max(1, min(64, (self.backlog if self.backlog is not None else 5) + 1))

    def stop(self):
        """Stops the processes; returns what they printed."""
        for p in self.processes:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.processes:
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.directory:
            shutil.rmtree(self.directory, ignore_errors=True)
        text = []
        for log_path, log in self.logs:
            log.close()
            with open(log_path, "rb") as f:
                text.append(f.read().decode("utf-8", "replace"))
        return "\n".join(text)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
