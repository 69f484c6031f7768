"""Messages per second of the Python faces on one core: the same aiosmtpd
handler (accept_all.AcceptAll) under ovtsmtp.aiosmtpd.Controller and under
aiosmtpd's own Controller (asyncio's loop and uvloop), with ovtsmtp.Server
doing the same work with its own handler, and Postfix's smtp-sink beside
them as the floor of what one core does. Each server is
pinned to one core, the load (Postfix's smtp-source) to others; CPU is the
scheduler's count (schedstat). Servers are interleaved in each repeat in a
rotating order, and the ratio is taken within a repeat.

usage: python_faces.py --python VENV_PYTHON --out RESULTS.md [--runs N] [--quick]
       [--server-cpu N] [--generator-cpus LIST] [--work DIR]

The section between the markers <!-- python-faces --> and
<!-- /python-faces --> of RESULTS.md is replaced (added when missing).
"""
import argparse
import datetime
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "helpers"))

import load  # noqa: E402
from servers import RunningServer, ServerSetup  # noqa: E402

BEGIN, END = "<!-- python-faces -->", "<!-- /python-faces -->"

# name, sessions, messages, bytes, persistent
# Enough sessions that the one core of the server, not the round trips, sets the pace.
SCENARIOS = [
    ("100 sessions, persistent, 1 KiB", 100, 30000, 1024, True),
    ("100 sessions, one message per connection, 1 KiB", 100, 10000, 1024, False),
]
QUICK = [(name, s, m // 4, size, p) for name, s, m, size, p in SCENARIOS]
OVTSMTP = "ovtsmtp"
PEERS = ["aiosmtpd", "aiosmtpd-uvloop"]


def setups(python, cpu):
    sink = [python, os.path.join(HERE, "python_sink.py")]
    smtp_sink = ["smtp-sink"] + (["-u", "nobody"] if os.geteuid() == 0 else [])
    smtp_sink += ["-m", "12000", "-t", "300", "127.0.0.1:{port}", "4096"]
    tmp = {"TMPDIR": "/dev/shm"} if os.path.isdir("/dev/shm") else {}
    return {
        OVTSMTP: ServerSetup(OVTSMTP, "ovtsmtp.aiosmtpd.Controller", "component", 1,
                             sink + [OVTSMTP, "{port}"], "the data in a memory file per session",
                             env=tmp, cpus=cpu),
        "ovtsmtp-server": ServerSetup("ovtsmtp-server", "ovtsmtp.Server (its own handler)",
                                      "component", 1, sink + ["ovtsmtp-server", "{port}"], "",
                                      env=tmp, cpus=cpu),
        "aiosmtpd": ServerSetup("aiosmtpd", "aiosmtpd Controller (asyncio)", "aiosmtpd", 1,
                                sink + ["aiosmtpd", "{port}"], "", cpus=cpu),
        "aiosmtpd-uvloop": ServerSetup("aiosmtpd-uvloop", "aiosmtpd Controller (uvloop)",
                                       "aiosmtpd", 1, sink + ["aiosmtpd-uvloop", "{port}"], "",
                                       cpus=cpu),
        "smtp-sink": ServerSetup("smtp-sink", "Postfix smtp-sink (no handler)", "smtp-sink", 1,
                                 smtp_sink, "", ready_line="", cpus=cpu),
    }


def measure(setup, scenario, work):
    _, sessions, messages, size, persistent = scenario
    with RunningServer(setup, work) as server:
        run = load.run_load(server, sessions, messages, size, persistent, cap=120, generators=4)
    if run.error:
        print(f"  {setup.key}: {run.error}", file=sys.stderr)
    return run


def version(package):
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                              capture_output=True, text=True).stdout or "n/a"
    except OSError:
        return "n/a"


def median_range(values):
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--server-cpu", default="2")
    parser.add_argument("--generator-cpus", default="4-7")
    parser.add_argument("--work", default=os.path.join(HERE, "..", "work", "python-faces"))
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    load.GENERATOR_CPUS = args.generator_cpus
    all_setups = setups(args.python, args.server_cpu)
    order = list(all_setups)
    scenarios = QUICK if args.quick else SCENARIOS
    runs = 1 if args.quick else args.runs

    results = {}  # (scenario, key) -> [Run]
    for repeat in range(runs):
        for scenario in scenarios:
            rotated = order[repeat % len(order):] + order[:repeat % len(order)]
            for key in rotated:
                run = measure(all_setups[key], scenario, args.work)
                results.setdefault((scenario[0], key), []).append(run)
                print(f"repeat {repeat + 1} {scenario[0]}: {key} {run.rate:.0f} msg/s, "
                      f"{run.cpu / max(run.completed, 1) * 1e6:.0f} us CPU per message, "
                      f"generators busy {max(run.busy):.0%}", flush=True)

    lines = [BEGIN, "## Python faces: ovtsmtp against aiosmtpd", "",
             f"`bash bench/python/run.sh` at {datetime.date.today().isoformat()}, "
             f"{os.cpu_count()} cores, {runs} repeat(s); each server pinned to core "
             f"{args.server_cpu}, smtp-source (four processes) to {args.generator_cpus}. "
             f"The handler is the same aiosmtpd one (bench/python/accept_all.py: takes every "
             f"recipient, counts each message's content); aiosmtpd {version('python3-aiosmtpd')}, "
             f"uvloop {version('python3-uvloop')}, Python {sys.version.split()[0]}. "
             "Messages per second are completed transactions over wall time; CPU per message "
             "is the server's schedstat time over the messages; each ratio is "
             "ovtsmtp.aiosmtpd.Controller's rate over the other server's in the same repeat "
             "(median, range).", ""]
    for scenario in scenarios:
        name = scenario[0]
        lines += [f"**{name}**, {scenario[2]} messages", "",
                  "| server | messages/s | CPU per message | generators' busiest |",
                  "|---|---|---|---|"]
        for key in order:
            rs = results[(name, key)]
            rate = median_range([r.rate for r in rs])
            cpu = median_range([r.cpu / max(r.completed, 1) * 1e6 for r in rs])
            lines.append(f"| {all_setups[key].title} | {rate[0]:,.0f} ({rate[1]:,.0f}–"
                         f"{rate[2]:,.0f}) | {cpu[0]:,.0f} µs | "
                         f"{max(max(r.busy) for r in rs):.0%} |")
        def ratio(key):
            values = [results[(name, OVTSMTP)][i].rate / results[(name, key)][i].rate
                      for i in range(runs) if results[(name, key)][i].rate]
            return median_range(values) if values else (float("nan"),) * 3

        said = []
        for key in PEERS + ["smtp-sink"]:
            r = ratio(key)
            said.append(f"against {all_setups[key].title}: **{r[0]:.2f}×** "
                        f"({r[1]:.2f}–{r[2]:.2f})")
        def cpu(key):
            return statistics.median(r.cpu / max(r.completed, 1) * 1e6
                                     for r in results[(name, key)])

        best = min(cpu(peer) for peer in PEERS)
        lines += ["", "ovtsmtp's rate " + "; ".join(said) + ". The goal is at least 3× "
                  f"against aiosmtpd: a third of the better aiosmtpd's CPU is {best / 3:.0f} µs "
                  f"per message, where Postfix's smtp-sink, C without any handler, needs "
                  f"{cpu('smtp-sink'):.0f} µs and ovtsmtp {cpu(OVTSMTP):.0f} µs.", ""]
    lines.append(END)
    section = "\n".join(lines) + "\n"

    text = open(args.out).read() if os.path.exists(args.out) else ""
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + section + text[text.index(END) + len(END) + 1:]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.out, "w") as f:
        f.write(text)
    print(section)


if __name__ == "__main__":
    main()
