"""Python's smtplib over TLS as a client of ovt-smtpd: one message per run.

    smtp_tls_client.py starttls PORT MESSAGE_FILE   (SMTP, then starttls())
    smtp_tls_client.py ssl PORT MESSAGE_FILE        (SMTP_SSL: TLS from the first byte)

The server's certificate is a throw-away one and is not verified. Prints the
negotiated protocol, then the refused recipients.
"""
import smtplib
import ssl
import sys

TIMEOUT = 20


def main(mode, port, path):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with open(path, "rb") as f:
        message = f.read()
    if mode == "ssl":
        s = smtplib.SMTP_SSL("127.0.0.1", int(port), local_hostname="client.test",
                             timeout=TIMEOUT, context=context)
    else:
        s = smtplib.SMTP("127.0.0.1", int(port), local_hostname="client.test", timeout=TIMEOUT)
        s.ehlo()
        if not s.has_extn("starttls"):
            print("no STARTTLS offered")
            return 1
        s.starttls(context=context)
        s.ehlo()
    with s:
        print("protocol", s.sock.version())
        refused = s.sendmail("sender@client.test", ["rcpt@example.org"], message)
        print("sent, refused:", sorted(refused))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
