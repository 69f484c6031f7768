"""ovt-smtpd in capture mode on loopback, for the API, page and client tests.

The program is the one of the build in $OVT_BUILD_DIR. Each server gets a
fresh directory, a free SMTP port and an HTTP port of its own choosing
(--http 127.0.0.1:0), read from its start line; stop() ends it by its pid and
checks that it stopped cleanly.
"""
import json
import os
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from email.message import EmailMessage

BUILD = os.environ.get("OVT_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
PROGRAM = os.path.join(BUILD, "tools/host/ovt-smtpd")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class Server:
    def __init__(self, *args, directory=None, http=True):
        self.dir = directory or tempfile.mkdtemp(prefix="ovt-capture-")
        self.own_dir = directory is None
        self.args = list(args)
        self.http = http
        self.proc = None

    @property
    def mail(self):
        return os.path.join(self.dir, "mail")

    def start(self):
        for _ in range(5):
            self.smtp_port = free_port()
            argv = [PROGRAM, "--listen", "127.0.0.1:%d" % self.smtp_port]
            if "--maildir" not in self.args and "--mbox" not in self.args:
                argv += ["--dir", self.mail]
            if self.http:
                argv += ["--http", "127.0.0.1:0"]
            argv += self.args
            self.out = open(os.path.join(self.dir, "out.log"), "w+")
            self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT)
            try:
                wait_until(lambda: "listening on " in self.output() or self.proc.poll() is not None,
                           what="the start line")
            except AssertionError:
                self.stop()
                raise
            if self.proc.poll() is None:
                break
            if "Could not bind" not in self.output():
                raise AssertionError("ovt-smtpd did not start:\n" + self.output())
        if self.http:
            found = re.search(r"web page and API on http://127\.0\.0\.1:(\d+)/", self.output())
            self.http_port = int(found.group(1))
            self.base = "http://127.0.0.1:%d" % self.http_port
            wait_until(lambda: "index: " in self.output(), what="the index")
        return self

    def output(self):
        with open(os.path.join(self.dir, "out.log")) as f:
            return f.read()

    def stop(self, remove=True):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                code = -1
            if code != 0:
                raise AssertionError("ovt-smtpd ended with %s:\n%s" % (code, self.output()))
        self.proc = None
        if getattr(self, "out", None) is not None:
            self.out.close()
            self.out = None
        if remove and self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    # HTTP ------------------------------------------------------------------
    def request(self, method, path, body=None, headers=None):
        """(status, headers, bytes) of one request."""
        data = None
        headers = dict(headers or {})
        if body is not None:
            data = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=20) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def json(self, method, path, body=None):
        """The JSON answer (or the text, for "ok") of a request that must succeed."""
        status, headers, data = self.request(method, path, body)
        if status != 200:
            raise AssertionError("%s %s: %s %s" % (method, path, status, data))
        if headers["Content-Type"] == "application/json":
            return json.loads(data)
        return data.decode()

    def messages(self, query=None, **params):
        path = "/api/v1/messages"
        if query is not None:
            params["query"] = query
            path = "/api/v1/search"
        if params:
            path += "?" + urllib.parse.urlencode(params)
        return self.json("GET", path)

    def wait_for_total(self, total):
        return wait_until(lambda: self.messages()["total"] == total,
                          what="%d messages in the index" % total)

    # SMTP ------------------------------------------------------------------
    def send(self, message, sender="sender@client.test", recipients=("to@example.org",),
             login=None):
        with smtplib.SMTP("127.0.0.1", self.smtp_port, local_hostname="client.test",
                          timeout=20) as s:
            if login:
                s.login(*login)
            s.send_message(message, sender, list(recipients))


def message(subject, text="hello", frm="Alice <alice@example.org>", to="bob@example.com",
            html=None, attachments=(), headers=None):
    m = EmailMessage()
    m["From"] = frm
    m["To"] = to
    m["Subject"] = subject
    for k, v in (headers or {}).items():
        m[k] = v
    m.set_content(text)
    if html is not None:
        m.add_alternative(html, subtype="html")
    for name, data, maintype, subtype in attachments:
        m.add_attachment(data, maintype=maintype, subtype=subtype, filename=name)
    return m
