"""Python's smtplib over TLS as a client of ovt-smtpd: one message per run.

    smtp_tls_client.py starttls PORT MESSAGE_FILE   (SMTP, then starttls())
    smtp_tls_client.py ssl PORT MESSAGE_FILE        (SMTP_SSL: TLS from the first byte)
    smtp_tls_client.py peer PORT CERT_FILE USER PASSWORD
        (starttls(), then whether the server showed CERT_FILE's certificate, and the
        answer to AUTH PLAIN: "certificate same|other", "login 235" or "refused 535")

The server's certificate is a throw-away one and is not verified. Prints the
negotiated protocol, then the refused recipients.
"""
import smtplib
import ssl
import sys

TIMEOUT = 20


def peer(port, cert_file, user, password):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with open(cert_file) as f:
        expected = ssl.PEM_cert_to_DER_cert(f.read())
    s = smtplib.SMTP("127.0.0.1", int(port), local_hostname="client.test", timeout=TIMEOUT)
    s.starttls(context=context)
    shown = s.sock.getpeercert(binary_form=True)
    print("certificate", "same" if shown == expected else "other")
    s.ehlo()
    try:
        code, _ = s.login(user, password)
        print("login", code)
    except smtplib.SMTPAuthenticationError as e:
        print("refused", e.smtp_code)
    # smtplib tries each mechanism offered: the server may have closed after the failures.
    try:
        s.quit()
    except (smtplib.SMTPException, OSError):
        pass
    return 0


def main(mode, port, path, *rest):
    if mode == "peer":
        return peer(port, path, *rest)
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
