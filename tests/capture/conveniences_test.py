"""The developer conveniences: --fail and /api/v1/chaos, --auth-accept-any,
--tls-self-signed, --capture, release, and the options' errors."""
import os
import re
import smtplib
import ssl
import subprocess
import unittest

from capture_harness import PROGRAM, Server, message, wait_until


def metrics(server):
    _, _, text = server.request("GET", "/metrics")
    return dict(l.rsplit(" ", 1) for l in text.decode().splitlines() if not l.startswith("#"))


class FailRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--auth-accept-any",
                            "--fail", "rcpt:/^bounce@/=550 5.1.1 No such user",
                            "--fail", "mail:/slow/=451",
                            "--fail", "data:/^full@/=452 4.3.1 Mailbox full",
                            "--fail", "auth:/^locked$/=454 4.7.0 Try again later",
                            "--fail", "rcpt:/^half@/=451 4.7.1 Sometimes@0.5").start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def client(self):
        return smtplib.SMTP("127.0.0.1", self.server.smtp_port, local_hostname="client.test",
                            timeout=20)

    def test_each_step_fails_as_its_rule_says(self):
        with self.client() as s:
            s.ehlo()
            self.assertEqual(s.mail("me@slow.example"), (451, b"4.0.0 Failure injected (--fail)"))
            self.assertEqual(s.mail("me@client.test")[0], 250)
            self.assertEqual(s.rcpt("bounce@example.org"), (550, b"5.1.1 No such user"))
            self.assertEqual(s.rcpt("BOUNCE@example.org")[0], 550)  # the match ignores case
            self.assertEqual(s.rcpt("ok@example.org")[0], 250)
            self.assertEqual(s.data(b"Subject: kept\r\n\r\nhi\r\n")[0], 250)
            s.mail("me@client.test")
            s.rcpt("full@example.org")
            self.assertEqual(s.data(b"Subject: refused\r\n\r\nhi\r\n"), (452, b"4.3.1 Mailbox full"))
            self.assertEqual(s.docmd("AUTH", "PLAIN AGxvY2tlZABwdw==")[0], 454)  # locked
            self.assertEqual(s.docmd("AUTH", "PLAIN AGRldgBwdw==")[0], 235)  # dev
        self.server.wait_for_total(1)
        self.assertEqual(self.server.messages()["messages"][0]["Subject"], "kept")
        m = metrics(self.server)
        for step, count in [("mail", "1"), ("rcpt", "2"), ("data", "1"), ("auth", "1")]:
            self.assertEqual(m['ovt_smtp_refused_total{step="%s",reason="injected"}' % step],
                             count, step)

    def test_probability(self):
        with self.client() as s:
            s.ehlo()
            s.mail("me@client.test")
            refused = sum(s.rcpt("half@example.org")[0] == 451 for _ in range(200))
        # Binomial(200, 0.5): 60 to 140 holds but for odds of about 1e-8.
        self.assertTrue(60 <= refused <= 140, refused)

    def test_chaos_needs_its_switch(self):
        status, _, body = self.server.request("PUT", "/api/v1/chaos", {"Rules": []})
        self.assertEqual(status, 400, body)
        self.assertIn("bounce@", str(self.server.json("GET", "/api/v1/chaos")["Rules"]))


class Chaos(unittest.TestCase):
    def test_rules_change_at_run_time(self):
        server = Server("--chaos").start()
        try:
            def mail_reply():
                with smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=20) as s:
                    s.ehlo()
                    return s.mail("me@client.test")[0]
            self.assertEqual(mail_reply(), 250)
            now = server.json("PUT", "/api/v1/chaos", {"Rules": ["mail:any=421 4.7.0 Closed"]})
            self.assertEqual(now["Rules"], ["mail:any=421 4.7.0 Closed"])
            self.assertEqual(now["Sender"], {"ErrorCode": 421, "Probability": 100})
            self.assertEqual(mail_reply(), 421)
            server.json("PUT", "/api/v1/chaos", {"Rules": ["connect:/^127\\./=421 4.3.2 Not now"]})
            with self.assertRaises(smtplib.SMTPConnectError) as refused:
                smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=20)
            self.assertEqual(refused.exception.smtp_code, 421)
            # The triggers stand only for rules that match any sender, recipient or user.
            server.json("PUT", "/api/v1/chaos", {})
            self.assertEqual(len(server.json("GET", "/api/v1/chaos")["Rules"]), 1)
            server.json("PUT", "/api/v1/chaos", {"Rules": []})
            self.assertEqual(mail_reply(), 250)
            for bad in [{"Rules": ["nonsense"]}, {"Sender": {"ErrorCode": 200, "Probability": 5}},
                        {"Recipient": {"ErrorCode": 451, "Probability": 101}}, ["x"]]:
                status, _, _ = server.request("PUT", "/api/v1/chaos", bad)
                self.assertEqual(status, 400, bad)
        finally:
            server.stop()


class Conveniences(unittest.TestCase):
    def test_capture_accepts_any_login_and_records_it(self):
        server = Server("--capture").start()
        try:
            self.assertIn("every user name and password accepted", server.output())
            server.send(message("logged in"), login=("app-user", "any password"))
            server.wait_for_total(1)
            m = server.json("GET", "/api/v1/message/latest")
            self.assertEqual(m["Envelope"]["Username"], "app-user")
            self.assertEqual(server.request("PUT", "/api/v1/chaos", {})[0], 200)  # chaos on
        finally:
            server.stop()

    def test_self_signed_tls_for_starttls_and_implicit(self):
        temp = os.environ.get("TMPDIR", "/tmp")
        listing = lambda: {d for d in os.listdir(temp) if d.startswith("ovt-smtpd-tls-")}
        for mode in ["starttls", "implicit"]:
            before = listing()
            server = Server("--tls-self-signed", "--tls", mode, http=False).start()
            try:
                out = server.output()
                self.assertEqual(out.count("-----BEGIN CERTIFICATE-----"), 1)
                pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", out,
                                re.S).group(0)
                context = ssl.create_default_context(cadata=pem)  # checks the name localhost
                if mode == "starttls":
                    with smtplib.SMTP("localhost", server.smtp_port, timeout=20) as s:
                        s.starttls(context=context)
                        self.assertEqual(s.noop()[0], 250)
                else:
                    with smtplib.SMTP_SSL("localhost", server.smtp_port, context=context,
                                          timeout=20) as s:
                        self.assertEqual(s.noop()[0], 250)
            finally:
                server.stop()
            self.assertEqual(listing() - before, set(), "the key's directory is removed at the stop")

    def test_release_errors(self):
        server = Server().start()
        closed = Server("--release-to", "127.0.0.1:1").start()
        try:
            for s in (server, closed):
                s.send(message("to release"))
                s.wait_for_total(1)
            path = "/api/v1/message/latest/release"
            self.assertEqual(server.request("POST", path, {"To": ["a@b.test"]})[0], 400)
            cases = [({"To": []}, 400), ({"To": ["no-at-sign"]}, 400),
                     ({"To": ["a@b.test\r\nRCPT TO:<x@y>"]}, 400), ({}, 400),
                     ({"To": ["a@b.test"]}, 502)]
            for body, code in cases:
                self.assertEqual(closed.request("POST", path, body)[0], code, body)
        finally:
            server.stop()
            closed.stop()


class Options(unittest.TestCase):
    def test_refused_combinations(self):
        cases = [
            (["--fail", "bogus"], "is not a step"),
            (["--fail", "rcpt:/x/=250 ok"], "code from 400 to 599"),
            (["--fail", "rcpt:/(/=550"], "is not a regular expression"),
            (["--fail", "rcpt:/x/=550@2"], "code from 400 to 599"),
            (["--fail", "rcpt:/x=550"], "no closing /"),
            (["--http", "x:y"], "--http wants"),
            (["--keep", "0"], "--keep"),
            (["--mbox", "box", "--http", "8025"], "not of --mbox"),
            (["--http-auth", "users"], "need --http"),
            (["--release-to", "ftp://x"], "--release-to wants"),
            (["--tls-self-signed", "--tls-cert", "c", "--tls-key", "k"], "exclude each other"),
        ]
        for args, text in cases:
            run = subprocess.run([PROGRAM] + args, capture_output=True, text=True, timeout=20)
            self.assertEqual(run.returncode, 2, args)
            self.assertIn(text, run.stderr, args)


if __name__ == "__main__":
    unittest.main()
