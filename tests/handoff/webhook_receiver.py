#!/usr/bin/env python3
"""A web hook receiver for the tests: POST /status/NNN answers NNN, POST
/never never answers. Each request's headers, JSON body, the message decoded
from it and whether its signature checks out under SECRET (when given) are
written to DIR/request-N.json. Prints its port once it listens.

Usage: webhook_receiver.py DIR [SECRET]"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import sys
import threading
import time

directory = sys.argv[1]
secret = sys.argv[2].encode() if len(sys.argv) > 2 else None
counter = 0
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        global counter
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            counter += 1
            name = os.path.join(directory, "request-%d.json" % counter)
        record = {"path": self.path, "headers": dict(self.headers.items()),
                  "body": json.loads(body)}
        record["message"] = base64.b64decode(record["body"]["raw"]).decode("utf-8", "replace")
        if secret is not None:
            expected = "sha256=" + hmac.new(secret, body, hashlib.sha256).hexdigest()
            record["signature_ok"] = hmac.compare_digest(
                expected, self.headers.get("X-Ovt-Signature", ""))
        with open(name + ".tmp", "w") as out:
            json.dump(record, out)
        os.rename(name + ".tmp", name)
        if self.path == "/never":
            time.sleep(3600)
            return
        status = int(self.path.rsplit("/", 1)[-1]) if self.path.startswith("/status/") else 404
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
