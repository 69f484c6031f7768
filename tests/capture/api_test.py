"""The JSON API of the capture mode, through urllib against a running ovt-smtpd."""
import http.client
import json
import os
import unittest

from capture_harness import Server, message, wait_until

PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                    "0000000d49444154789c6360f8cf00000301010018dd8db00000000049454e44ae426082")


class ListSearchAndRead(unittest.TestCase):
    """Five messages, oldest first; the list, paging, search, read marks."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        cls.subjects = ["first report", "second invoice", "third report", "fourth news",
                        "fifth invoice"]
        for i, subject in enumerate(cls.subjects):
            attachments = [("data.csv", b"a,b\n1,2\n", "text", "csv")] if i == 2 else []
            cls.server.send(message(subject, text="body number %d" % i,
                                    frm="Sender%d <s%d@example.org>" % (i, i),
                                    to="r%d@example.com" % i, attachments=attachments),
                            recipients=["r%d@example.com" % i, "hidden@example.net"])
        cls.server.wait_for_total(5)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_list_is_newest_first_with_paging(self):
        page = self.server.messages()
        self.assertEqual([m["Subject"] for m in page["messages"]], self.subjects[::-1])
        self.assertEqual((page["total"], page["messages_count"], page["start"]), (5, 5, 0))
        self.assertEqual(page["messages"][0]["From"], {"Name": "Sender4", "Address": "s4@example.org"})
        self.assertEqual(page["messages"][0]["To"], [{"Name": "", "Address": "r4@example.com"}])
        self.assertEqual(page["messages"][0]["Snippet"], "body number 4")
        second = self.server.messages(start=1, limit=2)
        self.assertEqual([m["Subject"] for m in second["messages"]], self.subjects[3:1:-1])
        self.assertEqual((second["start"], second["total"]), (1, 5))
        self.assertEqual(self.server.messages(start=9)["messages"], [])
        for bad in ["start=-1", "limit=x", "start=1.5", "limit="]:
            status, _, _ = self.server.request("GET", "/api/v1/messages?" + bad)
            self.assertEqual(status, 400, bad)

    def test_search(self):
        cases = [
            ("invoice", ["fifth invoice", "second invoice"]),
            ("repo", ["third report", "first report"]),  # a word finds longer words
            ("subject:report -third", ["first report"]),
            ("from:s1@example.org", ["second invoice"]),
            ("from:Sender3", ["fourth news"]),
            ("to:r0@example.com", ["first report"]),
            ("to:hidden@example.net subject:news", ["fourth news"]),  # envelope recipient
            ('"number 2"', ["third report"]),
            ("has:attachment", ["third report"]),
            ("-has:attachment report", ["first report"]),
            ("nothing-like-it", []),
        ]
        for query, expected in cases:
            page = self.server.messages(query=query)
            self.assertEqual([m["Subject"] for m in page["messages"]], expected, query)
            self.assertEqual(page["messages_count"], len(expected), query)
            self.assertEqual(page["total"], 5, query)
        paged = self.server.messages(query="report", start=1, limit=1)
        self.assertEqual([m["Subject"] for m in paged["messages"]], ["first report"])
        self.assertEqual(paged["messages_count"], 2)
        for bad in ['"open quote', "is:maybe", "has:wings", "", "from:", "@@"]:
            status, _, body = self.server.request(
                "GET", "/api/v1/search?" + urllib_query(bad))
            self.assertEqual(status, 400, (bad, body))

    def test_read_marks(self):
        server = self.server
        ids = {m["Subject"]: m["ID"] for m in server.messages()["messages"]}
        server.json("PUT", "/api/v1/messages", {"IDs": [ids["first report"]], "Read": True})
        self.assertEqual(server.messages()["unread"], 4)
        self.assertEqual([m["Subject"] for m in server.messages(query="is:read")["messages"]],
                         ["first report"])
        # Opening a message marks it read.
        server.json("GET", "/api/v1/message/" + ids["second invoice"])
        self.assertEqual(server.messages()["unread"], 3)
        server.json("PUT", "/api/v1/messages", {"Search": "invoice", "Read": True})
        self.assertEqual(server.messages(query="is:unread")["messages_count"], 2)
        server.json("PUT", "/api/v1/messages", {"Read": False})
        self.assertEqual(server.messages()["unread"], 5)
        for bad in [{"IDs": "x"}, {"IDs": ["../x"]}, {"Read": "yes"}]:
            status, _, _ = server.request("PUT", "/api/v1/messages", bad)
            self.assertEqual(status, 400, bad)


def urllib_query(query):
    import urllib.parse
    return urllib.parse.urlencode({"query": query})


class OneMessage(unittest.TestCase):
    """A message with text, HTML, an inline image and an attachment."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server().start()
        m = message("Parts", text="the text part",
                    html='<meta HTTP-EQUIV="refresh" content="0;url=http://tracker.invalid/">'
                         '<p>the html part<img src="cid:logo@test"></p><script>bad()</script>',
                    headers={"Message-ID": "<parts@client.test>", "Cc": "Carol <c@example.org>"})
        html = m.get_payload()[1]
        html.add_related(PNG, maintype="image", subtype="png", cid="<logo@test>")
        cls.attachment = bytes(range(256)) * 40
        m.add_attachment(cls.attachment, maintype="application", subtype="octet-stream",
                         filename="blob.bin")
        cls.server.send(m, recipients=["bob@example.com"])
        cls.server.wait_for_total(1)
        cls.id = cls.server.messages()["messages"][0]["ID"]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_message_and_its_parts(self):
        server = self.server
        m = server.json("GET", "/api/v1/message/" + self.id)
        self.assertEqual(m["ID"], self.id)
        self.assertEqual(m["MessageID"], "parts@client.test")
        self.assertEqual(m["Subject"], "Parts")
        self.assertEqual(m["Cc"], [{"Name": "Carol", "Address": "c@example.org"}])
        self.assertEqual(m["Text"].strip(), "the text part")
        self.assertIn("the html part", m["HTML"])
        self.assertEqual(m["Envelope"]["From"], "sender@client.test")
        self.assertEqual(m["Envelope"]["To"], ["bob@example.com"])
        self.assertEqual([(a["FileName"], a["Size"]) for a in m["Attachments"]],
                         [("blob.bin", len(self.attachment))])
        self.assertEqual([i["ContentID"] for i in m["Inline"]], ["logo@test"])
        self.assertEqual(server.json("GET", "/api/v1/message/latest")["ID"], self.id)
        # Parts come back byte for byte, and never as a page of this origin.
        part = m["Attachments"][0]["PartID"]
        status, headers, data = server.request("GET", "/api/v1/message/%s/part/%s" % (self.id, part))
        self.assertEqual((status, data), (200, self.attachment))
        self.assertIn("attachment", headers["Content-Disposition"])
        self.assertIn("sandbox", headers["Content-Security-Policy"])
        status, _, data = server.request(
            "GET", "/api/v1/message/%s/part/%s" % (self.id, m["Inline"][0]["PartID"]))
        self.assertEqual((status, data), (200, PNG))
        # The raw message is the stored file.
        status, headers, raw = server.request("GET", "/api/v1/message/%s/raw" % self.id)
        files = os.listdir(server.mail)
        stored = [f for f in files if f.endswith(".eml")]
        with open(os.path.join(server.mail, stored[0]), "rb") as f:
            self.assertEqual(raw, f.read())
        self.assertEqual(m["Size"], len(raw))
        headers_json = server.json("GET", "/api/v1/message/%s/headers" % self.id)
        self.assertEqual(headers_json["Subject"], ["Parts"])
        self.assertEqual(headers_json["Return-Path"], ["<sender@client.test>"])

    def test_html_view_cannot_run_script(self):
        status, headers, body = self.server.request("GET", "/view/%s.html" % self.id)
        self.assertEqual(status, 200)
        policy = headers["Content-Security-Policy"]
        self.assertTrue(policy.startswith("sandbox"), policy)
        self.assertNotIn("allow-scripts", policy)
        self.assertNotIn("script-src", policy)  # falls back to default-src 'none'
        self.assertIn("default-src 'none'", policy)
        self.assertIn(b"/api/v1/message/%s/part/" % self.id.encode(), body)
        self.assertNotIn(b"cid:logo@test", body)
        self.assertNotIn(b"http-equiv", body.lower())  # no refresh to a remote page
        self.assertNotIn("http:", policy.split("img-src")[1].split(";")[0].replace(
            self.server.base, ""))
        _, headers, _ = self.server.request("GET", "/view/%s.html?remote=1" % self.id)
        self.assertIn("https:", headers["Content-Security-Policy"])

    def test_unknown_and_malformed_ids(self):
        cases = [
            ("/api/v1/message/AAAAAAAAAAAAAAAAAAAAAA", 404),
            ("/api/v1/message/AAAAAAAAAAAAAAAAAAAAAA/raw", 404),
            ("/api/v1/message/%s/part/9" % self.id, 404),
            ("/api/v1/message/%s/part/1.x" % self.id, 404),
            # The server decodes %2F before it routes: no route takes these.
            ("/api/v1/message/..%2F..%2Fetc%2Fpasswd/raw", 404),
            ("/view/..%2F..%2Fetc%2Fpasswd.html", 404),
            ("/api/v1/message/a.b/raw", 400),
            ("/api/v1/message/%2E%2E/raw", 400),
            ("/api/v1/message/" + "A" * 65, 400),
            ("/view/a..b.html", 400),
            ("/api/v1/nothing", 404),
        ]
        for path, code in cases:
            status, _, body = self.server.request("GET", path)
            self.assertEqual(status, code, path)
            self.assertNotIn(b"root:", body)

    def test_info_metrics_and_openapi(self):
        info = self.server.json("GET", "/api/v1/info")
        self.assertEqual(info["Messages"], 1)
        self.assertGreaterEqual(info["RuntimeStats"]["SMTPAccepted"], 1)
        status, headers, text = self.server.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        lines = dict(l.rsplit(" ", 1) for l in text.decode().splitlines() if not l.startswith("#"))
        self.assertEqual(lines["ovt_smtp_messages_accepted_total"], "1")
        self.assertEqual(lines["ovt_capture_messages"], "1")
        self.assertEqual(lines['ovt_smtp_message_size_bytes_bucket{le="+Inf"}'], "1")
        self.assertEqual(lines["ovt_smtp_mail_to_reply_seconds_count"], "1")
        self.assertGreaterEqual(int(lines["ovt_smtp_sessions_total"]), 1)
        spec = self.server.json("GET", "/api/v1/openapi.json")
        self.assertTrue(spec["openapi"].startswith("3."))
        for path, method in [("/api/v1/messages", "get"), ("/api/v1/messages", "put"),
                             ("/api/v1/messages", "delete"), ("/api/v1/search", "get"),
                             ("/api/v1/message/{ID}", "get"), ("/api/v1/message/{ID}/raw", "get"),
                             ("/api/v1/message/{ID}/part/{PartID}", "get"),
                             ("/api/v1/message/{ID}/release", "post"), ("/api/v1/info", "get"),
                             ("/api/v1/events", "get"), ("/api/v1/chaos", "put"),
                             ("/metrics", "get")]:
            self.assertIn(method, spec["paths"][path], path)


class Changes(unittest.TestCase):
    """Deleting, live events, who may change things."""

    def setUp(self):
        self.server = Server().start()

    def tearDown(self):
        self.server.stop()

    def test_delete_removes_rows_and_files(self):
        server = self.server
        for subject in ["keep me", "drop me", "drop me too", "search me away"]:
            server.send(message(subject))
        server.wait_for_total(4)
        ids = {m["Subject"]: m["ID"] for m in server.messages()["messages"]}
        server.json("DELETE", "/api/v1/messages", {"IDs": [ids["drop me"], ids["drop me too"]]})
        self.assertEqual(sorted(m["Subject"] for m in server.messages()["messages"]),
                         ["keep me", "search me away"])
        self.assertEqual(len([f for f in os.listdir(server.mail) if f.endswith(".eml")]), 2)
        self.assertEqual(server.request("GET", "/api/v1/message/" + ids["drop me"])[0], 404)
        status, _, _ = server.request("DELETE", "/api/v1/search?query=search")
        self.assertEqual(status, 200)
        self.assertEqual([m["Subject"] for m in server.messages()["messages"]], ["keep me"])
        server.json("DELETE", "/api/v1/messages")
        self.assertEqual(server.messages()["total"], 0)
        self.assertEqual([f for f in os.listdir(server.mail) if f.endswith(".eml")], [])

    def test_events_announce_new_messages(self):
        server = self.server
        conn = http.client.HTTPConnection("127.0.0.1", server.http_port, timeout=10)
        conn.request("GET", "/api/v1/events")
        response = conn.getresponse()
        self.assertEqual(response.headers["Content-Type"], "text/event-stream")
        self.assertEqual((response.readline(), response.readline()), (b"retry: 2000\n", b"\n"))
        server.send(message("live one"))
        lines = []
        while not lines or lines[-1] != b"\n":
            lines.append(response.readline())
        self.assertEqual(lines[0], b"event: new\n")
        summary = json.loads(lines[1][len(b"data: "):])
        self.assertEqual(summary["Subject"], "live one")
        self.assertEqual(summary["ID"], server.messages()["messages"][0]["ID"])
        conn.close()

    def test_changes_need_the_same_origin_and_a_loopback_host(self):
        server = self.server
        server.send(message("guarded"))
        server.wait_for_total(1)
        own = server.base.replace("http://", "")
        cases = [
            ("DELETE", {"Origin": "http://evil.example"}, 403),
            ("DELETE", {"Origin": "null"}, 403),
            ("DELETE", {"Sec-Fetch-Site": "cross-site"}, 403),
            ("PUT", {"Origin": "http://" + own.replace("127.0.0.1", "localhost")}, 403),
            ("GET", {"Host": "attacker.example:%d" % server.http_port}, 403),
            ("PUT", {"Origin": "http://" + own, "Sec-Fetch-Site": "same-origin"}, 200),
            ("GET", {"Host": "localhost:%d" % server.http_port}, 200),
        ]
        for method, headers, code in cases:
            status, _, _ = server.request(method, "/api/v1/messages", {"Read": True}
                                          if method == "PUT" else None, headers)
            self.assertEqual(status, code, (method, headers))
        self.assertEqual(server.messages()["total"], 1)


class Restarts(unittest.TestCase):
    """The index follows the files across restarts; --keep; basic auth."""

    def test_index_is_rebuilt_from_the_files(self):
        server = Server().start()
        try:
            for subject in ["one", "two", "three"]:
                server.send(message(subject))
            server.wait_for_total(3)
            ids = {m["Subject"]: m["ID"] for m in server.messages()["messages"]}
            server.stop(remove=False)
            # Behind: a message removed and one added while it was down.
            files = sorted(f for f in os.listdir(server.mail) if f.endswith(".eml"))
            os.unlink(os.path.join(server.mail, files[0]))
            with open(os.path.join(server.mail, files[1]), "rb") as f:
                copy = f.read().replace(b"Subject: two", b"Subject: copied")
            with open(os.path.join(server.mail, "9999999999.M000000P1Q1.eml"), "wb") as f:
                f.write(copy)
            server.start()
            self.assertIn("1 added from the files, 1 gone", server.output())
            page = server.messages()
            self.assertEqual([m["Subject"] for m in page["messages"]], ["copied", "three", "two"])
            self.assertEqual(page["messages"][1]["ID"], ids["three"])  # ids survive
            server.stop(remove=False)
            # Missing: the index is made anew, with the same ids.
            os.unlink(os.path.join(server.mail, ".ovt-capture.sqlite"))
            server.start()
            self.assertEqual({m["Subject"]: m["ID"] for m in server.messages()["messages"]}["two"],
                             ids["two"])
        finally:
            server.stop()

    def test_maildir_messages_a_reader_moved_to_cur(self):
        directory = __import__("tempfile").mkdtemp(prefix="ovt-capture-")
        maildir = os.path.join(directory, "Maildir")
        server = Server("--maildir", maildir, directory=directory).start()
        try:
            server.send(message("in a maildir"))
            server.wait_for_total(1)
            [name] = os.listdir(os.path.join(maildir, "new"))
            os.rename(os.path.join(maildir, "new", name), os.path.join(maildir, "cur", name + ":2,S"))
            status, _, raw = server.request("GET", "/api/v1/message/latest/raw")
            self.assertEqual(status, 200)
            self.assertIn(b"Subject: in a maildir", raw)
            server.stop(remove=False)
            server.start()
            self.assertEqual([m["Subject"] for m in server.messages()["messages"]], ["in a maildir"])
        finally:
            server.stop()
            __import__("shutil").rmtree(directory, ignore_errors=True)

    def test_keep_holds_the_newest(self):
        server = Server("--keep", "3").start()
        try:
            for i in range(6):
                server.send(message("kept %d" % i))
            wait_until(lambda: [m["Subject"] for m in server.messages()["messages"]] ==
                       ["kept 5", "kept 4", "kept 3"], what="the newest three")
            wait_until(lambda: len([f for f in os.listdir(server.mail) if f.endswith(".eml")]) == 3,
                       what="three files")
        finally:
            server.stop()

    def test_basic_auth(self):
        directory = __import__("tempfile").mkdtemp(prefix="ovt-capture-")
        users = os.path.join(directory, "web-users")
        with open(users, "w") as f:
            f.write("dev:{plain}s3cret\n"
                    "ops:$6$saltsalt$As4wrv0kZlfch1du9WeH7qhskyLriQWySXrZzynnvi46nFnNxjdpl6ks"
                    "RegrrKexvhIa/Iny8S8uF3fVWTMuC1\n")
        os.chmod(users, 0o600)
        server = Server("--http-auth", users, directory=directory).start()
        import base64
        try:
            cases = [(None, 401), ("dev:wrong", 401), ("nobody:s3cret", 401), ("dev:s3cret", 200),
                     ("ops:s3cret", 200), ("ops:s3cret", 200)]
            for credentials, code in cases:
                headers = {}
                if credentials:
                    headers["Authorization"] = "Basic " + base64.b64encode(
                        credentials.encode()).decode()
                status, response, _ = server.request("GET", "/api/v1/messages", None, headers)
                self.assertEqual(status, code, credentials)
                if code == 401:
                    self.assertIn("Basic", response["WWW-Authenticate"])
        finally:
            server.stop()
            __import__("shutil").rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
