"""Python's smtplib as a client of ovt-smtpd, one action per run.

    smtp_client.py send PORT SENDER MESSAGE_FILE RECIPIENT...
    smtp_client.py login PORT USER PASSWORD   (then QUIT: "quit 221" or "closed CODE")
    smtp_client.py query PORT (vrfy|expn):ADDRESS...
    smtp_client.py connect PORT
    smtp_client.py idle PORT SECONDS          (the reply that ends an idle session)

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
    except (smtplib.SMTPServerDisconnected, ConnectionError) as e:
        print("closed", type(e).__name__)


def idle(port, seconds):
    s = client(port)
    s.ehlo()
    time.sleep(float(seconds))
    code, text = s.getreply()
    print("idle", code, text.decode("utf-8", "replace"))


if __name__ == "__main__":
    {"send": send, "login": login, "query": query, "connect": connect,
     "idle": idle}[sys.argv[1]](*sys.argv[2:])
