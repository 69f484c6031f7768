"""Password guessers against one server, and another client's latency.

GUESSERS connections each send a wrong AUTH PLAIN once a second (a new
connection when the server closes one after its failure limit). Meanwhile a
probe connects, reads the greeting, sends EHLO and NOOP and reads their
replies, once every PROBE_GAP seconds; its time from the connect to the NOOP's
reply is the figure. The server's CPU is read from the scheduler's own
counters (/proc/PID/task/TID/schedstat): its loop thread's (the process's
first thread) and all its threads', as shares of one core over the measured
time.

usage: auth_flood.py --port PORT --pid PID [--guessers 200] [--seconds 30]
       [--warmup 5] [--label TEXT] [--json FILE]
"""

import argparse
import asyncio
import base64
import json
import os
import socket
import statistics
import sys
import time

WRONG = "AUTH PLAIN " + base64.b64encode(b"\0alice\0not-the-password").decode() + "\r\n"


def task_cpu_ns(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def process_cpu_ns(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += task_cpu_ns(pid, int(tid))
        except (OSError, ValueError):
            pass
    return total


async def read_reply(reader):
    """One whole reply (its last line has a space after the code)."""
    lines = []
    while True:
        line = await reader.readline()
        if not line:
            raise ConnectionError("closed")
        lines.append(line)
        if len(line) < 4 or line[3:4] == b" ":
            return b"".join(lines)


class Counts:
    def __init__(self):
        self.sent = 0
        self.answered = 0
        self.refused_at_once = 0  # 454: the per-address limit, no check
        self.connections = 0
        self.errors = 0


async def guesser(port, counts, stop):
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts.errors += 1
            await asyncio.sleep(1)
            continue
        counts.connections += 1
        try:
            await read_reply(reader)
            writer.write(b"EHLO guesser.test\r\n")
            await writer.drain()
            await read_reply(reader)
            while not stop.is_set():
                started = time.monotonic()
                writer.write(WRONG.encode())
                await writer.drain()
                counts.sent += 1
                reply = await read_reply(reader)
                counts.answered += 1
                if reply.startswith(b"454"):
                    counts.refused_at_once += 1
                if reply.startswith(b"421"):
                    break
                # The 421 after the last allowed failure may follow the 535.
                left = 1.0 - (time.monotonic() - started)
                if left > 0:
                    await asyncio.sleep(left)
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()


def probe_once(port):
    """Seconds from the connect to the NOOP's reply (blocking, its own socket)."""
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        f = s.makefile("rb")

        def reply():
            while True:
                line = f.readline()
                if not line:
                    raise ConnectionError("closed")
                if len(line) < 4 or line[3:4] == b" ":
                    return line

        reply()
        s.sendall(b"EHLO probe.test\r\n")
        reply()
        s.sendall(b"NOOP\r\n")
        if not reply().startswith(b"250"):
            raise RuntimeError("NOOP refused")
        elapsed = time.monotonic() - started
        s.sendall(b"QUIT\r\n")
        reply()
    return elapsed


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--guessers", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--warmup", type=float, default=5)
    parser.add_argument("--probe-gap", type=float, default=0.1)
    parser.add_argument("--label", default="")
    parser.add_argument("--json")
    args = parser.parse_args()

    counts = Counts()
    stop = asyncio.Event()
    tasks = []
    for i in range(args.guessers):
        tasks.append(asyncio.create_task(guesser(args.port, counts, stop)))
        if i % 20 == 19:
            await asyncio.sleep(0.05)  # spread the guesses over the second
    await asyncio.sleep(args.warmup)

    loop = asyncio.get_running_loop()
    sent0 = counts.sent
    loop_cpu0 = task_cpu_ns(args.pid, args.pid)
    all_cpu0 = process_cpu_ns(args.pid)
    wall0 = time.monotonic()
    samples = []
    while time.monotonic() - wall0 < args.seconds:
        samples.append(await loop.run_in_executor(None, probe_once, args.port))
        await asyncio.sleep(args.probe_gap)
    wall = time.monotonic() - wall0
    loop_cpu = (task_cpu_ns(args.pid, args.pid) - loop_cpu0) / 1e9 / wall
    all_cpu = (process_cpu_ns(args.pid) - all_cpu0) / 1e9 / wall
    guesses = (counts.sent - sent0) / wall

    stop.set()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)

    samples.sort()
    result = {
        "label": args.label,
        "guessers": args.guessers,
        "probes": len(samples),
        "median_ms": statistics.median(samples) * 1000,
        "p90_ms": samples[int(len(samples) * 0.9)] * 1000,
        "max_ms": samples[-1] * 1000,
        "guesses_per_s": guesses,
        "refused_at_once": counts.refused_at_once,
        "loop_thread_cpu": loop_cpu,
        "process_cpu": all_cpu,
        "connections": counts.connections,
    }
    print(json.dumps(result))
    if args.json:
        with open(args.json, "a") as f:
            f.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
