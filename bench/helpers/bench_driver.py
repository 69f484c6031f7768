"""Runs the whole benchmark and writes bench/RESULTS.md.

The component (in bench/host) and the peer servers receive the same load on
127.0.0.1. Within every repeat each scenario starts all its servers and runs
them one after the other, in an order that rotates from repeat to repeat, so
that other load on a shared machine falls on all of them alike; ratios are
taken within a repeat, and every figure is the median over the repeats with
its range. A run's load is shared over several generator processes, and a
run is repeated with more of them while the busiest is above 80 % busy.
See bench/run.sh, which installs and builds what this needs.
"""

import argparse
import datetime
import json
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
from load import idle_growth, run_load
from report import fmt, fmt_ratio, held_or_short, median, spread, table
from servers import RunningServer, ServerSetup

BUSY_LIMIT = 0.80  # a generator busier than this may be what limits the run
BIG_MESSAGE = 10 * 1024 * 1024
# The component's CPU per MiB of a large message when the goal was set; the
# rate a server-limited run reaches is its inverse, so twice the rate is half
# the CPU (the wall-clock rate here is bounded by smtp-source as well).
BIG_BASELINE_MS_PER_MIB = 4.8
SCALE_COUNTS = (1, 2, 4, 8)
IDLE_CONNECTIONS = 1000


def say(text):
    print(text, flush=True)


# --- the servers ---------------------------------------------------------


def build_setups(paths, features):
    """Every server configuration, and for those that cannot run here, why."""
    host = paths["host"]
    base = [host, "--port", "{port}", "--timeout", "300", "--tmp", paths["messages"]]
    stores = (f"bench/host: accepts everything, writes every message into a file of its own "
              f"under {paths['messages']} and deletes it after MailReceived")
    setups, missing = {}, {}

    def add(setup, needs=None):
        if needs and needs not in features:
            missing[setup.key] = (f"this build of the component has no "
                                  f"{'ReusePort property' if needs == 'reuse-port' else 'TLS'}")
        setups[setup.key] = setup

    add(ServerSetup("ovt-t1", "component", "component", 1, base, stores + "; one thread; the "
                    "allocation counter preloaded", count_allocations=True))
    for n in SCALE_COUNTS[1:]:
        add(ServerSetup(f"ovt-t{n}", f"component, {n} threads", "component", n,
                        base + ["--threads", str(n), "--reuse-port"],
                        stores + f"; {n} threads, each a server with its own message loop, "
                        "on one port (ReusePort)", shared_port=True), "reuse-port")
    add(ServerSetup("ovt-p4", "component, 4 processes", "component", 4, base + ["--reuse-port"],
                    stores + "; 4 processes of one thread on one port (ReusePort)",
                    processes=4, shared_port=True), "reuse-port")
    sink = ["smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else [])
    sink += ["-m", "12000", "-t", "300", "127.0.0.1:{port}", "4096"]
    for n in SCALE_COUNTS:
        spread_over = (f"; {n} processes, each on a port of its own (the generators are spread "
                       "over the ports)" if n > 1 else "")
        add(ServerSetup(f"smtp-sink-p{n}", "smtp-sink" if n == 1 else f"smtp-sink × {n}",
                        "smtp-sink", n, sink,
                        "Postfix smtp-sink, discarding, up to 12,000 connections, listen backlog "
                        "4096" + spread_over, processes=n, ready_line=""))
        add(ServerSetup(f"go-smtp-c{n}", f"go-smtp, {n} core{'s' if n > 1 else ''}", "go-smtp", n,
                        [paths["go_smtp"], "{port}"],
                        f"go-smtp {paths['go_smtp_version']} with the bench's discarding backend "
                        f"(bench/helpers/go_smtp_sink), GOMAXPROCS={n}",
                        env={"GOMAXPROCS": str(n)}))
    ai = ["/usr/bin/python3", paths["aiosmtpd"], "{port}"]
    node = ["node", paths["smtp_server"], "{port}"]
    node_env = {"NODE_PATH": paths["node_modules"]}
    add(ServerSetup("aiosmtpd", "aiosmtpd", "aiosmtpd", 1, ai,
                    "aiosmtpd on uvloop, a handler that answers 250 and keeps nothing"))
    add(ServerSetup("smtp-server", "smtp-server", "smtp-server", 1, node,
                    "nodemailer smtp-server, no reverse look-up, no AUTH or STARTTLS, body "
                    "drained and dropped", env=node_env))
    tls = [paths["certificate"], paths["key"]]
    add(ServerSetup("ovt-tls", "component", "component", 1,
                    base + ["--tls-cert"] + tls[:1] + ["--tls-key"] + tls[1:],
                    stores + "; STARTTLS offered"), "starttls")
    add(ServerSetup("aiosmtpd-tls", "aiosmtpd", "aiosmtpd", 1, ai + tls,
                    "aiosmtpd as above, STARTTLS offered"))
    add(ServerSetup("smtp-server-tls", "smtp-server", "smtp-server", 1, node + tls,
                    "smtp-server as above, STARTTLS offered", env=node_env))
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
    tls: bool = False
    cap: float = 15.0
    description: str = ""
    results: dict = field(default_factory=dict)  # setup key -> [Run or KiB] per repeat
    generators: dict = field(default_factory=dict)  # setup key -> generators to start with


SINGLE_CORE = ["ovt-t1", "smtp-sink-p1", "go-smtp-c1", "aiosmtpd", "smtp-server"]
SCALING = ([f"ovt-t{n}" for n in SCALE_COUNTS] + [f"smtp-sink-p{n}" for n in SCALE_COUNTS]
           + [f"go-smtp-c{n}" for n in SCALE_COUNTS] + ["aiosmtpd", "smtp-server"])
TLS_SERVERS = ["ovt-tls", "aiosmtpd-tls", "smtp-server-tls"]


def build_scenarios(quick):
    q = 10 if quick else 1
    cap = 4.0 if quick else 15.0
    scale_cap = 3.0 if quick else 10.0
    return [
        Scenario("persistent", "20 sessions, persistent connections, 1 KiB messages", "tx",
                 SINGLE_CORE, 20, 40000 // q, persistent=True, cap=cap,
                 description="smtp-source -d: every session keeps its connection for all its "
                 "messages."),
        Scenario("single", "20 sessions, one message per connection", "tx", SINGLE_CORE, 20,
                 20000 // q, cap=cap),
        Scenario("big", "one 10 MiB message per connection", "big", ["ovt-t1", "smtp-sink-p1"], 1,
                 2 if quick else 5, length=BIG_MESSAGE, cap=60.0,
                 description="One session sends the messages one after the other, a new "
                 "connection each."),
        Scenario("idle", f"{IDLE_CONNECTIONS:,} idle connections", "idle", SINGLE_CORE,
                 IDLE_CONNECTIONS,
                 description="Growth of the server's resident size (VmRSS) from before the "
                 "connections to one second after the last greeting, per connection; a fresh "
                 "server for every repeat."),
        Scenario("threads-vs-processes", "four threads against four processes, 80 sessions, "
                 "persistent connections", "tx", ["ovt-t4", "ovt-p4"], 80, 80000 // q,
                 persistent=True, cap=cap),
        Scenario("scale-single", "200 sessions, one message per connection, by cores", "tx",
                 SCALING, 200, 60000 // q, cap=scale_cap),
        Scenario("scale-100", "200 sessions, 100 messages per connection, by cores", "tx",
                 SCALING, 200, 20000, persistent=True, cap=scale_cap,
                 description="smtp-source -d with 100 times as many messages as sessions: "
                 "every connection carries about 100 messages."),
        Scenario("tls-20", "STARTTLS, 20 sessions, one message per connection", "tx",
                 TLS_SERVERS, 20, 4000 // q, tls=True, cap=cap,
                 description="bench/helpers/tls_load.c: EHLO, STARTTLS, a full TLS handshake "
                 "(no resumption; ECDSA P-256 certificate made for the run), EHLO, MAIL, RCPT, "
                 "DATA with 1 KiB, QUIT, close_notify."),
        Scenario("tls-200", "STARTTLS, 200 sessions, one message per connection", "tx",
                 TLS_SERVERS, 200, 4000 // q, tls=True, cap=cap),
        Scenario("tls-idle", f"{IDLE_CONNECTIONS:,} idle TLS connections", "idle", TLS_SERVERS,
                 IDLE_CONNECTIONS, tls=True,
                 description="As the idle scenario, each connection after STARTTLS and its "
                 "handshake."),
    ]


def goals_of(sc):
    """The goals a scenario measures, from its runs."""
    r = sc.results

    def per_repeat(a, b, metric):
        ra, rb = r.get(a, []), r.get(b, [])
        out = []
        for x, y in zip(ra, rb):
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
        goals.append(Goal("tx/s ≥ 1.2 × smtp-sink", per_repeat("ovt-t1", "smtp-sink-p1", rate),
                          1.2))
        goals.append(Goal("malloc calls per message ≤ 6 (the host's own excluded)",
                          [x.per_message(0) for x in r.get("ovt-t1", [])], 6, False, False))
        goals.append(Goal("CPU per message ≤ 0.8 × smtp-sink's",
                          per_repeat("ovt-t1", "smtp-sink-p1", cpu), 0.8, False))
    elif sc.key == "single":
        goals.append(Goal("tx/s ≥ 1.4 × smtp-sink", per_repeat("ovt-t1", "smtp-sink-p1", rate),
                          1.4))
    elif sc.key == "big":
        goals.append(Goal(f"server CPU per MiB ≤ {BIG_BASELINE_MS_PER_MIB / 2:.1f} ms (twice the "
                          f"rate of {BIG_BASELINE_MS_PER_MIB} ms per MiB when the goal was set)",
                          [cpu_ms_per_mib(x) for x in r.get("ovt-t1", [])],
                          BIG_BASELINE_MS_PER_MIB / 2, False, False))
    elif sc.key == "idle":
        goals.append(Goal("resident KiB per idle connection ≤ 1.5", r.get("ovt-t1", []), 1.5,
                          False, False))
    elif sc.key == "tls-idle":
        goals.append(Goal("resident KiB per idle TLS connection ≤ 64", r.get("ovt-tls", []), 64,
                          False, False))
    elif sc.key == "threads-vs-processes":
        goals.append(Goal("CPU per message, 4 threads ≤ 1.02 × 4 processes",
                          per_repeat("ovt-t4", "ovt-p4", cpu), 1.02, False))
    elif sc.key.startswith("scale"):
        for n in SCALE_COUNTS[1:]:
            ratios = per_repeat(f"ovt-t{n}", "ovt-t1", rate)
            goals.append(Goal(f"{n} threads ≥ {0.7 * n:.1f} × one thread (0.7 × {n})",
                              ratios, 0.7 * n))
        goals.append(Goal("8 threads ≥ 1.0 × 8 smtp-sink processes",
                          per_repeat("ovt-t8", "smtp-sink-p8", rate), 1.0))
        for n in SCALE_COUNTS:
            goals.append(Goal(f"{n} thread{'s' if n > 1 else ''} ≥ 2 × go-smtp on {n} "
                              f"core{'s' if n > 1 else ''}",
                              per_repeat(f"ovt-t{n}", f"go-smtp-c{n}", rate), 2.0))
        if sc.key == "scale-100":
            goals.append(Goal("one thread ≥ 1.0 × one smtp-sink",
                              per_repeat("ovt-t1", "smtp-sink-p1", rate), 1.0))
    elif sc.key.startswith("tls-"):
        best = []
        for x, a, b in zip(r.get("ovt-tls", []), r.get("aiosmtpd-tls", []),
                           r.get("smtp-server-tls", [])):
            peer = max(a.rate, b.rate)
            best.append(x.rate / peer if peer else float("nan"))
        goals.append(Goal("tx/s ≥ 2 × the better of aiosmtpd and smtp-server", best, 2.0))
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
        self.setups, self.missing = build_setups(paths, features)
        self.scenarios = build_scenarios(args.quick)
        if args.only:
            self.scenarios = [s for s in self.scenarios if s.key in args.only.split(",")]
        self.log_dir = os.path.join(args.work, "logs")
        os.makedirs(self.log_dir, exist_ok=True)
        self.max_generators = max(1, min(args.max_generators, os.cpu_count() or 1))
        self.host_checks = []
        self.notes = []
        self.profiles = []

    def available(self, sc):
        return [k for k in sc.servers if k not in self.missing]

    def measure(self, sc, server, setup):
        """One run, repeated with more generators while the busiest is over the limit."""
        # At least one generator per port, so that every process of the setup gets load.
        first = 1 if sc.kind == "big" else max(2, len(server.ports), setup.cores)
        start = sc.generators.get(setup.key, first)
        generators = start
        while True:
            run = run_load(server, sc.sessions, sc.messages, sc.length, sc.persistent, sc.cap,
                           generators, self.paths["tls_load"] if sc.tls else None)
            limit = min(self.max_generators, sc.sessions)
            if run.busiest > BUSY_LIMIT and run.generators < limit:
                generators = min(limit, run.generators * 2)
                say(f"    {setup.title}: a generator was {run.busiest * 100:.0f} % busy with "
                    f"{run.generators}; again with {generators}")
                continue
            sc.generators[setup.key] = run.generators
            return run

    def run_transactions(self, sc, order, repeat):
        servers = {}
        try:
            for key in order:
                servers[key] = RunningServer(self.setups[key], self.log_dir,
                                             self.paths["alloc_counter"])
            sent = {key: 0 for key in order}
            for key in order:
                warm = run_load(servers[key], min(sc.sessions, 20), 50 if sc.tls else 300,
                                1024, False, 10, 2, self.paths["tls_load"] if sc.tls else None)
                sent[key] += warm.completed
            for key in order:
                setup = self.setups[key]
                run = self.measure(sc, servers[key], setup)
                sent[key] += run.completed
                sc.results.setdefault(key, []).append(run)
                extra = (f", {run.per_message(0):.1f} mallocs/message"
                         if run.allocations else "")
                say(f"  [{repeat + 1}] {sc.key}: {setup.title}: {run.completed:,} in "
                    f"{run.elapsed:.2f} s = {run.rate:,.0f}/s, CPU {run.cpu_us_per_message:.1f} "
                    f"µs/message, {run.generators} generators (busiest "
                    f"{run.busiest * 100:.0f} %), server waited for a CPU "
                    f"{run.waiting_share * 100:.0f} %{extra}"
                    f"{' (time cap)' if run.capped else ''}"
                    f"{', ' + run.error.splitlines()[-1][:100] if run.error else ''}")
                time.sleep(0.3)
        finally:
            outputs = {key: s.stop() for key, s in servers.items()}
        for key in order:
            if self.setups[key].component and key in outputs:
                self.host_checks.append(self.host_check(sc, self.setups[key], outputs[key],
                                                        sent[key]))

    @staticmethod
    def host_check(sc, setup, output, sent):
        """Compares what the host received with what the generators saw complete."""
        counts = re.findall(r"stopped received=(\d+) failures=(\d+)", output)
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
            with RunningServer(setup, self.log_dir) as server:
                time.sleep(0.3)
                kib = idle_growth(server, sc.sessions, tls=sc.tls)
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
                if sc.kind == "idle":
                    self.run_idle(sc, order, repeat)
                else:
                    self.run_transactions(sc, order, repeat)
        if self.args.profile:
            self.profiles = self.measure_profiles()

    def measure_profiles(self):
        component, sink = self.setups["ovt-t1"], self.setups["smtp-sink-p1"]
        if not prof.perf_works():
            return [("not taken", "perf cannot record here.")]
        say("== profiling the component (perf) and counting system calls (strace)")

        def persistent_load(server):
            r = run_load(server, 20, 20000, 1024, True, 60, 2)
            return (f"{r.completed:,} messages, 20 sessions, persistent connections, "
                    f"{r.rate:,.0f}/s, server CPU {r.cpu:.2f} s.")

        sections = [("20 sessions, persistent connections, component (perf record -e "
                     "cpu-clock)", prof.perf_profile(component, self.log_dir, self.args.work,
                                                     persistent_load))]
        calls = []
        for setup in (component, sink):
            _, text = prof.syscalls_per_transaction(setup, self.log_dir, 20, 4000, True)
            calls.append(text)
        sections.append(("system calls per message, persistent connections (strace -c)",
                         "\n\n".join(calls)))
        return sections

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
            allocs = (spread([x.per_message(0) for x in runs]) + " + host "
                      + fmt(median([x.per_message(2) for x in runs]))
                      if runs and runs[0].allocations else "")
            rows.append([self.setups[k].title, spread([x.rate for x in runs]), ratio,
                         spread([x.cpu_us_per_message for x in runs]),
                         " / ".join(str(x.generators) for x in runs),
                         spread([x.busiest * 100 for x in runs]) + " %",
                         spread([x.waiting_share * 100 for x in runs]) + " %",
                         "yes" if any(x.capped for x in runs) else "", allocs])
        if sc.kind == "big":
            return table(["server", "MiB/s (wall)", "server CPU ms per MiB", "generator busy"],
                         rows)
        same = " on as many cores" if sc.key.startswith("scale") else ""
        head = ["server", "tx/s", f"component{same} ÷ server",
                "server CPU µs per message", "generators per repeat",
                "busiest generator", "server waited for a CPU", "time cap",
                "malloc calls per message"]
        return table(head, rows)

    def reference(self, sc, setup):
        """The component configuration a server's rate is compared with: the one
        on as many cores in the scaling scenarios, else the scenario's first."""
        if sc.key.startswith("scale"):
            key = f"ovt-t{setup.cores}"
        else:
            key = sc.servers[0]
        return key if key in sc.servers and key not in self.missing else None

    def goal_rows(self, sc):
        rows = []
        component_missing = [k for k in sc.servers if k in self.missing and
                             self.setups[k].component]
        for g in goals_of(sc):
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
        out = ["# Benchmark: the component against peer SMTP servers", "",
               f"Written by `bash bench/run.sh{' --quick' if self.args.quick else ''}` "
               f"({'quick: every scenario once with short runs' if self.args.quick else f'{self.args.runs} repeats'}). "
               "Every server listens on 127.0.0.1. Within a repeat each scenario starts all its "
               "servers and runs them one after the other in an order that rotates from repeat "
               "to repeat; ratios are taken within a repeat; every figure is the median over "
               "the repeats with its range (min–max) in parentheses. The load is Postfix's "
               "`smtp-source` (plain) or the bench's `tls_load` (STARTTLS), shared over several "
               "generator processes; a run is repeated with twice the generators while the "
               f"busiest was above {BUSY_LIMIT * 100:.0f} % busy (CPU time over wall time), up "
               f"to {self.max_generators}. A run ends when the generators are done or at its "
               "time cap. The component stores every message into a file and deletes it; the "
               "peers keep nothing. Server CPU is the user and system time of all the server's "
               "processes over the run.", "", "## Machine and build", "",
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
    """Where the host makes its directory for message files: $BENCH_MESSAGE_DIR,
    else a tmpfs (/dev/shm), else the temporary directory. On a disk file
    system the cost of creating and deleting a file per message drifts with
    what ran before."""
    chosen = os.environ.get("BENCH_MESSAGE_DIR")
    if chosen:
        return chosen
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        return "/dev/shm"
    return os.environ.get("TMPDIR", "/tmp")


def machine_facts(args, paths, features, load):
    model = "n/a"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    package_json = os.path.join(paths["node_modules"], "smtp-server", "package.json")
    smtp_server_version = "n/a"
    if os.path.exists(package_json):
        with open(package_json) as f:
            smtp_server_version = json.load(f).get("version", "n/a")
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
        ["message files of the component", paths["messages"]],
        ["compiler", command_output(["c++", "--version"]).splitlines()[0]],
        ["Postfix (smtp-sink, smtp-source)", debian_version("postfix")],
        ["go-smtp", f"{paths['go_smtp_version']}, {command_output(['go', 'version'])}"],
        ["aiosmtpd", f"{debian_version('python3-aiosmtpd')}, uvloop "
                     f"{debian_version('python3-uvloop')}"],
        ["smtp-server", f"{smtp_server_version} on Node.js {command_output(['node', '--version'])}"],
        ["OpenSSL", command_output(["openssl", "version"])],
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True, help="the ovt-bench-host program")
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
    args = parser.parse_args()
    if args.quick:
        args.runs, args.profile = 1, False
    # A stop request unwinds like an error, so that every server started is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 20000)), hard))
    here = os.path.dirname(os.path.abspath(__file__))
    features = command_output([args.host, "--features"])
    paths = {
        "messages": message_directory(),
        "host": args.host,
        "go_smtp": args.go_smtp,
        "go_smtp_version": debian_version("golang-github-emersion-go-smtp-dev"),
        "tls_load": args.tls_load,
        "alloc_counter": args.alloc_counter,
        "certificate": args.certificate,
        "key": args.key,
        "aiosmtpd": os.path.join(here, "aiosmtpd_sink.py"),
        "smtp_server": os.path.join(here, "smtp_server_sink.js"),
        "node_modules": os.path.join(args.work, "node_modules"),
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
    with open(args.out, "w") as f:
        f.write(text)
    say("")
    say(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
