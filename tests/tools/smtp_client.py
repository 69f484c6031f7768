"""Python's smtplib as a client of ovt-smtpd, one action per run.

    smtp_client.py send PORT SENDER MESSAGE_FILE RECIPIENT...
    smtp_client.py login PORT USER PASSWORD   (then QUIT: "quit 221" or "closed CODE")
    smtp_client.py query PORT (vrfy|expn):ADDRESS...
    smtp_client.py connect PORT
    smtp_client.py idle PORT SECONDS          (the reply that ends an idle session)
    smtp_client.py sized PORT BYTES           (a message of BYTES: "sent" or "refused CODE")
    smtp_client.py utf8 PORT SENDER RECIPIENT (with SMTPUTF8: "sent" or "not offered")

Each prints one result line per step; smtplib does the dot-stuffing and the
line ends itself.
"""
import smtplib
import sys
import time

TIMEOUT = 20


def client(port):
    return smtplib.SMTP("127.0.0.1", int(port), local_hostname="client.test", timeout=TIMEOUT)


def send(port, sender, path, *recipients):
    with open(path, "rb") as f:
        message = f.read()
    with client(port) as s:
        refused = s.sendmail(sender, list(recipients), message)
        print("sent, refused:", sorted(refused))


def login(port, user, password):
    s = client(port)
    s.ehlo()
    try:
        code, _ = s.login(user, password)
        print("login", code)
    except smtplib.SMTPAuthenticationError as e:
        print("refused", e.smtp_code)
    # A server that closes after too many failures has answered the QUIT with that.
    try:
        code, _ = s.quit()
        print("quit" if code == 221 else "closed", code)
    except smtplib.SMTPServerDisconnected:
        print("closed without a reply")


def query(port, *asks):
    with client(port) as s:
        s.ehlo()
        for ask in asks:
            verb, address = ask.split(":", 1)
            code, text = s.verify(address) if verb == "vrfy" else s.expn(address)
            print(verb, code, text.decode("utf-8", "replace"))


def connect(port):
    try:
        with client(port) as s:
            code, _ = s.noop()
            print("connected", code)
    except smtplib.SMTPConnectError as e:
        print("refused", e.smtp_code, e.smtp_error.decode("utf-8", "replace"))
    except (smtplib.SMTPServerDisconnected, ConnectionError) as e:
        print("closed", type(e).__name__)


def idle(port, seconds):
    s = client(port)
    s.ehlo()
    time.sleep(float(seconds))
    code, text = s.getreply()
    print("idle", code, text.decode("utf-8", "replace"))


def sized(port, size):
    # smtplib announces SIZE= itself once the server offers SIZE.
    body = b"Subject: sized\r\n\r\n"
    body += b"x" * (int(size) - len(body) - 2) + b"\r\n"
    with client(port) as s:
        s.ehlo()
        print("offered", s.esmtp_features.get("size", "none"))
        try:
            s.sendmail("sender@client.test", ["to@example.org"], body)
            print("sent")
        except smtplib.SMTPSenderRefused as e:
            print("refused", e.smtp_code)


def utf8(port, sender, recipient):
    with client(port) as s:
        try:
            s.sendmail(sender, [recipient], "Subject: utf8\r\n\r\nhello\r\n".encode(),
                       mail_options=["SMTPUTF8"])
            print("sent")
        except smtplib.SMTPNotSupportedError:
            print("not offered")


if __name__ == "__main__":
    {"send": send, "login": login, "query": query, "connect": connect,
     "idle": idle, "sized": sized, "utf8": utf8}[sys.argv[1]](*sys.argv[2:])
