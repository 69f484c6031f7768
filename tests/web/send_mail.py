"""Sends one message with Python's smtplib, as an app under test would.

    send_mail.py PORT SPEC_JSON

SPEC_JSON: {"from", "to": [...], "subject", "text", "html", "attachments":
[{"name", "type", "base64"}], "login": [user, password]}
"""
import base64
import json
import smtplib
import sys
from email.message import EmailMessage

port, spec = int(sys.argv[1]), json.loads(sys.argv[2])
m = EmailMessage()
m["From"] = spec["from"]
m["To"] = ", ".join(spec["to"])
m["Subject"] = spec["subject"]
m.set_content(spec.get("text", ""))
if spec.get("html"):
    m.add_alternative(spec["html"], subtype="html")
for a in spec.get("attachments", []):
    maintype, subtype = a["type"].split("/")
    m.add_attachment(base64.b64decode(a["base64"]), maintype=maintype, subtype=subtype,
                     filename=a["name"])
with smtplib.SMTP("127.0.0.1", port, local_hostname="app.test", timeout=20) as s:
    if spec.get("login"):
        s.login(*spec["login"])
    s.send_message(m)
print("sent")
