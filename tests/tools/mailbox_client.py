"""Python's smtplib and mailbox modules against an ovt-smtpd mailbox.

    mailbox_client.py send PORT   sends the messages below, each with BODY=8BITMIME
    mailbox_client.py read MBOX   reads the mailbox back and compares

The bodies hold lines a mail reader could take for the start of a message.
"""
import mailbox
import re
import smtplib
import sys

MESSAGES = [
    ("sender@client.test",
     b"Subject: one\r\n\r\nFrom here\r\n>From there\r\n>>From deep\r\nplain\r\n"),
    ("other@client.test",
     b"Subject: two\r\n\r\nFrom alice@example.org Fri Dec 18 17:45:34 2026\r\n"
     b"Subject: forged\r\n\r\nforged body\r\n"),
    ("",
     b"Subject: three\r\n\r\ncaf\xc3\xa9 8-bit\r\n.leading dot\r\nFrom\r\nFrom \r\n"),
]


def send(port):
    with smtplib.SMTP("127.0.0.1", int(port), local_hostname="client.test", timeout=20) as s:
        for sender, body in MESSAGES:
            s.sendmail(sender, ["rcpt@example.org"], body, mail_options=["BODY=8BITMIME"])
    print("sent", len(MESSAGES))


def unquote(data):
    # mboxrd: one ">" less in front of every quoted "From " line.
    return re.sub(rb"(?m)^>(>*From )", rb"\1", data)


def read(path):
    box = mailbox.mbox(path, create=False)
    keys = box.keys()
    if len(keys) != len(MESSAGES):
        print("messages:", len(keys))
        return 1
    for key, (sender, body) in zip(keys, MESSAGES):
        stored = unquote(box.get_bytes(key))
        # LF line ends (the module drops the empty line that closes each message).
        if stored != body.replace(b"\r\n", b"\n"):
            print("body differs:", repr(stored), repr(body))
            return 1
        expected = (sender or "MAILER-DAEMON") + " "
        if not box.get_message(key).get_from().startswith(expected):
            print("From line:", box.get_message(key).get_from())
            return 1
    print("read", len(keys))
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send(sys.argv[2])
    else:
        sys.exit(read(sys.argv[2]))
