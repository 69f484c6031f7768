"""What /proc tells of one process: CPU time and resident size."""

import os

_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU seconds of the process, all its threads included."""
    with open(f"/proc/{pid}/stat", "rb") as f:
        stat = f.read()
    # The command name may hold spaces; the fields after it are fixed.
    fields = stat[stat.rindex(b")") + 2:].split()
    utime, stime = int(fields[11]), int(fields[12])
    return (utime + stime) / _TICKS


def _schedstat_field(pid, index):
    """Field `index` of /proc/PID/task/*/schedstat summed over the threads, in
    seconds: 0 is the time spent on a CPU, 1 the time spent waiting for one."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[index])
        except (OSError, IndexError, ValueError):
            pass
    return total / 1e9


def schedstat_cpu_seconds(pid):
    """CPU seconds of the process's threads as the scheduler counted them (in
    nanoseconds, not in ticks); falls back on /proc/PID/stat when the kernel
    keeps no schedstat."""
    if os.path.exists(f"/proc/{pid}/schedstat"):
        return _schedstat_field(pid, 0)
    return cpu_seconds(pid)


def rss_kib(pid):
    """The resident set size of the process in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for process {pid}")


def run_queue_seconds(pid):
    """Seconds the process's threads have waited on a run queue for a CPU
    (from /proc/PID/task/*/schedstat); 0 when the kernel does not tell."""
    return _schedstat_field(pid, 1)
