"""The servers the benchmark measures, how each is started, and when it is ready.

Every server listens on 127.0.0.1 on a port that was free a moment before.
Each peer runs with the settings that let it go fastest; the component runs in
the benchmark host, which stores every message into a file and deletes it.
"""

import os
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field

READY_TIMEOUT = 20.0


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class ServerSetup:
    key: str
    title: str
    settings: str
    argv: list  # with "{port}" where the port goes
    env: dict = field(default_factory=dict)
    component: bool = False
    diagnostic: bool = False  # shown beside the component, never judged against the goals

    def command(self, port):
        return [a.replace("{port}", str(port)) for a in self.argv]


def build_setups(paths):
    """The servers, in the order of the tables. `paths` names the programs."""
    root_user = os.geteuid() == 0
    sink_argv = ["smtp-sink"] + (["-u", "nobody"] if root_user else [])
    sink_argv += ["-m", "12000", "-t", "300", "127.0.0.1:{port}", "4096"]
    host_argv = [paths["host"], "--port", "{port}", "--timeout", "300", "--tmp", paths["messages"]]
    setups = [
        ServerSetup(
            key="ovt",
            title="component",
            settings="bench/host (ovt-bench-host): accepts everything, names a file for every "
            f"message in MailStart (in a fresh directory under {paths['messages']}) and deletes "
            "it after MailReceived; idle timeout 300 s; the component's own listen backlog",
            argv=host_argv,
            component=True),
        ServerSetup(
            key="smtp-sink",
            title="smtp-sink",
            settings="Postfix smtp-sink, discarding (no dump file), up to 12,000 connections "
            "(-m 12000), timeout 300 s, listen backlog 4096",
            argv=sink_argv),
        ServerSetup(
            key="aiosmtpd",
            title="aiosmtpd",
            settings="aiosmtpd on Debian's python3 with uvloop's loop (asyncio's when uvloop is "
            "missing), a handler that answers 250 and keeps nothing, fixed host name, no size "
            "limit, INFO logging off, listen backlog 4096",
            argv=["/usr/bin/python3", paths["aiosmtpd"], "{port}"]),
        ServerSetup(
            key="smtp-server",
            title="smtp-server",
            settings="nodemailer smtp-server on Node.js, disableReverseLookup, no AUTH or "
            "STARTTLS offered, no logger, body stream drained and dropped, listen backlog 4096",
            argv=["node", paths["smtp_server"], "{port}"],
            env={"NODE_PATH": paths["node_modules"]}),
    ]
    return setups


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


def probe(port, timeout=2.0):
    """One SMTP session that reads the greeting and says QUIT; True when greeted."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            greeting = s.recv(512)
            if not greeting.startswith(b"220"):
                return False
            s.sendall(b"QUIT\r\n")
            s.recv(512)
            return True
    except OSError:
        return False


class RunningServer:
    def __init__(self, setup, log_dir):
        self.setup = setup
        self.port = free_port()
        self.log_path = os.path.join(log_dir, f"{setup.key}-{self.port}.log")
        env = dict(os.environ)
        env.update(setup.env)
        self._log = open(self.log_path, "wb")
        self.process = subprocess.Popen(setup.command(self.port), stdout=self._log,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        env=env)
        self.pid = self.process.pid
        deadline = time.monotonic() + READY_TIMEOUT
        while not probe(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"{setup.title} did not start; see {self.log_path}")
            time.sleep(0.05)
        self.backlog = listen_backlog(self.port)

    @property
    def setup_window(self):
        """Connections the idle helper sets up at once: no more than the listen
        queue holds (backlog + 1 on Linux), so that no attempt is dropped."""
        return max(1, min(64, (self.backlog if self.backlog is not None else 5) + 1))

    def stop(self):
        """Stops the server; returns what it printed."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
