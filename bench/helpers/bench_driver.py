"""Runs the whole benchmark and writes bench/RESULTS.md.

The component (in bench/host) and the peer servers each receive the same
load from Postfix's smtp-source on 127.0.0.1; every figure is the median of
several runs. See bench/run.sh, which installs and builds what this needs.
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

import component_profile as prof
from load import idle_growth, run_source
from report import comparison_table, fmt, fmt_ratio, median, ratio, table, verdict
from servers import RunningServer, build_setups

MESSAGE_BYTES = 1024
BIG_BYTES = 50 * 1024 * 1024
IDLE_COUNTS = (1000, 10000)


def scenarios(quick):
    scale = 10 if quick else 1
    return [
        dict(key="s20", sessions=20, messages=10000 // scale, persistent=False),
        dict(key="s200", sessions=200, messages=10000 // scale, persistent=False),
        dict(key="s1000", sessions=1000, messages=20000 // scale, persistent=False),
        dict(key="s20d", sessions=20, messages=20000 // scale, persistent=True),
    ]


def label(sc):
    if sc["persistent"]:
        per = sc["messages"] // sc["sessions"]
        return f"{sc['sessions']:,} sessions, {per} messages per connection"
    return f"{sc['sessions']:,} sessions, one message per connection"


def message_directory():
    """Where the host makes its directory for message files: $BENCH_MESSAGE_DIR,
    else a tmpfs (/dev/shm), else the temporary directory. On a disk file system
    the cost of creating and deleting a file per message grows with the files
    deleted shortly before (ext4 scans its inode bitmaps past them), so the
    figures would drift from run to run with what ran before."""
    chosen = os.environ.get("BENCH_MESSAGE_DIR")
    if chosen:
        return chosen
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        return "/dev/shm"
    return os.environ.get("TMPDIR", "/tmp")


def fmt_int(value):
    return "n/a" if value is None else f"{value:,}"


def args_clients(args):
    return "one smtp-source process" if args.clients == 1 else \
        f"{args.clients} smtp-source processes that share the sessions and messages"


def say(text):
    print(text, flush=True)


def command_output(argv):
    try:
        return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=20).stdout.decode("utf-8", "replace").strip()
    except (OSError, subprocess.TimeoutExpired):
        return "n/a"


def debian_version(package):
    return command_output(["dpkg-query", "-W", "-f=${Version}", package]) or "n/a"


def filesystem_type(path):
    """The type of the file system that holds `path`, from /proc/mounts."""
    path = os.path.realpath(path)
    best, kind = "", "n/a"
    with open("/proc/mounts") as f:
        for line in f:
            parts = line.split()
            mount = parts[1]
            inside = path == mount or path.startswith(mount.rstrip("/") + "/")
            if inside and len(mount) >= len(best):
                best, kind = mount, parts[2]
    return kind


def machine_facts(paths):
    model = "n/a"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    os_name = "n/a"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    os_name = line.split("=", 1)[1].strip().strip('"')
    tmp_fs = filesystem_type(paths["messages"])
    smtp_server_version = "n/a"
    package_json = os.path.join(paths["node_modules"], "smtp-server", "package.json")
    if os.path.exists(package_json):
        import json  # noqa: PLC0415

        with open(package_json) as f:
            smtp_server_version = json.load(f).get("version", "n/a")
    return [
        ["date", datetime.datetime.now().strftime("%Y-%m-%d %H:%M")],
        ["cores", f"{os.cpu_count()} ({len(os.sched_getaffinity(0))} usable), {model}"],
        ["memory", f"{mem_kib / 1024 / 1024:.1f} GiB"],
        ["kernel", platform.release()],
        ["system", os_name],
        ["descriptor limit", str(resource.getrlimit(resource.RLIMIT_NOFILE)[0])],
        ["load average (1 min) at the start and the end", paths.get("load", "n/a")],
        ["message files of the component", f"{paths['messages']} ({tmp_fs})"],
        ["compiler", command_output(["c++", "--version"]).splitlines()[0]],
        ["component", f"release build, revision {paths['revision']}"],
        ["Postfix (smtp-sink, smtp-source)", debian_version("postfix")],
        ["aiosmtpd", f"{debian_version('python3-aiosmtpd')}, uvloop "
                     f"{debian_version('python3-uvloop')}, "
                     f"{command_output(['/usr/bin/python3', '--version'])}"],
        ["smtp-server", f"{smtp_server_version} on Node.js {command_output(['node', '--version'])}"],
    ]


def raise_descriptor_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Bench:
    def __init__(self, args, paths):
        self.args = args
        self.paths = paths
        self.setups = build_setups(paths)
        self.scenarios = scenarios(args.quick)
        self.log_dir = os.path.join(args.work, "logs")
        os.makedirs(self.log_dir, exist_ok=True)
        self.tx = {sc["key"]: {} for sc in self.scenarios}  # scenario -> server -> [SourceRun]
        self.big = {}  # server -> [SourceRun]
        self.idle = {n: {} for n in IDLE_COUNTS}  # count -> server -> [KiB]
        self.notes = []
        self.host_checks = []
        self.syscalls = {}  # server -> system calls per transaction
        self.backlogs = {}  # server -> listen backlog seen by ss
        self.profiles = []

    # --- measuring -------------------------------------------------------

    def measure_transactions(self, setup):
        with RunningServer(setup, self.log_dir) as server:
            say(f"  {setup.title}: warming up")
            warm = run_source(server, 20, 200, MESSAGE_BYTES, False, self.args.cap)
            sent = warm.completed
            capped_runs = int(warm.capped)
            for sc in self.scenarios:
                runs = self.tx[sc["key"]].setdefault(setup.key, [])
                for i in range(self.args.runs):
                    r = run_source(server, sc["sessions"], sc["messages"], MESSAGE_BYTES,
                                   sc["persistent"], self.args.cap, self.args.clients)
                    runs.append(r)
                    sent += r.completed
                    capped_runs += int(r.capped)
                    say(f"  {setup.title}: {label(sc)}, run {i + 1}: {r.completed} in "
                        f"{r.elapsed:.2f} s = {r.rate:,.0f}/s, CPU {r.cpu:.2f} s"
                        f"{' (time cap)' if r.capped else ''}"
                        f"{', ' + r.error.splitlines()[-1] if r.error else ''}")
                    time.sleep(0.5)
            if not setup.diagnostic:
                runs = self.big.setdefault(setup.key, [])
                for i in range(self.args.runs):
                    r = run_source(server, 1, 1, BIG_BYTES, False, 120)
                    runs.append(r)
                    sent += r.completed
                    say(f"  {setup.title}: 50 MiB message, run {i + 1}: {r.elapsed:.2f} s, "
                        f"CPU {r.cpu:.2f} s{', ' + r.error if r.error else ''}")
                    time.sleep(0.3)
            output = server.stop()
        if setup.component:
            self.host_checks.append(self.host_check(setup, output, sent, capped_runs))

    @staticmethod
    def host_check(setup, output, sent, capped_runs):
        """Compares what the host received with what smtp-source saw complete."""
        m = re.search(r"stopped received=(\d+) failures=(\d+)", output)
        if not m:
            return f"{setup.title}: the host printed no count at exit (see its log)"
        received, failures = int(m.group(1)), int(m.group(2))
        text = (f"{setup.title}: smtp-source counted {sent:,} completed transactions, the host "
                f"received {received:,} messages and failed to name or delete {failures} files")
        if received == sent:
            return text + " (the counts agree)"
        return text + (f" (they differ by {received - sent:+,}; {capped_runs} runs were cut "
                       "at the time cap, where a message can be received before smtp-source "
                       "counts it)")

    def measure_idle(self, setup):
        for count in IDLE_COUNTS:
            if count + 100 > self.descriptor_limit:
                self.notes.append(f"{count:,} idle connections skipped: descriptor limit "
                                  f"{self.descriptor_limit}")
                continue
            values = self.idle[count].setdefault(setup.key, [])
            for i in range(self.args.runs):
                with RunningServer(setup, self.log_dir) as server:
                    time.sleep(0.3)
                    kib = idle_growth(server, count)
                values.append(kib)
                say(f"  {setup.title}: {count:,} idle connections, run {i + 1}: "
                    f"{kib:.2f} KiB each")

    def run(self):
        self.descriptor_limit = raise_descriptor_limit(2 * max(IDLE_COUNTS) + 1000)
        for setup in self.setups:
            with RunningServer(setup, self.log_dir) as server:
                self.backlogs[setup.key] = server.backlog
        own = self.backlogs.get("ovt")
        if own is not None and own >= 4096:
            self.setups = [s for s in self.setups if not s.diagnostic]
            self.notes.append(f"The component listens with a backlog of {own:,}: the diagnostic "
                              "with a raised backlog is left out.")
        for setup in self.setups:
            say(f"== {setup.title}")
            self.measure_transactions(setup)
        for setup in self.setups:
            if not setup.diagnostic:
                say(f"== {setup.title}: idle connections")
                self.measure_idle(setup)
        self.profiles = self.measure_profiles() if self.args.profile else []

    def measure_profiles(self):
        component = next(s for s in self.setups if s.key == "ovt")
        steady = next((s for s in self.setups if s.key == "ovt-backlog"), component)
        sink = next(s for s in self.setups if s.key == "smtp-sink")
        sections = []
        use_perf = prof.perf_works()
        tool = "perf record -e cpu-clock" if use_perf else "valgrind --tool=callgrind"
        profiler = prof.perf_profile if use_perf else prof.callgrind_profile
        messages = 5000 if use_perf else 300

        def tx_load(server):
            r = run_source(server, 20, messages, MESSAGE_BYTES, False, 120)
            return (f"{r.completed} transactions, 20 sessions, a new connection each, "
                    f"{r.rate:,.0f}/s, server CPU {r.cpu:.2f} s.")

        def big_load(server):
            r = run_source(server, 1, 1, BIG_BYTES, False, 120)
            return f"One 50 MiB message in {r.elapsed:.2f} s, server CPU {r.cpu:.2f} s."

        say(f"== profiling the component ({tool})")
        sections.append((f"transactions, {steady.title} ({tool})",
                         profiler(steady, self.log_dir, self.args.work, tx_load)))
        sections.append((f"the 50 MiB message, {component.title} ({tool})",
                         profiler(component, self.log_dir, self.args.work, big_load)))
        say("== counting system calls (strace)")
        calls = []
        for setup in (steady, sink):
            per, text = prof.syscalls_per_transaction(setup, self.log_dir, 20, min(messages, 2000))
            self.syscalls[setup.key] = per
            calls.append(text)
        sections.append(("system calls per transaction (strace -c)", "\n\n".join(calls)))
        return sections

    # --- reporting -------------------------------------------------------

    def tx_value(self, metric):
        def value(row_label, key):
            sc = next(s for s in self.scenarios if label(s) == row_label)
            runs = self.tx[sc["key"]].get(key, [])
            return median([getattr(r, metric) for r in runs]) if runs else float("nan")
        return value

    def peers(self, with_diagnostic=False):
        return [s for s in self.setups if with_diagnostic or not s.diagnostic]

    def goals(self, key):
        rate = self.tx_value("rate")
        l20, l200, l1000 = (label(s) for s in self.scenarios[:3])
        big = {k: median([r.elapsed for r in v]) for k, v in self.big.items()}
        big_ratio = ratio(big.get("smtp-sink", float("nan")), big.get("ovt", float("nan")))
        idle = {n: median(self.idle[n].get("ovt", [])) for n in IDLE_COUNTS}
        rows = []
        for sessions, row in ((20, l20), (200, l200)):
            rows.append((f"tx/s at {sessions} sessions ≥ 1.0 × smtp-sink",
                         ratio(rate(row, key), rate(row, "smtp-sink")), 1.0, True))
        for peer in ("aiosmtpd", "smtp-server"):
            for sessions, row in ((20, l20), (200, l200)):
                rows.append((f"tx/s at {sessions} sessions ≥ 5 × {peer}",
                             ratio(rate(row, key), rate(row, peer)), 5.0, True))
        rows.append(("tx/s at 1,000 sessions ≥ 0.8 × its own at 20",
                     ratio(rate(l1000, key), rate(l20, key)), 0.8, True))
        if key == "ovt":
            for n in IDLE_COUNTS:
                rows.append((f"resident KiB per idle connection at {n:,} ≤ 16", idle[n], 16.0,
                             False))
            rows.append(("50 MiB throughput ≥ 0.8 × smtp-sink", big_ratio, 0.8, True))
        return rows

    def markdown(self, facts):
        out = ["# Benchmark: the component against peer SMTP servers", "",
               "Written by `bash bench/run.sh`; every figure is the median of "
               f"{self.args.runs} runs on 127.0.0.1. The load is Postfix's `smtp-source` with the "
               f"same options for every server: `-l {MESSAGE_BYTES}` (a 1 KiB body after the "
               "headers), `-s` sessions, `-m` messages, and `-d` where a connection carries "
               f"several messages, in {args_clients(self.args)}. A run ends when smtp-source is done or after "
               f"{self.args.cap:.0f} s; the rate is the transactions that completed divided by the "
               "time. A transaction is connect (unless the connection is kept), HELO, MAIL, "
               "RCPT, DATA, the message, and QUIT.", "",
               "The component stores every message into a file and deletes it; the peers keep "
               "nothing. The files go to a tmpfs unless BENCH_MESSAGE_DIR names another place: "
               "on a disk file system (ext4 here) the cost of creating and deleting a file per "
               "message grows with the files deleted shortly before, which makes the figures "
               "depend on what ran earlier.", "",
               "In parentheses: the component's figure divided by that server's. For rates "
               "higher is better for the component, for CPU and memory lower is better.", "",
               "## Machine", "", table(["", ""], facts), "",
               "## Servers and their settings", "",
               table(["server", "settings", "listen backlog (ss)"],
                     [[s.title, s.settings, fmt_int(self.backlogs.get(s.key))]
                      for s in self.setups]), "",
               ]
        rows = [label(s) for s in self.scenarios]
        servers = self.peers()
        out += ["## Transactions per second", "",
                comparison_table("load", rows, servers, self.tx_value("rate")), "",
                "## CPU seconds of the server per 10,000 transactions", "",
                comparison_table("load", rows, servers, self.tx_value("cpu_per_10k")), "",
                "## Who was busy", "",
                "The share of each run's wall time that the server, and each smtp-source "
                "process on average, spent on a CPU (medians). A server near 100 % is limited "
                "by its own work; one far below it waits (for the client, or for the network "
                "stack).", "",
                self.busy_table(), "",
                "## Growth of cost with the number of connections", "",
                self.growth_table(), "",
                "## Resident memory per idle connection (KiB)", "",
                comparison_table("idle connections", [f"{n:,}" for n in IDLE_COUNTS], servers,
                                 lambda row, key: median(self.idle[int(row.replace(",", ""))]
                                                         .get(key, []))), "",
                "Growth of the server's resident size (VmRSS) between before the connections "
                "and one second after the last greeting, divided by the connections; a fresh "
                "server for every run.", "",
                "## One 50 MiB message", "", self.big_table(), ""]
        out += ["## Goals", "", self.goals_table(), ""]
        out += self.findings()
        for title, text in self.profiles:
            out += [f"## Profile: {title}", "", text, ""]
        out += self.analysis()
        out += ["## Runs", "", self.runs_table(), ""]
        out += [f"- {c}" for c in self.host_checks] + [f"- {n}" for n in self.notes]
        return "\n".join(out) + "\n"

    def growth_table(self):
        rate = self.tx_value("rate")
        cpu = self.tx_value("cpu_per_10k")
        l20, l1000 = label(self.scenarios[0]), label(self.scenarios[2])
        rows = []
        for s in self.setups:
            rows.append([s.title, fmt(rate(l20, s.key)), fmt(rate(l1000, s.key)),
                         fmt_ratio(ratio(rate(l1000, s.key), rate(l20, s.key))),
                         fmt(cpu(l20, s.key)), fmt(cpu(l1000, s.key)),
                         fmt_ratio(ratio(cpu(l1000, s.key), cpu(l20, s.key)))])
        return table(["server", "tx/s at 20", "tx/s at 1,000", "1,000 ÷ 20",
                      "CPU s/10k at 20", "CPU s/10k at 1,000", "1,000 ÷ 20"], rows)

    def busy_table(self):
        header = ["load"] + [s.title for s in self.setups]
        rows = []
        for sc in self.scenarios:
            row = [label(sc)]
            for s in self.setups:
                runs = self.tx[sc["key"]].get(s.key, [])
                server = median([r.cpu / r.elapsed for r in runs if r.elapsed > 0])
                client = median([r.client_busy for r in runs])
                row.append(f"{fmt(server * 100)} % / {fmt(client * 100)} %")
            rows.append(row)
        return table(header, rows)

    def big_table(self):
        thr = {k: median([BIG_BYTES / 1048576 / r.elapsed for r in v if r.completed])
               for k, v in self.big.items()}
        cpu = {k: median([r.cpu for r in v]) for k, v in self.big.items()}
        wall = {k: median([r.elapsed for r in v]) for k, v in self.big.items()}
        servers = self.peers()
        return "\n".join([
            comparison_table("", ["throughput (MiB/s)"], servers,
                             lambda _, k: thr.get(k, float("nan"))),
            "", comparison_table("", ["server CPU seconds"], servers,
                                 lambda _, k: cpu.get(k, float("nan"))),
            "", comparison_table("", ["wall seconds"], servers,
                                 lambda _, k: wall.get(k, float("nan")))])

    def goals_table(self):
        rows = []
        diag = any(s.key == "ovt-backlog" for s in self.setups)
        diag_goals = {g[0]: g for g in self.goals("ovt-backlog")} if diag else {}
        for name, measured, required, higher in self.goals("ovt"):
            row = [name, fmt_ratio(measured) if higher else fmt(measured),
                   verdict(measured, required, higher)]
            if diag:
                d = diag_goals.get(name)
                row.append(f"{fmt_ratio(d[1])}, {verdict(d[1], d[2], d[3])}" if d else "—")
            rows.append(row)
        header = ["goal", "component", "verdict"]
        if diag:
            header.append("with backlog 4096 (diagnostic)")
        return table(header, rows)

    def findings(self):
        """What the kernel counted while the component and the peers were loaded."""
        lines = ["## Why connections wait", "",
                 "Kernel TCP counters summed over each server's transaction runs: "
                 "`ListenOverflows` counts connections refused because the listener's accept "
                 "queue was full; each such SYN is retransmitted by the client after 1 s, "
                 "then 2 s, 4 s, … (`TCPSynRetrans`). The counters are machine-wide.", ""]
        rows = []
        for s in self.setups:
            total = {}
            for sc in self.scenarios:
                for r in self.tx[sc["key"]].get(s.key, []):
                    for k, v in r.tcp.items():
                        total[k] = total.get(k, 0) + v
            rows.append([s.title] + [f"{total.get(k, 0):,}" for k in
                                     ("ListenOverflows", "ListenDrops", "TCPSynRetrans")])
        lines += [table(["server", "ListenOverflows", "ListenDrops", "TCPSynRetrans"], rows), ""]
        return lines

    def busy_share(self, scenario_key, key):
        """How much of the run's wall time the server spent on a CPU (median)."""
        runs = self.tx[scenario_key].get(key, [])
        return median([r.cpu / r.elapsed for r in runs if r.elapsed > 0]) if runs else float("nan")

    def overflows(self, key):
        return sum(r.tcp.get("ListenOverflows", 0) for sc in self.scenarios
                   for r in self.tx[sc["key"]].get(key, []))

    def analysis(self):
        """What the figures say about the goals, computed from this run's data."""
        rate, cpu = self.tx_value("rate"), self.tx_value("cpu_per_10k")
        l20, l200 = label(self.scenarios[0]), label(self.scenarios[1])
        has_diag = any(s.key == "ovt-backlog" for s in self.setups)
        peer_keys = [s.key for s in self.setups if not s.component]
        out = ["## What the figures show", ""]
        ovt20, sink20 = rate(l20, "ovt"), rate(l20, "smtp-sink")
        out.append(f"- Transactions, component as built: {fmt(ovt20)} tx/s at 20 sessions and "
                   f"{fmt(rate(l200, 'ovt'))} at 200, against smtp-sink's {fmt(sink20)} and "
                   f"{fmt(rate(l200, 'smtp-sink'))} ({fmt_ratio(ratio(ovt20, sink20))} and "
                   f"{fmt_ratio(ratio(rate(l200, 'ovt'), rate(l200, 'smtp-sink')))}; the goal "
                   "is 1.0×).")
        ovt_over = self.overflows("ovt")
        peer_over = sum(self.overflows(k) for k in peer_keys)
        if ovt_over > 0:
            line = (f"- During the component's transaction runs the kernel counted {ovt_over:,} "
                    f"listen-queue overflows; during all the peers' runs {peer_over:,}. The "
                    f"component listens with a backlog of {fmt_int(self.backlogs.get('ovt'))}, "
                    "so only that many connections (and one more) can wait for accept(); a SYN "
                    "that arrives while they are there is dropped, and the "
                    "client sends it again only after 1 s (then 2 s, 4 s, …). The CPU the "
                    f"server used in these runs was {fmt(self.busy_share('s20', 'ovt') * 100)} % "
                    "of their wall time: it waits, it does not work.")
            if has_diag:
                d20, d200 = rate(l20, "ovt-backlog"), rate(l200, "ovt-backlog")
                line += (f" With the backlog raised to 4096 (the diagnostic column) the same "
                         f"host does {fmt(d20)} tx/s at 20 sessions ({fmt_ratio(ratio(d20, sink20))}"
                         f" smtp-sink) and {fmt(d200)} at 200 "
                         f"({fmt_ratio(ratio(d200, rate(l200, 'smtp-sink')))}), with "
                         f"{self.overflows('ovt-backlog'):,} overflows.")
            out.append(line)
        ref = "ovt-backlog" if has_diag else "ovt"
        who = "the diagnostic" if has_diag else "the component"
        dcpu, scpu = cpu(l20, ref), cpu(l20, "smtp-sink")
        line = ("- With the accept queue out of the way, what remains" if has_diag else
                "- What limits the component") + (
            f" is the work per transaction: {who} needs {fmt(dcpu)} CPU s per 10,000 "
            f"transactions at 20 sessions against smtp-sink's {fmt(scpu)} "
            f"({fmt_ratio(ratio(dcpu, scpu))}), aiosmtpd's {fmt(cpu(l20, 'aiosmtpd'))} and "
            f"smtp-server's {fmt(cpu(l20, 'smtp-server'))}. The server was on a CPU "
            f"{fmt(self.busy_share('s20', ref) * 100)} % of the wall time (smtp-sink "
            f"{fmt(self.busy_share('s20', 'smtp-sink') * 100)} %).")
        if self.syscalls:
            line += (f" It makes {fmt(self.syscalls.get(ref, float('nan')))} system calls per "
                     f"transaction, smtp-sink {fmt(self.syscalls.get('smtp-sink', float('nan')))}"
                     " (strace section).")
        out.append(line)
        keys = {label(sc): sc["key"] for sc in self.scenarios}
        for peer, factor in (("smtp-sink", 1.0), ("aiosmtpd", 5.0), ("smtp-server", 5.0)):
            for row in (l20, l200):
                needed, have = factor * rate(row, peer), rate(row, ref)
                if math.isnan(needed) or have >= needed:
                    continue
                allowed, used = 10000 / needed, cpu(row, ref)
                busy = self.busy_share(keys[row], ref)
                text = (f"- {factor:g} × {peer} at {row.split(',')[0]}: {fmt(needed)} tx/s are "
                        f"asked, {who} does {fmt(have)}. ")
                if used > allowed:
                    text += (f"On one fully used core that leaves at most {fmt(allowed)} CPU s "
                             f"per 10,000 transactions; it needs {fmt(used)}, "
                             f"{(1 - allowed / used) * 100:.0f} % of which would have to go.")
                else:
                    text += (f"Its {fmt(used)} CPU s per 10,000 transactions would allow it, but "
                             f"the server was on a CPU only {fmt(busy * 100)} % of the time: it "
                             "waited for the rest (the client, the network stack).")
                best = max([rate(row, s.key) for s in self.setups
                            if not math.isnan(rate(row, s.key))], default=float("nan"))
                if needed > best:
                    text += (f" No server reached {fmt(needed)} tx/s with this load (the best "
                             f"did {fmt(best)}), so the client would have to go faster too.")
                out.append(text)
        client_shares = [median([r.client_busy for r in self.tx[sc["key"]].get(k, [])])
                         for sc in self.scenarios[:2] for k in (ref, "smtp-sink")]
        client = max([c for c in client_shares if not math.isnan(c)], default=0)
        if client >= 0.85:
            out.append(f"- smtp-source itself was on a CPU up to {fmt(client * 100)} % of the time "
                       "in the runs of the component and smtp-sink: one smtp-source process is "
                       "then near its own limit, so between the two fastest servers the ratio is "
                       "partly the client's (`--clients N` shares a run over N processes).")
        l1000 = label(self.scenarios[2])
        out.append(f"- 1,000 sessions against 20: {fmt_ratio(ratio(rate(l1000, 'ovt'), ovt20))} "
                   "of the rate for the component as built"
                   + (f", {fmt_ratio(ratio(rate(l1000, 'ovt-backlog'), rate(l20, 'ovt-backlog')))}"
                      " with the backlog raised" if has_diag else "") + " (goal ≥ 0.8×).")
        idle = [median(self.idle[n].get("ovt", [])) for n in IDLE_COUNTS]
        out.append(f"- Idle connections: {fmt(idle[0])} and {fmt(idle[1])} KiB of resident memory "
                   "each at 1,000 and 10,000 (goal ≤ 16 KiB).")
        big = {k: median([r.elapsed for r in v]) for k, v in self.big.items()}
        if "ovt" in big and "smtp-sink" in big:
            out.append(f"- The 50 MiB message: {fmt(BIG_BYTES / 1048576 / big['ovt'])} MiB/s, "
                       f"{fmt_ratio(ratio(big['smtp-sink'], big['ovt']))} smtp-sink's throughput "
                       "(goal ≥ 0.8×)" + ("; where its CPU goes is in the profile of the "
                                          "50 MiB message above." if self.profiles else "."))
        return out + [""]

    def runs_table(self):
        rows = []
        for sc in self.scenarios:
            for s in self.setups:
                for i, r in enumerate(self.tx[sc["key"]].get(s.key, [])):
                    rows.append([label(sc), s.title, i + 1, f"{r.completed:,}", f"{r.elapsed:.2f}",
                                 f"{r.rate:,.1f}", f"{r.cpu:.2f}",
                                 f"{fmt(r.client_busy * 100)} %", "yes" if r.capped else "",
                                 r.tcp.get("ListenOverflows", 0),
                                 (r.error.splitlines()[-1][:80] if r.error else "")])
        for key, runs in self.big.items():
            title = next(s.title for s in self.setups if s.key == key)
            for i, r in enumerate(runs):
                rows.append(["50 MiB message", title, i + 1, r.completed, f"{r.elapsed:.2f}",
                             "", f"{r.cpu:.2f}", f"{fmt(r.client_busy * 100)} %",
                             "yes" if r.capped else "", "", r.error[:80] if r.error else ""])
        return table(["load", "server", "run", "completed", "seconds", "tx/s", "server CPU s",
                      "client busy", "cap", "overflows", "smtp-source said"], rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", required=True, help="the ovt-bench-host program")
    parser.add_argument("--work", required=True, help="directory for logs and data")
    parser.add_argument("--out", required=True, help="the markdown file to write")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cap", type=float, default=15.0, help="time cap of one run, seconds")
    parser.add_argument("--quick", action="store_true", help="a tenth of the messages")
    parser.add_argument("--clients", type=int, default=1,
                        help="smtp-source processes that share the sessions of one run")
    parser.add_argument("--no-profile", dest="profile", action="store_false")
    parser.add_argument("--revision", default="n/a")
    args = parser.parse_args()
    # A stop request unwinds like an error, so that every server started is stopped.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    here = os.path.dirname(os.path.abspath(__file__))
    paths = {
        "messages": message_directory(),
        "host": args.host,
        "aiosmtpd": os.path.join(here, "aiosmtpd_sink.py"),
        "smtp_server": os.path.join(here, "smtp_server_sink.js"),
        "node_modules": os.path.join(args.work, "node_modules"),
        "revision": args.revision,
    }
    bench = Bench(args, paths)
    started = time.monotonic()
    load_at_start = os.getloadavg()[0]
    bench.run()
    paths["load"] = f"{load_at_start:.1f} and {os.getloadavg()[0]:.1f}"
    facts = machine_facts(paths)
    facts.append(["bench time", f"{(time.monotonic() - started) / 60:.1f} min"])
    text = bench.markdown(facts)
    with open(args.out, "w") as f:
        f.write(text)
    say("")
    say(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
