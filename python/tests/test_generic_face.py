"""The generic face: every property and method of the server, user and
message by its name, and events delivered to a handler's On<Event> methods."""
import datetime
import smtplib
import sys
import threading

import pytest

import ovtsmtp
from conftest import free_port

# Properties whose value must be one the component takes.
VALID = {"TlsMinVersion": "1.3", "TimeConnected": datetime.datetime(2026, 5, 4, 3, 2, 1)}
# Properties whose write is taken and changes nothing.
KEPT = {"Version"}


def changed(value):
    if isinstance(value, bool):
        return not value
    if isinstance(value, int):
        return value + 1
    if isinstance(value, datetime.datetime):
        return value + datetime.timedelta(days=1)
    return "changed text"


def round_trip(obj, valid=VALID):
    """Reads every property by name and writes each writable one with a new
    value; returns what was read and where a read-back differed."""
    read, differed = set(), {}
    for name, member in obj._members.items():
        if member["method"] or not member["readable"] or member["arguments"]:
            continue
        before = getattr(obj, name)
        read.add(name)
        if not member["writable"]:
            continue
        value = valid.get(name, changed(before))
        setattr(obj, name.lower(), value)  # names are found without regard to case
        after = getattr(obj, name)
        if after != (before if name in KEPT else value):
            differed[name] = (before, value, after)
    return read, differed


def start_server(handler=None):
    for _ in range(20):
        server = ovtsmtp.create("Orvanta.ovtSmtpServer")
        server.BindIP = "127.0.0.1"
        server.Port = free_port()
        connection = ovtsmtp.advise(server, handler) if handler is not None else None
        try:
            server.Start()
            return server, connection
        except ovtsmtp.ComError:
            if connection is not None:
                connection.close()
    raise AssertionError("no free port")


def serve_while(work):
    """Runs `work` on a thread while this thread pumps the component's loop."""
    failure = []

    def run():
        try:
            work()
        except BaseException as e:
            failure.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    while thread.is_alive():
        ovtsmtp.pump(20)
    if failure:
        raise failure[0]


def test_every_property_and_method_by_name(tmp_path):
    server = ovtsmtp.create("Orvanta.ovtSmtpServer")
    read, differed = round_trip(server)
    assert differed == {}
    assert {"Port", "MyHostname", "MaxMessageSize", "TlsMode", "ProxyTrustedNetworks",
            "TlsGroups", "Activated", "Users"} <= read

    # Text both ways: ASCII, other Latin-1, beyond the BMP, and an empty one.
    for text in ("mx.example.org", "Grüße aus Zürich", "日本語 🎉 ok", ""):
        server.GreetingMessage = text
        assert server.GreetingMessage == text

    server = ovtsmtp.create("Orvanta.ovtSmtpServer")  # one with every setting at its default
    seen = {}

    class Handler:
        def OnConnected(self, user, action):
            seen["users"] = (server.Users.Count, server.Users.Item(0) == user)
            try:
                user.CalcCramMD5("secret")
            except ovtsmtp.ComError as e:
                seen["cram"] = e.description
            seen["user"] = round_trip(user)

        def OnCommand(self, user, command):
            if command.value.upper() == "NOOP":
                user.Reply = "250 2.0.0 Reply by name"  # a write-only property

        def OnMailReceived(self, user, action):
            message = user.Message
            seen["recipients"] = [message.Recipient(0), message.Recipient(Index=1)]
            seen["size"] = message.Size
            seen["message"] = round_trip(message, {"Filename": str(tmp_path / "renamed.eml")})

    server.Port = free_port()
    server.BindIP = "127.0.0.1"
    with ovtsmtp.advise(server, Handler()):
        server.Start()
        replies = {}

        def client():
            with smtplib.SMTP("127.0.0.1", server.Port, timeout=10) as c:
                replies["noop"] = c.noop()
                c.sendmail("a@example.org", ["b@example.org", "c@example.org"], b"Hi\r\n")

        serve_while(client)
        server.Stop()

    assert replies["noop"] == (250, b"2.0.0 Reply by name")
    assert seen["users"] == (1, True)
    assert seen["cram"] == "Method only available from Authenticate event."
    user_read, user_differed = seen["user"]
    assert user_differed == {}
    assert {"Hostname", "RemotePort", "SessionId", "State", "TimeConnected", "Tag",
            "Message", "Secure"} <= user_read
    assert seen["recipients"] == ["<b@example.org>", "<c@example.org>"]
    assert seen["size"] == 4
    message_read, message_differed = seen["message"]
    assert message_differed == {}
    assert {"Body", "Filename", "MailFrom", "MailTo", "RecipientCount", "SmtpUtf8"} <= message_read


def test_events_answer_through_references_and_return_values(monkeypatch):
    class Handler:
        def OnMailFrom(self, user, address, action):
            address.value = "<rewritten@example.org>"

        def OnMailTo(self, user, address, action):
            return address.value != "<refused@example.org>"  # False is Deny

        def OnVerifyAddress(self, user, address, response):
            return f"Postmaster <{address}@example.org>"

        def OnCommand(self, user, command):
            if command.value == "HELP":
                raise RuntimeError("a handler that fails")

    server, connection = start_server(Handler())
    got = {}

    def client():
        with smtplib.SMTP("127.0.0.1", server.Port, timeout=10) as c:
            c.ehlo()
            got["mail"] = c.mail("sender@example.org")
            got["good"] = c.rcpt("good@example.org")
            got["refused"] = c.rcpt("refused@example.org")
            got["vrfy"] = c.verify("postmaster")
            got["help"] = c.docmd("HELP")[0]

    failures = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: failures.append(str(u.exc_value)))
    serve_while(client)
    connection.close()
    server.Stop()
    assert got["mail"] == (250, b"<rewritten@example.org>... sender ok")
    assert got["good"][0] == 250
    assert got["refused"] == (550, b"user <refused@example.org> cannot receive mail, or doesn't exist")
    assert got["vrfy"] == (250, b"Postmaster <postmaster@example.org>")
    assert got["help"] == 214  # the failed handler left the command as it was
    assert failures == ["a handler that fails"]


def test_failures_raise_com_error_with_code_and_text():
    first, _ = start_server()
    second = ovtsmtp.create("Orvanta.ovtSmtpServer")
    second.BindIP = "127.0.0.1"
    second.Port = first.Port
    with pytest.raises(ovtsmtp.ComError) as failed:
        second.Start()
    assert failed.value.hresult == 0x800A2740
    assert failed.value.description == "Could not bind socket."
    with pytest.raises(ovtsmtp.ComError) as refused:
        second.MaxRecipients = -1
    assert refused.value.hresult == 0x80070057
    with pytest.raises(AttributeError):
        second.NoSuchProperty = 1
    with pytest.raises(AttributeError, match="read-only"):
        second.Activated = True
    with pytest.raises(TypeError):
        second.Port = object()
    first.Stop()
