"""The kernel's TCP counters that tell why connections wait: SYNs dropped
because a listener's accept queue was full, and the retransmissions that
follow. They count for the whole machine, loopback included."""

WATCHED = ("ListenOverflows", "ListenDrops", "TCPSynRetrans", "TCPTimeouts")


def read():
    values = {}
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, numbers in zip(lines[0::2], lines[1::2]):
        if not names.startswith("TcpExt:"):
            continue
        for name, number in zip(names.split()[1:], numbers.split()[1:]):
            if name in WATCHED:
                values[name] = int(number)
    return values


def delta(before, after):
    return {k: after.get(k, 0) - before.get(k, 0) for k in WATCHED}
