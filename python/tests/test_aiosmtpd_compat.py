"""Handlers written for aiosmtpd give the same replies on the wire under
ovtsmtp.aiosmtpd.Controller as under aiosmtpd's own Controller."""
import asyncio

import aiosmtpd.controller

import ovtsmtp.aiosmtpd
from conftest import Dialog, free_port


class AcceptAll:
    def __init__(self):
        self.contents = []

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.contents.append((envelope.mail_from, envelope.rcpt_tos, envelope.content))
        return "250 Message accepted for delivery"


class RefuseSome:
    """Refuses recipients of one domain, and senders from it, in its own words."""

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if address.endswith("@blocked.example"):
            return "553 5.7.1 Sender refused"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return f"250 2.1.0 Sender {address} ok"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.endswith("@blocked.example"):
            return f"550 5.7.1 Relaying to {address.split('@')[1]} denied"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 Recipient ok"

    async def handle_DATA(self, server, session, envelope):
        return f"250 2.0.0 Queued for {len(envelope.rcpt_tos)} from {session.host_name}"


class RefuseSomeAfterAWait(RefuseSome):
    """The same answers, each after a wait: the verdicts are deferred."""

    async def handle_MAIL(self, *args):
        await asyncio.sleep(0.01)
        return await super().handle_MAIL(*args)

    async def handle_RCPT(self, *args):
        await asyncio.sleep(0.01)
        return await super().handle_RCPT(*args)

    async def handle_DATA(self, *args):
        await asyncio.sleep(0.01)
        return await super().handle_DATA(*args)


class RewriteInData:
    """Rewrites the recipients in DATA: lower case, each once, in order."""

    def __init__(self):
        self.delivered = []

    async def handle_DATA(self, server, session, envelope):
        envelope.rcpt_tos = sorted({address.lower() for address in envelope.rcpt_tos})
        self.delivered.append(list(envelope.rcpt_tos))
        return "250 OK delivered to " + ",".join(envelope.rcpt_tos)


DIALOG = [
    "EHLO client.example",
    "RCPT TO:<early@example.org>",  # out of order
    "MAIL FROM:<spammer@blocked.example>",
    "MAIL FROM:<alice@example.org> BODY=8BITMIME",
    "MAIL FROM:<again@example.org>",  # nested
    "RCPT TO:<Bob@Example.org>",
    "RCPT TO:<carol@blocked.example>",
    "RCPT TO:<bob@example.org>",
    "DATA",
    "Subject: first\r\n\r\nHello.\r\n..a line with a dot\r\n.",
    "NOOP",
    "MAIL FROM:<dave@example.org>",
    "RSET",
    "DATA",  # after RSET: no recipients
    "HELO other.example",
    "MAIL FROM:<erin@example.org>",
    "RCPT TO:<frank@example.org>",
    "DATA",
    "second\r\n.",
    "QUIT",
]


def transcript(port):
    with Dialog(port) as d:
        replies = [d.reply()]
        for line in DIALOG:
            replies.append(d.command(line))
    return replies


def run(controller_class, handler):
    port = free_port()
    controller = controller_class(handler, hostname="127.0.0.1", port=port,
                                  server_hostname="mx.example.test", ident="Test SMTP 1")
    controller.start()
    try:
        return transcript(port)
    finally:
        controller.stop()


def test_handlers_answer_alike_under_both_controllers():
    for make in (AcceptAll, RefuseSome, RefuseSomeAfterAWait, RewriteInData):
        theirs_handler, ours_handler = make(), make()
        theirs = run(aiosmtpd.controller.Controller, theirs_handler)
        ours = run(ovtsmtp.aiosmtpd.Controller, ours_handler)
        assert ours == theirs, make.__name__
        assert vars(ours_handler) == vars(theirs_handler), make.__name__

    # What was compared is what the handlers meant.
    def reply_to(replies, line):
        return replies[DIALOG.index(line) + 1]

    accept_all = AcceptAll()
    replies = run(ovtsmtp.aiosmtpd.Controller, accept_all)
    assert replies[0] == "220 mx.example.test Test SMTP 1\r\n"
    assert reply_to(replies, "MAIL FROM:<alice@example.org> BODY=8BITMIME") == (
        "503 Error: nested MAIL command\r\n")
    assert reply_to(replies, "second\r\n.") == "250 Message accepted for delivery\r\n"
    assert accept_all.contents == [
        ("spammer@blocked.example",
         ["Bob@Example.org", "carol@blocked.example", "bob@example.org"],
         b"Subject: first\r\n\r\nHello.\r\n.a line with a dot\r\n"),
        ("erin@example.org", ["frank@example.org"], b"second\r\n")]
    refusing = run(ovtsmtp.aiosmtpd.Controller, RefuseSome())
    assert reply_to(refusing, "RCPT TO:<carol@blocked.example>") == (
        "550 5.7.1 Relaying to blocked.example denied\r\n")
    assert reply_to(refusing, "Subject: first\r\n\r\nHello.\r\n..a line with a dot\r\n.") == (
        "250 2.0.0 Queued for 2 from client.example\r\n")
    rewriting = RewriteInData()
    run(ovtsmtp.aiosmtpd.Controller, rewriting)
    assert rewriting.delivered == [["bob@example.org", "carol@blocked.example"],
                                   ["frank@example.org"]]
