"""Where a server spends its time: a sampling profile (perf, with the
cpu-clock software event, so no hardware counters are needed), and the system
calls per transaction (strace)."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from report import table

TOP_SYMBOLS = 25

# Functions grouped by what they do, matched by name: a reading aid beside the
# raw table, not a measurement of its own. The first group that matches counts.
COST_GROUPS = [
    ("idle timer restarted per line (clock, timer table)",
     r"clock_gettime|TimerTable|SetWindowTimer|KillWindowTimer|FindWindowTimer|"
     r"UnlinkWindowTimer|ScheduleTimer|ArmTimer|SiftDown|SiftUp|StartIdleTimer|StopIdleTimer"),
    ("line assembly (receive buffer, line search, copies)",
     r"ExtractLine|AppendBounded|ReceiveBuffer|memchr|strnlen|memmove|memcpy|strlen"),
    ("message file (open, write, close, unlink; file system)",
     r"MessageFile|ext4|jbd2|shmem|filemap|folio|generic_perform_write|do_unlinkat|path_openat|"
     r"d_alloc|dentry|inode|vfs_|block_write"),
    ("events and objects (dispatch, BSTR, variants, text)",
     r"Invoke|Dispatch|Bstr|BSTR|SysAlloc|SysFree|Variant|Narrow|Wide|Raise|ConnectionPoint|"
     r"EventSink|QueryInterface|AddRef|Release"),
    ("message loop (epoll, notifications, thread lookup)",
     r"EventLoop|epoll|ep_|Notification|__tls_get_addr|CurrentIfAny|Pump"),
    ("kernel TCP/IP and socket calls",
     r"tcp_|tcp|skb|ip_|inet|sock|__sys_|__x64_sys|sendto|recvfrom|__send|__libc_recv|"
     r"_raw_spin|dev_queue|netif|net_rx|softirq|do_syscall|entry_SYSCALL|syscall_exit|bbr|"
     r"loopback|__netif|rcu|fdget|fput"),
    ("allocation (malloc, free, new, delete)",
     r"malloc|free|_int_|operator new|operator delete|cfree|tcache|kmem_cache|slab"),
]


def cost_groups(rows):
    """`rows` are [share, object, function]; returns markdown of the groups."""
    totals = {name: 0.0 for name, _ in COST_GROUPS}
    other = 0.0
    for share, _obj, function in ((r[0], r[1], r[-1]) for r in rows):
        for name, pattern in COST_GROUPS:
            if re.search(pattern, function):
                totals[name] += share
                break
        else:
            other += share
    table_rows = [[name, f"{value:.1f} %"] for name, value in totals.items() if value >= 0.05]
    table_rows.append(["everything else", f"{other:.1f} %"])
    return table(["cost, grouped by function name", "share of samples"], table_rows)


def perf_works():
    if shutil.which("perf") is None:
        return False
    with tempfile.TemporaryDirectory() as d:
        r = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-o",
                            os.path.join(d, "probe.data"), "--", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return r.returncode == 0


def _perf_rows(data, sort):
    fields = "overhead," + sort
    out = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                          "--sort", sort, "-F", fields, "-t", ";"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode(
                             "utf-8", "replace")
    rows = []
    for line in out.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        parts = [p.strip() for p in line.split(";")]
        try:
            share = float(parts[0].rstrip("%"))
        except ValueError:
            continue
        rows.append([share] + parts[1:])
    rows.sort(key=lambda r: -r[0])
    return rows


def _short(symbol, width=110):
    symbol = re.sub(r"^\[[.k]\] ", "", symbol)
    return symbol if len(symbol) <= width else symbol[:width - 1] + "…"


def perf_profile(server, work_dir, load):
    """Samples the running `server` while `load()` runs; returns markdown."""
    data = os.path.join(work_dir, f"perf-{server.setup.key}.data")
    rec = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2999", "-p",
                            str(server.pid), "-o", data],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    description = load()
    rec.send_signal(signal.SIGINT)
    rec.wait(timeout=60)
    dsos = _perf_rows(data, "dso")
    symbols = _perf_rows(data, "dso,sym")
    parts = [description, "",
             table(["share of samples", "object"], [[f"{r[0]:.1f} %", r[1]] for r in dsos[:8]]),
             "", cost_groups(symbols), "",
             table(["share", "object", "function"],
                   [[f"{r[0]:.1f} %", r[1], f"`{_short(r[2])}`"] for r in symbols[:TOP_SYMBOLS]])]
    return "\n".join(parts)


def syscalls_per_transaction(server, load):
    """strace -c -f on the running `server` (every thread, those it starts
    later too) while `load()` runs; returns (calls per transaction, markdown)."""
    if shutil.which("strace") is None:
        return float("nan"), "strace is not installed: no system call count."
    summary = os.path.join(tempfile.gettempdir(), f"strace-{server.setup.key}-{os.getpid()}.txt")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", summary, "-p", str(server.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    run = load()
    time.sleep(0.3)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    rows = []
    with open(summary) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                calls = int(parts[3])
                rows.append([parts[-1], calls, f"{calls / max(run.completed, 1):.2f}"])
    os.unlink(summary)
    rows.sort(key=lambda r: -r[1])
    total = sum(r[1] for r in rows)
    per = total / max(run.completed, 1)
    head = (f"{server.setup.title}: {run.completed:,} messages under strace, {per:.1f} system "
            "calls per message.")
    return per, "\n".join([head, "", table(["system call", "calls", "per message"], rows[:20])])
