"""The capture mode's figures, on the shipped ovt-smtpd (Release build).

1. SMTP messages per second with --http indexing against the same run
   without it: smtp-source, 20 persistent sessions, 1 KiB messages, --dir on
   /dev/shm with --no-fsync (the case where indexing weighs most, since
   nothing else does), the server pinned to the same cores in both runs and
   the load to others, the runs interleaved; server CPU from schedstat.
2. Listing and searching 100,000 indexed messages: the server time of each
   answer (its Server-Timing header), and the time to index them at a start.

    capture_bench.py PROGRAM [--repeats N] [--messages N] [--corpus N]
Prints a Markdown section for bench/RESULTS.md.
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

SERVER_CPUS = "2,3"      # the SMTP loop and the indexer (or the idle HTTP side)
LOAD_CPUS = "4-11"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


class Server:
    def __init__(self, program, directory, http):
        self.port = free_port()
        self.log = open(os.path.join(directory, "server.log"), "w+")
        argv = ["taskset", "-c", SERVER_CPUS, program, "--listen", f"127.0.0.1:{self.port}",
                "--dir", os.path.join(directory, "mail"), "--no-fsync", "--quiet"]
        if http:
            argv += ["--http", "127.0.0.1:0"]
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        self.wait_for("listening on ")
        self.base = None
        if http:
            self.wait_for("index: ")
            port = re.search(r"API on http://127\.0\.0\.1:(\d+)/", self.output()).group(1)
            self.base = f"http://127.0.0.1:{port}"

    def output(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def wait_for(self, text, timeout=600):
        deadline = time.monotonic() + timeout
        while text not in self.output():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"no {text!r}:\n{self.output()}")
            time.sleep(0.05)

    def get(self, path):
        started = time.monotonic()
        with urllib.request.urlopen(self.base + path, timeout=60) as r:
            body = r.read()
            timing = float(r.headers["Server-Timing"].split("dur=")[1])
        return body, timing, (time.monotonic() - started) * 1000

    def total(self):
        import json
        return json.loads(self.get("/api/v1/messages?limit=1")[0])["total"]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)
        self.log.close()


def smtp_run(program, http, messages):
    directory = tempfile.mkdtemp(prefix="ovt-capture-bench-", dir="/dev/shm")
    try:
        server = Server(program, directory, http)
        cpu_before = cpu_seconds(server.proc.pid)
        started = time.monotonic()
        subprocess.run(["taskset", "-c", LOAD_CPUS, "smtp-source", "-s", "20", "-m", str(messages),
                        "-l", "1024", "-d", f"127.0.0.1:{server.port}"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - started
        cpu = cpu_seconds(server.proc.pid) - cpu_before
        lag = None
        if http:
            while server.total() < messages:
                time.sleep(0.01)
            lag = time.monotonic() - started - elapsed
        stored = len([f for f in os.listdir(os.path.join(directory, "mail")) if f.endswith(".eml")])
        server.stop()
        assert stored == messages, (stored, messages)
        return messages / elapsed, cpu / messages * 1e6, lag
    finally:
        shutil.rmtree(directory, ignore_errors=True)


WORDS = ("invoice order shipping account password reset welcome newsletter report meeting "
         "agenda release build failure success payment refund ticket support weekly monthly "
         "summary alert notice update security login verify confirm subscription trial").split()


def make_corpus(directory, count):
    mail = os.path.join(directory, "mail")
    os.makedirs(mail)
    rng = random.Random(25)
    base = 1_700_000_000
    for i in range(count):
        words = rng.sample(WORDS, 4)
        sender = f"user{rng.randrange(500)}@sender{rng.randrange(20)}.test"
        to = f"dev{rng.randrange(200)}@example.org"
        body = " ".join(rng.choice(WORDS) for _ in range(60)) + f" serial{i}"
        head = f"Return-Path: <{sender}>\r\nDelivered-To: {to}\r\n"
        msg = (f"From: Sender {i % 500} <{sender}>\r\nTo: <{to}>\r\n"
               f"Subject: {' '.join(words)} #{i}\r\nMessage-ID: <{i}@bench.test>\r\n"
               f"Date: Tue, 14 Nov 2023 12:00:00 +0000\r\n")
        if i % 10 == 0:
            msg += ("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                    f"--b\r\nContent-Type: text/plain\r\n\r\n{body}\r\n--b\r\n"
                    "Content-Type: text/csv\r\nContent-Disposition: attachment; filename=a.csv\r\n"
                    "\r\na,b\r\n1,2\r\n--b--\r\n")
        else:
            msg += f"\r\n{body}\r\n"
        name = f"{base + i // 1000}.M{i % 1000:06d}P1Q{i + 1}.eml"
        with open(os.path.join(mail, name), "w") as f:
            f.write(head + msg)


QUERIES = [
    ("list, first page", "/api/v1/messages?limit=50"),
    ("list, page at 50,000", "/api/v1/messages?start=50000&limit=50"),
    ("search, a word in every fourth message", "/api/v1/search?query=invoice"),
    ("search, a word in one message", "/api/v1/search?query=serial77777"),
    ("search, from:", "/api/v1/search?query=" + urllib.parse.quote("from:user42@sender3.test")),
    ("search, subject: and a word", "/api/v1/search?query=" + urllib.parse.quote("subject:refund alert")),
    ("search, is:unread", "/api/v1/search?query=is:unread"),
    ("search, has:attachment -invoice", "/api/v1/search?query=" + urllib.parse.quote("has:attachment -invoice")),
    ("search, page at 10,000 of a word", "/api/v1/search?query=report&start=10000"),
    ("one message", None),
]


def corpus_run(program, count, rounds=30):
    directory = tempfile.mkdtemp(prefix="ovt-capture-corpus-", dir="/dev/shm")
    try:
        make_corpus(directory, count)
        started = time.monotonic()
        server = Server(program, directory, True)
        build = time.monotonic() - started
        assert server.total() == count
        import json
        some_id = json.loads(server.get("/api/v1/messages?start=12345&limit=1")[0])["messages"][0]["ID"]
        rows = []
        for name, path in QUERIES:
            path = path or f"/api/v1/message/{some_id}"
            server.get(path)  # warm
            timings = [server.get(path)[1] for _ in range(rounds)]
            timings.sort()
            rows.append((name, statistics.median(timings), timings[int(len(timings) * 0.95) - 1],
                         timings[-1]))
        index_bytes = sum(os.path.getsize(os.path.join(directory, "mail", f))
                          for f in os.listdir(os.path.join(directory, "mail"))
                          if f.startswith(".ovt-capture"))
        server.stop()
        return build, rows, index_bytes
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--messages", type=int, default=20000)
    parser.add_argument("--corpus", type=int, default=100000)
    a = parser.parse_args()

    runs = {False: [], True: []}
    for r in range(a.repeats):
        order = [False, True] if r % 2 == 0 else [True, False]
        for http in order:
            runs[http].append(smtp_run(a.program, http, a.messages))
    ratios = [h[0] / p[0] for h, p in zip(runs[True], runs[False])]
    fmt = lambda xs: f"{statistics.median(xs):,.0f} ({min(xs):,.0f}–{max(xs):,.0f})"
    print("### SMTP with and without --http indexing\n")
    print(f"smtp-source, 20 persistent sessions, {a.messages:,} messages of 1 KiB per run, "
          f"`--dir` on /dev/shm, `--no-fsync`, {a.repeats} interleaved repeats; ovt-smtpd on "
          f"cores {SERVER_CPUS} in both runs, the load on {LOAD_CPUS}; CPU from schedstat "
          "(all the program's threads).\n")
    print("| run | messages/s | server CPU µs per message |")
    print("|---|---|---|")
    print(f"| without --http | {fmt([x[0] for x in runs[False]])} | {fmt([x[1] for x in runs[False]])} |")
    print(f"| with --http (indexing) | {fmt([x[0] for x in runs[True]])} | {fmt([x[1] for x in runs[True]])} |")
    print(f"\nRatio with ÷ without, per repeat: median {statistics.median(ratios):.2f}× "
          f"(range {min(ratios):.2f}–{max(ratios):.2f}); goal ≥ 0.80×. The last message was in the "
          f"index {statistics.median([x[2] for x in runs[True]]) * 1000:.0f} ms (median) after "
          "smtp-source ended.\n")

    build, rows, index_bytes = corpus_run(a.program, a.corpus)
    print(f"### Listing and searching {a.corpus:,} indexed messages\n")
    print(f"{a.corpus:,} messages written as files first (10 % with an attachment); the index was "
          f"made from them at the start in {build:.1f} s ({a.corpus / build:,.0f} messages/s; "
          f"{index_bytes / 1e6:.0f} MB). Each request 30 times after one warm-up; the server's "
          "time from its Server-Timing header, in ms.\n")
    print("| request | median | p95 | max |")
    print("|---|---|---|---|")
    for name, median, p95, worst in rows:
        print(f"| {name} | {median:.2f} | {p95:.2f} | {worst:.2f} |")
    print(f"\nGoal: under 50 ms; the slowest median {max(r[1] for r in rows):.2f} ms.")


if __name__ == "__main__":
    main()
