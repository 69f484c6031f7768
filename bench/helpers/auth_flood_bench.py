"""Runs the AUTH-guessers benchmark (bench/auth_flood.sh) and writes its
section of bench/RESULTS.md: for each server, GUESSERS connections sending a
wrong AUTH once a second, another client's connect + EHLO + NOOP timed, and
the server's CPU from schedstat."""

import argparse
import ctypes
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BEGIN = "<!-- bench/auth_flood.sh -->"
END = "<!-- /bench/auth_flood.sh -->"
METHODS = {"y": "yescrypt", "gy": "gost-yescrypt", "7": "scrypt", "2b": "bcrypt",
           "6": "sha512crypt", "5": "sha256crypt", "1": "md5crypt"}


def make_users_file(path):
    """One user, alice, with a hash of the system's default crypt(3) method."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    hashed = lib.crypt(b"wonderland", lib.crypt_gensalt(None, 0, None, 0)).decode()
    with open(path, "w") as f:
        f.write(f"alice:{hashed}\n")
    os.chmod(path, 0o600)
    started = time.monotonic()
    for _ in range(10):
        lib.crypt(b"wrong", hashed.encode())
    return hashed, (time.monotonic() - started) / 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.recv(512)
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("server did not listen")


def run_row(name, argv, env, args):
    port = free_port()
    argv = [a.replace("PORT", str(port)) for a in argv]
    results = []
    for run in range(args.runs):
        proc = subprocess.Popen(["taskset", "-c", args.server_cpus] + argv, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(port, proc)
            out = subprocess.run(
                ["taskset", "-c", args.load_cpus, sys.executable,
                 os.path.join(HERE, "auth_flood.py"), "--port", str(port), "--pid",
                 str(proc.pid), "--guessers", str(args.guessers), "--seconds",
                 str(args.seconds), "--label", name],
                check=True, capture_output=True, text=True, timeout=args.seconds + 120)
            result = json.loads(out.stdout.strip().splitlines()[-1])
            results.append(result)
            print(f"  {name}, run {run + 1}: median {result['median_ms']:.1f} ms, "
                  f"loop thread {result['loop_thread_cpu'] * 100:.0f} %", flush=True)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return results


def summary(results, key, scale=1.0):
    values = sorted(r[key] * scale for r in results)
    mid = statistics.median(values)
    if len(values) == 1:
        return f"{mid:.1f}"
    return f"{mid:.1f} ({values[0]:.1f}–{values[-1]:.1f})"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ovt-smtpd", required=True)
    p.add_argument("--go-smtp", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--server-cpus", required=True)
    p.add_argument("--load-cpus", required=True)
    p.add_argument("--guessers", type=int, default=200)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--results", required=True)
    p.add_argument("--revision", default="unknown")
    args = p.parse_args()

    users = os.path.join(args.work, "users")
    hashed, check_seconds = make_users_file(users)
    mail = os.path.join(args.work, "mail")
    os.makedirs(mail, exist_ok=True)
    server_cores = len(os.sched_getaffinity(0) & set(parse_cpus(args.server_cpus)))
    env = dict(os.environ, GOMAXPROCS=str(server_cores))
    ovt = [args.ovt_smtpd, "--listen", "127.0.0.1:PORT", "--dir", mail, "--users", users,
           "--require-auth", "--quiet"]
    # Each row: its name, its command, and whether its first thread is its loop.
    rows = [
        ("ovt-smtpd (its defaults)", ovt, True),
        ("ovt-smtpd --max-auth-failures-per-address 0 (every guess checked)",
         ovt + ["--max-auth-failures-per-address", "0"], True),
        ("go-smtp, crypt(3) in its Login", [args.go_smtp, users, "PORT"], False),
        ("aiosmtpd, crypt(3) in its authenticator",
         [sys.executable, os.path.join(HERE, "aiosmtpd_auth.py"), users, "PORT"], True),
    ]
    load_before = open("/proc/loadavg").read().split()[0]
    table = []
    for name, argv, has_loop in rows:
        print(f"{name}", flush=True)
        results = run_row(name, argv, env, args)
        table.append((name, results, has_loop))

    load_after = open("/proc/loadavg").read().split()[0]
    lines = [
        BEGIN,
        "## AUTH guessers and everyone else",
        "",
        f"`bash bench/auth_flood.sh` at {args.revision}: {args.guessers} connections each send a "
        "wrong AUTH PLAIN once a second (a new connection when the server closes one), while "
        "another client connects, reads the greeting and sends EHLO and NOOP, about ten times "
        f"a second for {args.seconds:.0f} s; {args.runs} runs, medians with their range. The "
        "user's hash is the system's default crypt(3) method "
        f"({METHODS.get(hashed.split('$')[1], hashed.split('$')[1])}), "
        f"{check_seconds * 1000:.0f} ms per check on this machine. Servers on cores "
        f"{args.server_cpus} ({server_cores} cores), the load on {args.load_cpus}. CPU from "
        "/proc/PID/task/TID/schedstat, as a share of one core: the loop thread is the "
        "process's first thread (ovt-smtpd and aiosmtpd serve every client there; go-smtp runs "
        "a goroutine per connection on all its threads). The machine is shared: its load "
        "average was "
        f"{load_before} at the start and {load_after} at the end, on {os.cpu_count()} cores.",
        "",
        "| server | connect+EHLO+NOOP median (ms) | p90 (ms) | guesses answered/s | "
        "loop thread CPU | whole process CPU |",
        "|---|---|---|---|---|---|",
    ]
    for name, results, has_loop in table:
        loop = f"{summary(results, 'loop_thread_cpu', 100)} %" if has_loop else "—"
        lines.append(
            f"| {name} | {summary(results, 'median_ms')} | {summary(results, 'p90_ms')} | "
            f"{summary(results, 'guesses_per_s')} | {loop} "
            f"| {summary(results, 'process_cpu', 100)} % |")
    checked = statistics.median(r["median_ms"] for r in table[1][1])
    lines += [
        "",
        f"Goal: another client's connect+EHLO+NOOP under 50 ms median with {args.guessers} "
        f"guessers, every guess checked: {checked:.1f} ms, "
        + ("held." if checked < 50 else "missed."),
        "",
        END,
    ]
    section = "\n".join(lines) + "\n"
    text = open(args.results).read() if os.path.exists(args.results) else ""
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + section + text[text.index(END) + len(END) + 1:]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.results, "w") as f:
        f.write(text)
    print(section)


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus.extend(range(int(a), int(b) + 1))
        else:
            cpus.append(int(part))
    return cpus


if __name__ == "__main__":
    main()
