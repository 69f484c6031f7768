#!/usr/bin/env python3
"""Handing mail on over LMTP, measured: messages per second delivered into
one throw-away Dovecot by

  - ovt-smtpd --forward lmtp:unix:SOCKET (and lmtp://127.0.0.1:PORT), which
    answers each message with Dovecot's own reply, in step;
  - Postfix (smtpd, then its lmtp transport into the same socket), which
    queues first and delivers afterwards.

Postfix acknowledges before it delivers, so both are timed from the first
message sent to the last one in the mailbox. The servers run on one core
(taskset), Postfix's daemons and Dovecot on another, smtp-source on others.
Server CPU from /proc/PID/schedstat over the run (all of Postfix's
daemons). Usage: forward_bench.py OVT_SMTPD [--messages N] [--sessions N]
[--repeats N]
"""

import argparse
import glob
import os
import pwd
import grp
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SMTP_SOURCE = "/usr/sbin/smtp-source"
DOVECOT = "/usr/sbin/dovecot"
POSTFIX = "/usr/sbin/postfix"
SERVER_CPU = "2"
BACKEND_CPU = "3"
LOAD_CPUS = "4-7"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        for task in glob.glob(f"/proc/{pid}/task/*/schedstat"):
            try:
                with open(task) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    return total / 1e9


def process_tree(root_pid):
    """The pid and every descendant's (Postfix's daemons under its master)."""
    pids, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        for child in glob.glob(f"/proc/{pid}/task/*/children"):
            try:
                with open(child) as f:
                    todo += [int(p) for p in f.read().split()]
            except OSError:
                pass
    return pids


class Dovecot:
    def __init__(self, root):
        self.root = root
        os.makedirs(f"{root}/base", exist_ok=True)
        os.makedirs(f"{root}/mail", exist_ok=True)
        nobody = pwd.getpwnam("nobody")
        os.chown(f"{root}/mail", nobody.pw_uid, nobody.pw_gid)
        self.port = free_port()
        with open(f"{root}/users", "w") as f:
            f.write(f"alice::{nobody.pw_uid}:{nobody.pw_gid}::{root}/mail/alice\n")
        me = pwd.getpwuid(os.geteuid()).pw_name
        group = grp.getgrgid(os.getegid()).gr_name
        with open(f"{root}/dovecot.conf", "w") as f:
            f.write(f"""base_dir = {root}/base
state_dir = {root}/base/state
log_path = {root}/dovecot.log
instance_name = ovt-bench-{self.port}
protocols = lmtp
ssl = no
listen = 127.0.0.1
mail_location = maildir:~/Maildir
mail_fsync = always
first_valid_uid = 1
default_internal_user = {me}
default_internal_group = {group}
default_login_user = {me}
auth_username_format = %Ln
userdb {{
  driver = passwd-file
  args = {root}/users
}}
passdb {{
  driver = passwd-file
  args = {root}/users
}}
service lmtp {{
  inet_listener lmtp {{
    address = 127.0.0.1
    port = {self.port}
  }}
  unix_listener {root}/lmtp.sock {{
    mode = 0666
  }}
  user = root
  process_min_avail = 4
}}
service anvil {{
  chroot =
}}
service stats {{
  unix_listener stats-reader {{
    user = {me}
  }}
  unix_listener stats-writer {{
    user = {me}
  }}
}}
""")
        self.proc = subprocess.Popen(["taskset", "-c", BACKEND_CPU, DOVECOT, "-F", "-c",
                                      f"{root}/dovecot.conf"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        if not wait_port(self.port):
            raise SystemExit("Dovecot did not start: " + open(f"{root}/dovecot.log").read())
        self.socket = f"{root}/lmtp.sock"

    def delivered(self):
        return len(os.listdir(f"{self.root}/mail/alice/Maildir/new")) if os.path.isdir(
            f"{self.root}/mail/alice/Maildir/new") else 0

    def empty(self):
        for sub in ("new", "cur"):
            d = f"{self.root}/mail/alice/Maildir/{sub}"
            if os.path.isdir(d):
                for name in os.listdir(d):
                    os.unlink(os.path.join(d, name))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


MASTER_CF = """pickup    unix  n  -  n  1     1  pickup
cleanup   unix  n  -  n  -     0  cleanup
qmgr      unix  n  -  n  300   1  qmgr
rewrite   unix  -  -  n  -     -  trivial-rewrite
bounce    unix  -  -  n  -     0  bounce
defer     unix  -  -  n  -     0  bounce
trace     unix  -  -  n  -     0  bounce
verify    unix  -  -  n  -     1  verify
flush     unix  n  -  n  1000? 0  flush
proxymap  unix  -  -  n  -     -  proxymap
smtp      unix  -  -  n  -     -  smtp
lmtp      unix  -  -  n  -     -  lmtp
showq     unix  n  -  n  -     -  showq
error     unix  -  -  n  -     -  error
retry     unix  -  -  n  -     -  error
discard   unix  -  -  n  -     -  discard
anvil     unix  -  -  n  -     1  anvil
scache    unix  -  -  n  -     1  scache
postlog   unix-dgram n  -  n  -  1  postlogd
"""


class Postfix:
    def __init__(self, root, lmtp_socket):
        self.root = root
        self.port = free_port()
        owner = pwd.getpwnam("postfix")
        for sub in ("", "/conf", "/queue", "/data"):
            os.makedirs(root + sub, exist_ok=True)
            os.chmod(root + sub, 0o755)
        os.chown(root + "/data", owner.pw_uid, owner.pw_gid)
        with open(root + "/conf/transport", "w") as f:
            f.write(f"example.org lmtp:unix:{lmtp_socket}\n")
        with open(root + "/conf/main.cf", "w") as f:
            f.write(f"""compatibility_level = 3.6
queue_directory = {root}/queue
data_directory = {root}/data
myhostname = postfix.bench
mydestination =
alias_maps =
alias_database =
local_recipient_maps =
relay_domains = example.org
relay_recipient_maps =
transport_maps = texthash:{root}/conf/transport
mynetworks = 127.0.0.0/8
smtpd_recipient_restrictions = permit_mynetworks, reject
inet_interfaces = loopback-only
inet_protocols = ipv4
smtp_dns_support_level = disabled
syslog_name = postfix-ovt-bench
maillog_file_prefixes = {root}
maillog_file = {root}/maillog
""")
        with open(root + "/conf/master.cf", "w") as f:
            f.write(MASTER_CF + f"127.0.0.1:{self.port} inet n - n - - smtpd\n")
        subprocess.run(["taskset", "-c", BACKEND_CPU + "," + SERVER_CPU, POSTFIX, "-c",
                        root + "/conf", "start"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise SystemExit("Postfix did not start: " + open(root + "/maillog").read())
        with open(root + "/queue/pid/master.pid") as f:
            self.master = int(f.read().split()[0])

    def pids(self):
        return process_tree(self.master)

    def stop(self):
        subprocess.run([POSTFIX, "-c", self.root + "/conf", "stop"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class Receiver:
    def __init__(self, binary, forward):
        self.port = free_port()
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPU, binary, "--listen",
                                      f"127.0.0.1:{self.port}", "--quiet", "--forward", forward],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if not wait_port(self.port):
            raise SystemExit("ovt-smtpd did not start")

    def pids(self):
        return [self.proc.pid]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)


def measure(server, dovecot, messages, sessions):
    dovecot.empty()
    cpu_before = cpu_seconds(server.pids()) + cpu_seconds(process_tree(dovecot.proc.pid))
    start = time.time()
    load = subprocess.run(["taskset", "-c", LOAD_CPUS, SMTP_SOURCE, "-s", str(sessions), "-m",
                           str(messages), "-l", "1024", "-t", "alice@example.org", "-f",
                           "bench@client.test", "-d", f"127.0.0.1:{server.port}"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    sent = time.time()
    deadline = sent + 120
    while dovecot.delivered() < messages and time.time() < deadline:
        time.sleep(0.01)
    end = time.time()
    delivered = dovecot.delivered()
    cpu = cpu_seconds(server.pids()) + cpu_seconds(process_tree(dovecot.proc.pid)) - cpu_before
    return {"delivered": delivered, "rate": delivered / (end - start), "acked": sent - start,
            "total": end - start, "cpu_us": 1e6 * cpu / max(delivered, 1),
            "error": load.stderr.decode(errors="replace").strip()[:200]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--messages", type=int, default=2000)
    parser.add_argument("--sessions", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="ovt-forward-bench-")
    os.chmod(work, 0o755)
    dovecot = Dovecot(work + "/dovecot")
    rows = {}
    try:
        setups = [
            ("ovt-smtpd --forward lmtp:unix:", lambda: Receiver(args.binary,
                                                                 "lmtp:unix:" + dovecot.socket)),
            ("ovt-smtpd --forward lmtp://", lambda: Receiver(
                args.binary, f"lmtp://127.0.0.1:{dovecot.port}")),
            ("Postfix smtpd + lmtp transport", lambda: Postfix(work + "/postfix",
                                                               dovecot.socket)),
        ]
        servers = [(name, make()) for name, make in setups]
        # Interleaved: each repeat runs every server once.
        for _ in range(args.repeats):
            for name, server in servers:
                rows.setdefault(name, []).append(measure(server, dovecot, args.messages,
                                                         args.sessions))
        for _, server in servers:
            server.stop()
    finally:
        dovecot.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"### Hand-off over LMTP into Dovecot ({args.messages} messages of 1 KiB, "
          f"{args.sessions} sessions, median and range of {args.repeats})\n")
    print("| server | delivered msg/s | acknowledged after (s) | all delivered after (s) | "
          "CPU µs per message (server + Dovecot) |")
    print("|---|---|---|---|---|")
    for name, runs in rows.items():
        rates = [r["rate"] for r in runs]
        print(f"| {name} | {statistics.median(rates):.0f} ({min(rates):.0f}–{max(rates):.0f}) | "
              f"{statistics.median(r['acked'] for r in runs):.2f} | "
              f"{statistics.median(r['total'] for r in runs):.2f} | "
              f"{statistics.median(r['cpu_us'] for r in runs):.0f} |")
        for r in runs:
            if r["delivered"] < args.messages or r["error"]:
                print(f"|  (a run delivered {r['delivered']}; {r['error']}) | | | | |")


if __name__ == "__main__":
    main()
