"""The one handler both servers run in the Python benchmark: written for
aiosmtpd, it takes every recipient and every message and keeps only counts
(the content is touched, so that each server must hand it over)."""


class AcceptAll:
    def __init__(self):
        self.messages = 0
        self.bytes = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.messages += 1
        self.bytes += len(envelope.content)
        return "250 Message accepted for delivery"


class PythonicAcceptAll:
    """The same work for ovtsmtp.Server's own handler methods."""

    def __init__(self):
        self.messages = 0
        self.bytes = 0

    def on_mail_received(self, session, message):
        self.messages += 1
        self.bytes += len(message.content)
        return "250 Message accepted for delivery"
