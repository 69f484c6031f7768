"""Runs the whole benchmark and writes bench/RESULTS.md.

The product, `ovt-smtpd` as a user runs it (durable --dir, --quiet), is
measured beside the component alone (bench/host), peers nobody here wrote
(Postfix's smtp-sink, go-smtp discarding and go-smtp storing every message
with an fsync, aiosmtpd) and the floor: a minimal epoll sink, and the same
sink writing every message with open, write, fsync and close. Every server
is pinned to cores of its own and the load to other cores; a server's CPU is
what the scheduler counted for its threads (schedstat). Within every repeat
each scenario starts all its servers and runs them one after the other, in an
order that rotates from repeat to repeat; ratios are taken within a repeat,
and every figure is the median over the repeats with its range. A run is
repeated with more generators while the busiest is above 80 % busy. System
calls (strace -c -f) and allocations (bench/helpers/alloc_counter.c) per
message of the whole program come from runs of their own, never from the
timed ones. See bench/run.sh, which installs and builds what this needs.
"""

import argparse
import datetime
import math
import os
import platform
import re
import resource
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

import component_profile as prof
import load
from load import idle_growth, run_load
from report import fmt, fmt_ratio, held_or_short, median, spread, table
from servers import RunningServer, ServerSetup

BUSY_LIMIT = 0.80  # a generator busier than this may be what limits the run
BIG_MESSAGE = 10 * 1024 * 1024
IDLE_CONNECTIONS = 1000
# The client's key-exchange groups in the TLS scenarios: the same for every
# server, whatever its own preference or the machine's OpenSSL configuration.
TLS_GROUPS = "X25519"


def say(text):
    print(text, flush=True)


def parse_cpus(text):
    """"2-5,7" -> [2, 3, 4, 5, 7]."""
    out = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out += list(range(int(a), int(b) + 1))
        elif part:
            out.append(int(part))
    return out


def default_cpus():
    """Servers on the first usable cores after the first (up to four), the
    generators on the upper half of the rest."""
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < 4:
        return usable[:1], usable
    servers = usable[1:1 + min(4, (len(usable) - 1) // 2)]
    rest = [c for c in usable if c > servers[-1]]
    return servers, rest[1:] if len(rest) > 2 else rest


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


# --- the servers ---------------------------------------------------------


def build_setups(paths, features, server_cpus):
    """Every server configuration, and for those that cannot run here, why."""
    one = cpu_list(server_cpus[:1])
    four = cpu_list(server_cpus[:4])
    n4 = min(4, len(server_cpus))
    ovt = [paths["ovt_smtpd"], "--listen", "127.0.0.1:{port}", "--dir", "{dir}", "--quiet",
           "--timeout", "300"]
    tls_files = ["--tls-cert", paths["certificate"], "--tls-key", paths["key"]]
    host = [paths["host"], "--port", "{port}", "--timeout", "300", "--tmp", "{dir}"]
    go = [paths["go_smtp"]]
    go_tls = ["-cert", paths["certificate"], "-key", paths["key"]]
    sink = ["smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else [])
    sink += ["-m", "12000", "-t", "300", "127.0.0.1:{port}", "4096"]
    ai = ["/usr/bin/python3", paths["aiosmtpd"], "{port}"]
    floor = [paths["epoll_sink"], "{port}"]
    ovt_says = ("ovt-smtpd as shipped: --dir (every message flushed with its directory before "
                "the 250), --quiet")
    host_says = ("bench/host: the component alone, accepting everything; every message into a "
                 "file of its own, deleted after MailReceived")
    go_says = f"go-smtp {paths['go_smtp_version']} (bench/helpers/go_smtp_sink)"
    store_says = ", every message into a new file with fsync before the 250"
    setups, missing = {}, {}

    def add(key, title, family, argv, settings, cpus=one, cores=1, needs=None, **kw):
        setup = ServerSetup(key, title, family, cores, argv, settings, cpus=cpus, **kw)
        if needs and needs not in features:
            missing[key] = f"this build of the component has no {needs}"
        setups[key] = setup

    # One core.
    add("ovt", "ovt-smtpd --dir", "ovt-smtpd", ovt, ovt_says, stores=True,
        ready_line="listening on")
    add("ovt-nofsync", "ovt-smtpd --dir --no-fsync", "ovt-smtpd", ovt + ["--no-fsync"],
        ovt_says.replace("every message flushed with its directory before the 250", "no flush"),
        stores=True, ready_line="listening on")
    add("bench-host", "bench/host (component only)", "component", host, host_says, stores=True)
    add("smtp-sink", "smtp-sink", "smtp-sink", sink,
        "Postfix smtp-sink, discarding, up to 12,000 connections, listen backlog 4096",
        ready_line="")
    add("go-discard", "go-smtp discarding", "go-smtp", go + ["{port}"],
        go_says + ", the body drained into io.Discard, GOMAXPROCS=1", env={"GOMAXPROCS": "1"})
    add("go-store", "go-smtp storing (fsync)", "go-smtp", go + ["-store", "{dir}", "{port}"],
        go_says + store_says + ", GOMAXPROCS=1", env={"GOMAXPROCS": "1"}, stores=True)
    add("aiosmtpd", "aiosmtpd", "aiosmtpd", ai,
        "aiosmtpd on uvloop, a handler that answers 250 and keeps nothing")
    add("floor", "epoll floor", "floor", floor,
        "bench/helpers/epoll_sink.c: one epoll loop, fixed replies, nothing parsed or kept")
    add("floor-fsync", "epoll floor + open/write/fsync/close", "floor", floor + ["{dir}"],
        "the same, every message written with open, one write, fsync and close before the 250",
        stores=True)
    # Four cores.
    add("ovt-t4", "ovt-smtpd --dir --threads 4", "ovt-smtpd", ovt + ["--threads", str(n4)],
        ovt_says + f", {n4} threads on one port", cpus=four, cores=n4, stores=True,
        ready_line="listening on")
    add("bench-host-t4", "bench/host, 4 threads", "component",
        host + ["--threads", str(n4), "--reuse-port"],
        host_says + f"; {n4} threads on one port, each with a directory of its own",
        cpus=four, cores=n4, stores=True, needs="reuse-port", shared_port=True)
    add("go-discard-c4", "go-smtp discarding, 4 cores", "go-smtp", go + ["{port}"],
        go_says + f", discarding, GOMAXPROCS={n4}", cpus=four, cores=n4,
        env={"GOMAXPROCS": str(n4)})
    add("go-store-c4", "go-smtp storing (fsync), 4 cores", "go-smtp",
        go + ["-store", "{dir}", "{port}"], go_says + store_says + f", GOMAXPROCS={n4}",
        cpus=four, cores=n4, env={"GOMAXPROCS": str(n4)}, stores=True)
    add("smtp-sink-p4", "smtp-sink × 4", "smtp-sink", sink,
        f"{n4} smtp-sink processes, each on a port of its own (the generators are spread over "
        "the ports)", cpus=four, cores=n4, processes=n4, ready_line="")
    # TLS, one core: STARTTLS and implicit TLS.
    for mode, flag, label in (("starttls", [], "STARTTLS"), ("implicit", ["--tls", "implicit"],
                                                              "implicit TLS")):
        add(f"ovt-{mode}", "ovt-smtpd --dir", "ovt-smtpd", ovt + tls_files + flag,
            ovt_says + f", {label}", stores=True, ready_line="listening on", needs="starttls",
            implicit_tls=bool(flag))
        add(f"go-discard-{mode}", "go-smtp discarding", "go-smtp",
            go + go_tls + (["-implicit"] if flag else []) + ["{port}"],
            go_says + f", {label}, discarding, GOMAXPROCS=1", env={"GOMAXPROCS": "1"},
            implicit_tls=bool(flag))
        add(f"go-store-{mode}", "go-smtp storing (fsync)", "go-smtp",
            go + go_tls + (["-implicit"] if flag else []) + ["-store", "{dir}", "{port}"],
            go_says + f", {label}" + store_says + ", GOMAXPROCS=1", env={"GOMAXPROCS": "1"},
            stores=True, implicit_tls=bool(flag))
    add("bench-host-starttls", "bench/host (component only)", "component",
        host + tls_files, host_says + ", STARTTLS", stores=True, needs="starttls")
    add("aiosmtpd-starttls", "aiosmtpd", "aiosmtpd", ai + [paths["certificate"], paths["key"]],
        "aiosmtpd as above, STARTTLS offered")
    return setups, missing


# --- the scenarios -------------------------------------------------------


@dataclass
class Goal:
    text: str
    values: list  # one figure per repeat
    required: float
    higher_is_better: bool = True
    is_ratio: bool = True


@dataclass
class Scenario:
    key: str
    title: str
    kind: str  # "tx", "big", "idle"
    servers: list
    sessions: int = 0
    messages: int = 0
    length: int = 1024
    persistent: bool = False
    tls: str = ""  # "", "starttls" or "implicit"
    on_disk: bool = False  # message files on the disk directory instead of the tmpfs
    cap: float = 15.0
    description: str = ""
    results: dict = field(default_factory=dict)  # setup key -> [Run or KiB] per repeat
    generators: dict = field(default_factory=dict)  # setup key -> generators to start with


ONE_CORE = ["ovt", "ovt-nofsync", "bench-host", "smtp-sink", "go-discard", "go-store",
            "aiosmtpd", "floor", "floor-fsync"]
FOUR_CORES = ["ovt-t4", "ovt", "bench-host-t4", "bench-host", "go-discard-c4", "go-store-c4",
              "smtp-sink-p4", "aiosmtpd"]
TLS_DESCRIPTION = ("bench/helpers/tls_load.c: one transaction per connection with a full TLS "
                   f"handshake (no resumption; ECDSA P-256 certificate made for the run; the "
                   f"client offers the group {TLS_GROUPS} only), EHLO, MAIL, RCPT, DATA with "
                   "1 KiB, QUIT, close_notify.")


def build_scenarios(quick):
    q = 10 if quick else 1
    cap = 4.0 if quick else 15.0
    return [
        Scenario("persistent", "persistent connections, 1 KiB, one core", "tx", ONE_CORE, 100,
                 40000 // q, persistent=True, cap=cap,
                 description="100 sessions of smtp-source -d: every session keeps its "
                 "connection for all its messages. With fewer sessions (20) on a shared "
                 "machine the rate is bounded by the round trips of the sessions, not by the "
                 "server: the server busy column shows how close each server came to its core."),
        Scenario("single", "one message per connection, 1 KiB, one core", "tx", ONE_CORE, 100,
                 20000 // q, cap=cap, description="100 sessions of smtp-source, a new "
                 "connection for every message."),
        Scenario("threads", "four cores, persistent connections, 1 KiB", "tx", FOUR_CORES, 400,
                 80000 // q, persistent=True, cap=cap,
                 description="400 sessions of smtp-source -d. Four-core servers are pinned to "
                 "four cores, the one-core rows (ovt-smtpd and bench/host with one thread, "
                 "aiosmtpd) to the first of them."),
        Scenario("starttls", "STARTTLS, one message per connection, one core", "tx",
                 ["ovt-starttls", "bench-host-starttls", "go-discard-starttls",
                  "go-store-starttls", "aiosmtpd-starttls"], 20, 4000 // q, tls="starttls",
                 cap=cap, description=TLS_DESCRIPTION),
        Scenario("implicit", "implicit TLS, one message per connection, one core", "tx",
                 ["ovt-implicit", "go-discard-implicit", "go-store-implicit"], 20, 4000 // q,
                 tls="implicit", cap=cap, description=TLS_DESCRIPTION.replace(
                     "with a full", "speaking TLS from the first byte, a full")),
        Scenario("disk", "50 clients, fsync on a disk, persistent connections, 1 KiB", "tx",
                 ["ovt", "floor-fsync", "go-store"], 50, 20000 // q, persistent=True,
                 on_disk=True, cap=cap,
                 description="50 sessions of smtp-source -d; the message files of every "
                 "storing server on the disk directory (see the machine table), not on tmpfs. "
                 "The floor with fsync flushes one message after the other on its loop: one "
                 "fsync per message."),
        Scenario("big", "one 10 MiB message per connection", "big",
                 ["ovt", "bench-host", "smtp-sink", "go-store"], 1, 2 if quick else 5,
                 length=BIG_MESSAGE, cap=60.0,
                 description="One session sends the messages one after the other, a new "
                 "connection each."),
        Scenario("idle", f"{IDLE_CONNECTIONS:,} idle connections", "idle",
                 ["ovt", "smtp-sink", "go-discard", "aiosmtpd"], IDLE_CONNECTIONS,
                 description="Growth of the server's resident size (VmRSS) from before the "
                 "connections to one second after the last greeting, per connection; a fresh "
                 "server for every repeat."),
        Scenario("tls-idle", f"{IDLE_CONNECTIONS:,} idle TLS connections", "idle",
                 ["ovt-starttls", "go-discard-starttls", "aiosmtpd-starttls"], IDLE_CONNECTIONS,
                 tls="starttls", description="As the idle scenario, each connection after "
                 "STARTTLS and its handshake."),
    ]


def goals_of(sc, counts):
    """The goals a scenario measures, from its runs (and the per-message
    counts of the profile runs in `counts`)."""
    r = sc.results

    def per_repeat(a, b, metric):
        out = []
        for x, y in zip(r.get(a, []), r.get(b, [])):
            vx, vy = metric(x), metric(y)
            out.append(vx / vy if vy and not math.isnan(vx) and not math.isnan(vy)
                       else float("nan"))
        return out

    def rate(run):
        return run.rate

    def cpu(run):
        return run.cpu_us_per_message

    goals = []
    if sc.key == "persistent":
        goals += [
            Goal("tx/s ≥ 1.2 × go-smtp storing with fsync", per_repeat("ovt", "go-store", rate),
                 1.2),
            Goal("tx/s ≥ 1.0 × smtp-sink", per_repeat("ovt", "smtp-sink", rate), 1.0),
            Goal("CPU per message ≤ 1.3 × the floor with open/write/fsync/close",
                 per_repeat("ovt", "floor-fsync", cpu), 1.3, False),
            Goal("system calls per message ≤ 16 (whole program, strace -c -f)",
                 counts.get(("persistent", "syscalls"), []), 16, False, False),
            Goal("allocations per message ≤ 8 (whole program)",
                 counts.get(("persistent", "allocations"), []), 8, False, False),
        ]
    elif sc.key == "single":
        goals.append(Goal("tx/s ≥ 1.2 × go-smtp storing with fsync",
                          per_repeat("ovt", "go-store", rate), 1.2))
    elif sc.key == "threads":
        goals += [
            Goal("--threads 4 ≥ 3.7 × one thread", per_repeat("ovt-t4", "ovt", rate), 3.7),
            Goal("CPU per message, --threads 4 ≤ 1.05 × one thread (flat)",
                 per_repeat("ovt-t4", "ovt", cpu), 1.05, False),
            Goal("--threads 4 ≥ 1.0 × go-smtp storing on four cores",
                 per_repeat("ovt-t4", "go-store-c4", rate), 1.0),
        ]
    elif sc.key in ("starttls", "implicit"):
        goals.append(Goal("tx/s ≥ 1.0 × go-smtp discarding",
                          per_repeat(f"ovt-{sc.key}", f"go-discard-{sc.key}", rate), 1.0))
        goals.append(Goal("tx/s ≥ 1.0 × go-smtp storing with fsync",
                          per_repeat(f"ovt-{sc.key}", f"go-store-{sc.key}", rate), 1.0))
    elif sc.key == "disk":
        goals.append(Goal("tx/s ≥ 5 × one fsync per message (the floor with fsync)",
                          per_repeat("ovt", "floor-fsync", rate), 5.0))
    elif sc.key == "idle":
        goals.append(Goal("resident KiB per idle connection ≤ 1.5", r.get("ovt", []), 1.5,
                          False, False))
    elif sc.key == "tls-idle":
        goals.append(Goal("resident KiB per idle TLS connection ≤ 64", r.get("ovt-starttls", []),
                          64, False, False))
    return goals


def cpu_ms_per_mib(run):
    mib = run.completed * BIG_MESSAGE / 1048576
    return run.cpu / mib * 1000 if mib else float("nan")


def mib_per_s(run):
    return run.completed * BIG_MESSAGE / 1048576 / run.elapsed if run.elapsed > 0 else 0.0


# --- running -------------------------------------------------------------


class Bench:
    def __init__(self, args, paths, features):
        self.args = args
        self.paths = paths
        self.server_cpus, self.generator_cpus = args.server_cpus, args.generator_cpus
        load.GENERATOR_CPUS = cpu_list(self.generator_cpus)
        self.setups, self.missing = build_setups(paths, features, self.server_cpus)
        self.scenarios = build_scenarios(args.quick)
        if args.only:
            self.scenarios = [s for s in self.scenarios if s.key in args.only.split(",")]
        self.log_dir = os.path.join(args.work, "logs")
        os.makedirs(self.log_dir, exist_ok=True)
        self.max_generators = max(1, min(args.max_generators, len(self.generator_cpus) * 2))
        self.host_checks = []
        self.notes = []
        self.profiles = []
        self.counts = {}  # (scenario key, "syscalls"|"allocations") -> [per message]

    def available(self, sc):
        return [k for k in sc.servers if k not in self.missing]

    def start(self, sc, key, **kw):
        root = self.paths["disk"] if sc.on_disk else self.paths["messages"]
        return RunningServer(self.setups[key], self.log_dir, self.paths["alloc_counter"],
                             message_root=root, **kw)

    def load(self, sc, server, sessions, messages, cap, generators, length=None):
        return run_load(server, sessions, messages, length or sc.length, sc.persistent, cap,
                        generators, self.paths["tls_load"] if sc.tls else None, sc.tls or
                        "starttls", TLS_GROUPS if sc.tls else "")

    def measure(self, sc, server, setup):
        """One run, repeated with more generators while the busiest is over the
        limit; gives the last run and the transactions of all of them."""
        # At least one generator per port, so that every process of the setup gets load.
        first = 1 if sc.kind == "big" else max(2, len(server.ports), setup.cores)
        generators = sc.generators.get(setup.key, first)
        sent = 0
        while True:
            run = self.load(sc, server, sc.sessions, sc.messages, sc.cap, generators)
            sent += run.completed
            limit = min(self.max_generators, sc.sessions)
            if run.busiest > BUSY_LIMIT and run.generators < limit:
                generators = min(limit, run.generators * 2)
                say(f"    {setup.title}: a generator was {run.busiest * 100:.0f} % busy with "
                    f"{run.generators}; again with {generators}")
                continue
            sc.generators[setup.key] = run.generators
            return run, sent

    def run_transactions(self, sc, order, repeat):
        servers = {}
        try:
            for key in order:
                servers[key] = self.start(sc, key)
            sent = {key: 0 for key in order}
            for key in order:
                warm = self.load(sc, servers[key], min(sc.sessions, 20), 50 if sc.tls else 300,
                                 10, 2, 1024)
                sent[key] += warm.completed
            for key in order:
                setup = self.setups[key]
                run, completed = self.measure(sc, servers[key], setup)
                sent[key] += completed
                sc.results.setdefault(key, []).append(run)
                say(f"  [{repeat + 1}] {sc.key}: {setup.title}: {run.completed:,} in "
                    f"{run.elapsed:.2f} s = {run.rate:,.0f}/s, CPU {run.cpu_us_per_message:.1f} "
                    f"µs/message, {run.generators} generators (busiest "
                    f"{run.busiest * 100:.0f} %), server waited for a CPU "
                    f"{run.waiting_share * 100:.0f} %"
                    f"{' (time cap)' if run.capped else ''}"
                    f"{', ' + run.error.splitlines()[-1][:100] if run.error else ''}")
                time.sleep(0.3)
        finally:
            outputs = {key: s.stop() for key, s in servers.items()}
        for key in order:
            if self.setups[key].family in ("ovt-smtpd", "component") and key in outputs:
                self.host_checks.append(self.host_check(sc, self.setups[key], outputs[key],
                                                        sent[key]))

    @staticmethod
    def host_check(sc, setup, output, sent):
        """Compares what the host received with what the generators saw complete."""
        counts = re.findall(r"stopped received=(\d+) failures=(\d+)", output)
        counts += [(n, "0") for n in re.findall(r"stopped: (\d+) messages? accepted", output)]
        if not counts:
            return f"{sc.key}, {setup.title}: the host printed no count at exit (see its log)"
        received = sum(int(a) for a, _ in counts)
        failures = sum(int(b) for _, b in counts)
        text = (f"{sc.key}, {setup.title}: the generators counted {sent:,} transactions, the "
                f"host received {received:,} messages, {failures} file failures")
        return text + (" (agree)" if received == sent else
                       f" (differ by {received - sent:+,}: a run cut at its time cap can "
                       "leave messages received but not counted)")

    def run_idle(self, sc, order, repeat):
        for key in order:
            setup = self.setups[key]
            with self.start(sc, key) as server:
                time.sleep(0.3)
                kib = idle_growth(server, sc.sessions, tls=bool(sc.tls))
            sc.results.setdefault(key, []).append(kib)
            say(f"  [{repeat + 1}] {sc.key}: {setup.title}: {kib:.2f} KiB per connection")

    def run(self):
        for repeat in range(self.args.runs):
            for sc in self.scenarios:
                keys = self.available(sc)
                if not keys:
                    continue
                shift = repeat % len(keys)
                order = keys[shift:] + keys[:shift]
                say(f"== repeat {repeat + 1}: {sc.title}")
                try:
                    if sc.kind == "idle":
                        self.run_idle(sc, order, repeat)
                    else:
                        self.run_transactions(sc, order, repeat)
                except RuntimeError as failure:
                    # One scenario that cannot run does not cost the others' figures.
                    say(f"  [{repeat + 1}] {sc.key}: not measured: {failure}")
                    self.notes.append(f"{sc.key}, repeat {repeat + 1}: not measured: {failure}")
        self.measure_counts()
        if self.args.profile:
            self.profiles += self.measure_profiles()

    def count_run(self, sc, key, messages, tracer):
        """A run of `messages` under strace or the allocation counter, never timed."""
        persistent = sc.persistent
        setup = self.setups[key]
        if tracer == "strace":
            with self.start(sc, key) as server:
                return prof.syscalls_per_transaction(server, lambda: self.load(
                    sc, server, sc.sessions, messages, 120, 2))
        counted = ServerSetup(**{**setup.__dict__, "count_allocations": True,
                                 "key": key + "-alloc"})
        with RunningServer(counted, self.log_dir, self.paths["alloc_counter"],
                           message_root=self.paths["messages"]) as server:
            self.load(sc, server, sc.sessions, 300, 10, 2)  # warm: pools, first connections
            before = server.allocations()
            run = self.load(sc, server, sc.sessions, messages, 120, 2)
            after = server.allocations()
        per = (after[0] - before[0]) / max(run.completed, 1)
        return per, (f"{setup.title}: {run.completed:,} messages "
                     f"({'persistent' if persistent else 'one per connection'}), "
                     f"{after[0] - before[0]:,} allocations: {per:.2f} per message")

    def measure_counts(self):
        """System calls and allocations per message of the whole program."""
        wanted = {"persistent": ["ovt", "bench-host", "floor-fsync", "go-store", "smtp-sink"],
                  "single": ["ovt", "bench-host", "floor-fsync"], "threads": ["ovt-t4"]}
        repeats = 1 if self.args.quick else 2
        messages = 400 if self.args.quick else 4000
        calls_text, alloc_text = [], []
        for sc in self.scenarios:
            for key in wanted.get(sc.key, []):
                if key in self.missing:
                    continue
                say(f"== counting: {sc.key}, {self.setups[key].title}")
                for _ in range(repeats):
                    per, text = self.count_run(sc, key, messages, "strace")
                    calls_text.append(f"{sc.key}: {text}")
                    if key.startswith("ovt"):
                        self.counts.setdefault((sc.key, "syscalls"), []).append(per)
                    if self.setups[key].family not in ("ovt-smtpd", "component"):
                        break
                if self.setups[key].family in ("ovt-smtpd", "component"):
                    per, text = self.count_run(sc, key, messages, "alloc")
                    alloc_text.append(f"- {sc.key}: {text}")
                    if key.startswith("ovt"):
                        self.counts.setdefault((sc.key, "allocations"), []).append(per)
        if calls_text:
            self.profiles.append(("system calls per message (strace -c -f, whole program)",
                                  "\n\n".join(calls_text)))
        if alloc_text:
            self.profiles.append(("allocations per message (whole program: malloc, calloc, "
                                  "realloc and the aligned ones; bench/helpers/alloc_counter.c)",
                                  "\n".join(alloc_text)))

    def measure_profiles(self):
        if not prof.perf_works():
            return [("not taken", "perf cannot record here.")]
        say("== profiling (perf)")
        sc = next((s for s in build_scenarios(False) if s.key == "persistent"))
        out = []
        for key in ("ovt", "bench-host"):
            with self.start(sc, key) as server:
                def persistent_load():
                    r = self.load(sc, server, 20, 20000, 60, 2)
                    return (f"{r.completed:,} messages, 20 sessions, persistent connections, "
                            f"{r.rate:,.0f}/s, server CPU {r.cpu:.2f} s.")
                out.append((f"persistent connections, {self.setups[key].title} (perf record -e "
                            "cpu-clock)", prof.perf_profile(server, self.args.work,
                                                           persistent_load)))
        return out

    # --- reporting -------------------------------------------------------

    def scenario_table(self, sc):
        keys = self.available(sc)
        if sc.kind == "idle":
            rows = [[self.setups[k].title, spread(sc.results.get(k, []))] for k in keys]
            return table(["server", "resident KiB per connection"], rows)
        rows = []
        for k in keys:
            runs = sc.results.get(k, [])
            if sc.kind == "big":
                rows.append([self.setups[k].title, spread([mib_per_s(x) for x in runs]),
                             spread([cpu_ms_per_mib(x) for x in runs]),
                             spread([x.busiest * 100 for x in runs]) + " %"])
                continue
            ratio = "—"
            ref = self.reference(sc, self.setups[k])
            if ref and k != ref:
                ours = sc.results.get(ref, [])
                ratio = spread([a.rate / b.rate if b.rate else float("nan")
                                for a, b in zip(ours, runs)], fmt_ratio)
            rows.append([self.setups[k].title, self.setups[k].cpus,
                         spread([x.rate for x in runs]), ratio,
                         spread([x.cpu_us_per_message for x in runs]),
                         spread([x.cpu / x.elapsed / self.setups[k].cores * 100
                                 if x.elapsed > 0 else float("nan") for x in runs]) + " %",
                         " / ".join(str(x.generators) for x in runs),
                         spread([x.busiest * 100 for x in runs]) + " %",
                         spread([x.waiting_share * 100 for x in runs]) + " %",
                         "yes" if any(x.capped for x in runs) else ""])
        if sc.kind == "big":
            return table(["server", "MiB/s (wall)", "server CPU ms per MiB", "generator busy"],
                         rows)
        head = ["server", "cores", "tx/s", "ovt-smtpd on as many cores ÷ server",
                "server CPU µs per message", "server busy (CPU over wall, per core)",
                "generators per repeat", "busiest generator", "server waited for a CPU",
                "time cap"]
        return table(head, rows)

    def reference(self, sc, setup):
        """The ovt-smtpd row a server's rate is compared with: the one on as
        many cores."""
        for key in sc.servers:
            s = self.setups[key]
            if s.family == "ovt-smtpd" and s.cores == setup.cores and key not in self.missing:
                return key
        return None

    def goal_rows(self, sc):
        rows = []
        component_missing = [k for k in sc.servers if k in self.missing and
                             self.setups[k].component]
        for g in goals_of(sc, self.counts):
            values = [v for v in g.values if not math.isnan(v)]
            if not values:
                why = ("skipped: " + self.missing[component_missing[0]]) if component_missing \
                    else "not measured"
                rows.append([g.text, "—", why])
                continue
            shown = spread(values, fmt_ratio if g.is_ratio else fmt)
            rows.append([g.text, shown, held_or_short(median(values), g.required,
                                                      g.higher_is_better)])
        return rows

    def markdown(self, facts, started):
        out = ["# Benchmark: ovt-smtpd, the component alone, peers and the floor", "",
               f"Written by `bash bench/run.sh{' --quick' if self.args.quick else ''}` "
               f"({'quick: every scenario once with short runs' if self.args.quick else f'{self.args.runs} repeats'}). "
               "Every server listens on 127.0.0.1, pinned (taskset) to the cores in its row; "
               f"the load runs on cores {cpu_list(self.generator_cpus)} only. Within a repeat "
               "each scenario starts all its servers and runs them one after the other in an "
               "order that rotates from repeat to repeat; ratios are taken within a repeat; "
               "every figure is the median over the repeats with its range (min–max) in "
               "parentheses. The load is Postfix's `smtp-source` (plain) or the bench's "
               "`tls_load` (TLS), shared over several generator processes; a run is repeated "
               "with twice the generators while the busiest was above "
               f"{BUSY_LIMIT * 100:.0f} % busy (CPU time over wall time), up to "
               f"{self.max_generators}. A run ends when the generators are done or at its time "
               "cap. Server CPU is the time the scheduler counted on a CPU for all the server's "
               "threads and processes (`/proc/PID/task/*/schedstat`). `ovt-smtpd` runs as "
               "shipped, durable: every message and its directory are flushed before the 250. "
               "Storing servers keep their files for the run (removed after it); the others "
               "keep nothing.", "", "## Machine and build", "",
               table(["", ""], facts), ""]
        summary = []
        for sc in self.scenarios:
            for row in self.goal_rows(sc):
                summary.append([sc.title] + row)
        out += ["## Goals", "", table(["scenario", "goal", "figure", "verdict"], summary), ""]
        for sc in self.scenarios:
            out += [f"## {sc.title}", ""]
            if sc.description:
                out += [sc.description, ""]
            skipped = [f"{self.setups[k].title if k not in ('ovt-t4', 'ovt-p4') else k}: "
                       f"skipped, {self.missing[k]}" for k in sc.servers if k in self.missing]
            skipped = [s.replace("ovt-t4", "component, 4 threads")
                       .replace("ovt-p4", "component, 4 processes") for s in skipped]
            if self.available(sc):
                out += [self.scenario_table(sc), ""]
            out += [f"- {s}" for s in dict.fromkeys(skipped)]
            if skipped:
                out.append("")
            out += [table(["goal", "figure", "verdict"], self.goal_rows(sc)), ""]
        saturated = [f"{sc.key}, {self.setups[k].title}" for sc in self.scenarios
                     if sc.kind != "idle" for k, runs in sc.results.items()
                     if any(r.busiest > BUSY_LIMIT for r in runs)]
        waits = [r.waiting_share for sc in self.scenarios if sc.kind != "idle"
                 for k, runs in sc.results.items() if self.setups[k].cores == 1 for r in runs]
        worst = max([w for w in waits if not math.isnan(w)], default=0.0)
        out += ["## Waiting for a CPU", "",
                "\"Server waited for a CPU\" is the time the server's threads spent runnable "
                "but not running (the run-queue wait of /proc/PID/task/*/schedstat) over the "
                "run's wall time, summed over its threads and processes (so above 100 % for "
                "several). On an otherwise idle machine it stays near 0 %; "
                + (f"here a one-core server waited up to {worst * 100:.0f} % of a run: other "
                   "work on the machine took CPUs from the servers and the generators, and "
                   "the rates are lower and noisier than the machine can do (the ratios, "
                   "taken within a repeat, suffer less)." if worst > 0.10 else
                   f"here no one-core server waited more than {worst * 100:.0f} %."), ""]
        out += ["## Generators", "",
                ("Every run ended with its busiest generator at or below "
                 f"{BUSY_LIMIT * 100:.0f} % busy." if not saturated else
                 f"Runs whose busiest generator stayed above {BUSY_LIMIT * 100:.0f} % with "
                 f"{self.max_generators} generators (or one per session), where the "
                 "generator may be the limit: " + "; ".join(saturated) + "."), ""]
        out += ["## Servers", "", table(["server", "settings"], [
            [s.title + (" (TLS)" if k.endswith("-tls") else ""), s.settings]
            for k, s in self.setups.items()
            if any(k in sc.servers for sc in self.scenarios)]), ""]
        for title, text in self.profiles:
            out += [f"## Profile: {title}", "", text, ""]
        out += ["## Runs", "", self.runs_table(), ""]
        out += [f"- {c}" for c in self.host_checks] + [f"- {n}" for n in self.notes]
        out += ["", f"Bench time: {(time.monotonic() - started) / 60:.1f} min."]
        return "\n".join(out) + "\n"

    def runs_table(self):
        rows = []
        for sc in self.scenarios:
            if sc.kind == "idle":
                continue
            for k, runs in sc.results.items():
                for i, r in enumerate(runs):
                    rows.append([sc.key, self.setups[k].title, i + 1, f"{r.completed:,}",
                                 f"{r.elapsed:.2f}", f"{r.rate:,.0f}", f"{r.cpu:.2f}",
                                 r.generators, " ".join(f"{b * 100:.0f}" for b in r.busy),
                                 f"{r.waiting_share * 100:.0f}",
                                 "yes" if r.capped else "",
                                 r.tcp.get("ListenOverflows", 0),
                                 (r.error.splitlines()[-1][:80] if r.error else "")])
        return table(["scenario", "server", "repeat", "completed", "seconds", "tx/s",
                      "server CPU s", "generators", "busy % each", "server waited %", "cap",
                      "overflows",
                      "generator said"], rows)



# --- facts ---------------------------------------------------------------


def command_output(argv):
    try:
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=20).stdout.decode("utf-8", "replace").strip()
    except (OSError, subprocess.TimeoutExpired):
        return "n/a"


def debian_version(package):
    return command_output(["dpkg-query", "-W", "-f=${Version}", package]) or "n/a"


def message_directory():
    """Where the storing servers keep message files: $BENCH_MESSAGE_DIR, else
    a tmpfs (/dev/shm), else the temporary directory. On a disk file system
    the cost of creating a file per message drifts with what ran before (the
    disk scenario measures that apart)."""
    chosen = os.environ.get("BENCH_MESSAGE_DIR")
    if chosen:
        return chosen
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        return "/dev/shm"
    return os.environ.get("TMPDIR", "/tmp")


def disk_directory(work):
    """Where the disk scenario keeps message files: $BENCH_DISK_DIR, else a
    directory under bench/work (on the file system of the checkout)."""
    chosen = os.environ.get("BENCH_DISK_DIR") or os.path.join(work, "disk")
    os.makedirs(chosen, exist_ok=True)
    return chosen


def file_system_of(path):
    out = command_output(["df", "--output=fstype,source", path]).splitlines()
    return out[-1].strip() if len(out) > 1 else "n/a"


def machine_facts(args, paths, features, load):
    model = "n/a"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    return [
        ["date", datetime.datetime.now().strftime("%Y-%m-%d %H:%M")],
        ["commit measured", args.revision],
        ["working tree", args.tree],
        ["build type", "Release (CMAKE_BUILD_TYPE=Release, build-bench/)"],
        ["component offers", features or "neither ReusePort nor TLS"],
        ["cores", f"{os.cpu_count()} ({len(os.sched_getaffinity(0))} usable), {model}"],
        ["memory", f"{mem_kib / 1024 / 1024:.1f} GiB"],
        ["kernel", platform.release()],
        ["load average (1 min) at the start and the end", load],
        ["server cores (one-core rows: the first)", cpu_list(args.server_cpus)],
        ["generator cores", cpu_list(args.generator_cpus)],
        ["message files", f"{paths['messages']} ({file_system_of(paths['messages'])})"],
        ["message files, disk scenario", f"{paths['disk']} ({file_system_of(paths['disk'])})"],
        ["compiler", command_output(["c++", "--version"]).splitlines()[0]],
        ["Postfix (smtp-sink, smtp-source)", debian_version("postfix")],
        ["go-smtp", f"{paths['go_smtp_version']}, {command_output(['go', 'version'])}"],
        ["aiosmtpd", f"{debian_version('python3-aiosmtpd')}, uvloop "
                     f"{debian_version('python3-uvloop')}"],
        ["OpenSSL", command_output(["openssl", "version"])],
    ]


BEGIN_MARK = "<!-- bench/run.sh -->"
END_MARK = "<!-- /bench/run.sh -->"


def write_keeping_other_sections(path, text):
    """Writes this run's part of RESULTS.md between its markers and keeps the
    sections other scripts of bench/ wrote (bench/python, bench/capture...).
    A file from before the markers: this run's part was everything up to its
    "Bench time:" line."""
    old = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    block = f"{BEGIN_MARK}\n{text.rstrip()}\n{END_MARK}\n"
    if BEGIN_MARK in old and END_MARK in old:
        before = old[:old.index(BEGIN_MARK)]
        after = old[old.index(END_MARK) + len(END_MARK):].lstrip("\n")
    else:
        before = ""
        end = re.search(r"^Bench time: .*$", old, re.M)
        after = old[end.end():].lstrip("\n") if end else old
    with open(path, "w") as f:
        f.write(before + block + ("\n" + after if after else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ovt-smtpd", required=True, help="the ovt-smtpd program")
    parser.add_argument("--host", required=True, help="the ovt-bench-host program")
    parser.add_argument("--epoll-sink", required=True, help="the epoll_sink program")
    parser.add_argument("--go-smtp", required=True, help="the go-smtp sink program")
    parser.add_argument("--tls-load", required=True, help="the tls_load program")
    parser.add_argument("--alloc-counter", required=True, help="alloc_counter.so")
    parser.add_argument("--certificate", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--work", required=True, help="directory for logs and data")
    parser.add_argument("--out", required=True, help="the markdown file to write")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true",
                        help="every scenario once, with short runs")
    parser.add_argument("--only", help="comma-separated scenario keys")
    parser.add_argument("--max-generators", type=int, default=16)
    parser.add_argument("--no-profile", dest="profile", action="store_false")
    parser.add_argument("--revision", default="n/a")
    parser.add_argument("--tree", default="n/a")
    parser.add_argument("--server-cpus", type=parse_cpus,
                        help="cores for the servers (the first for one-core rows), e.g. 1-4")
    parser.add_argument("--generator-cpus", type=parse_cpus,
                        help="cores for the load, e.g. 6-14")
    args = parser.parse_args()
    if args.quick:
        args.runs, args.profile = 1, False
    servers, generators = default_cpus()
    args.server_cpus = args.server_cpus or servers
    args.generator_cpus = args.generator_cpus or generators
    if set(args.server_cpus) & set(args.generator_cpus):
        parser.error("the servers' and the generators' cores overlap")
    # A stop request unwinds like an error, so that every server started is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 20000)), hard))
    here = os.path.dirname(os.path.abspath(__file__))
    features = command_output([args.host, "--features"])
    paths = {
        "messages": message_directory(),
        "disk": disk_directory(args.work),
        "ovt_smtpd": args.ovt_smtpd,
        "epoll_sink": args.epoll_sink,
        "host": args.host,
        "go_smtp": args.go_smtp,
        "go_smtp_version": debian_version("golang-github-emersion-go-smtp-dev"),
        "tls_load": args.tls_load,
        "alloc_counter": args.alloc_counter,
        "certificate": args.certificate,
        "key": args.key,
        "aiosmtpd": os.path.join(here, "aiosmtpd_sink.py"),
    }
    bench = Bench(args, paths, features.split())
    for key, why in bench.missing.items():
        say(f"skipped: {bench.setups[key].title} ({key}): {why}")
    started = time.monotonic()
    load_at_start = os.getloadavg()[0]
    bench.run()
    facts = machine_facts(args, paths, features,
                          f"{load_at_start:.1f} and {os.getloadavg()[0]:.1f}")
    text = bench.markdown(facts, started)
    write_keeping_other_sections(args.out, text)
    say("")
    say(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
