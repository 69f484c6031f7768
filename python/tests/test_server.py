"""The Pythonic face: each event kind through a handler's on_... methods,
the ways a server runs (its own thread, a running asyncio loop,
serve_forever), settings by name and failures."""
import asyncio
import logging
import socket
import threading
import time

import pytest

import ovtsmtp
from conftest import Dialog, free_port


def make_handler(flavour):
    """A handler that records each event and answers it; its methods are
    plain, or coroutines that suspend before they answer."""

    class Handler:
        def __init__(self):
            self.events = []
            self.stored = []

    def method(name, answer):
        def plain(self, session, *args):
            self.events.append((name,) + tuple(a for a in args if isinstance(a, (str, int))))
            return answer(self, session, *args)

        if flavour == "sync":
            return plain

        if flavour == "async, awaiting nothing":
            async def at_once(self, session, *args):
                return plain(self, session, *args)

            return at_once

        async def suspending(self, session, *args):
            await asyncio.sleep(0)
            return plain(self, session, *args)

        return suspending

    answers = {
        "on_connecting": lambda self, s: None,
        "on_connected": lambda self, s: True,
        "on_command": lambda self, s, line: "NOOP" if line == "XNOOP" else (
            "" if line == "XSECRET" else None),
        "on_authenticate": lambda self, s, name, password, mech: password == "right",
        "on_mail_from": lambda self, s, address: f"250 2.1.0 Sender {address} ok",
        "on_mail_to": lambda self, s, address: (
            address.endswith("@example.org") or "550 5.1.1 No such user here"),
        "on_verify": lambda self, s, address: f"Postmaster <{address}@example.org>",
        "on_expand": lambda self, s, address: "<a@example.org>\n<b@example.org>",
        "on_mail_start": lambda self, s, message: None,
        "on_mail_received": lambda self, s, message: self.stored.append(
            (message.mail_from, message.rcpt_tos, message.content, s.host_name,
             s.username)) or "250 2.0.0 Stored",
        "on_mail_reset": lambda self, s: None,
        "on_state_change": lambda self, s, new, old: None,
        "on_disconnected": lambda self, s: None,
    }
    for name, answer in answers.items():
        setattr(Handler, name, method(name, answer))
    return Handler()


# The dialog, and the start of each reply.
DIALOG = [
    (None, "220 "),
    ("EHLO client.example", "250-mx.example.test Hello"),
    ("AUTH PLAIN AHVzZXIAd3Jvbmc=", "535 "),  # user / wrong
    ("AUTH PLAIN AHVzZXIAcmlnaHQ=", "235 "),  # user / right
    ("MAIL FROM:<a@example.org>", "250 2.1.0 Sender a@example.org ok"),
    ("RCPT TO:<b@example.org>", "250 <b@example.org>"),
    ("RCPT TO:<x@elsewhere.net>", "550 5.1.1 No such user here"),
    ("VRFY postmaster", "250 Postmaster <postmaster@example.org>"),
    ("EXPN list", "250-<a@example.org>\r\n250 <b@example.org>"),
    # on_command's answer counts only when it comes at once.
    ("XNOOP", {"answers at once": "250 OK", "awaits": "500 Command unrecognized"}),
    ("XSECRET", {"answers at once": None,  # dropped: not answered, the next reply is NOOP's
                 "awaits": "500 Command unrecognized"}),
    ("NOOP", "250 OK"),
    ("RSET", "250 "),
    ("MAIL FROM:<c@example.org>", "250 2.1.0"),
    ("RCPT TO:<d@example.org>", "250 "),
    ("DATA", "354 "),
    ("Subject: hi\r\n\r\nbody\r\n.", "250 2.0.0 Stored"),
    ("QUIT", "221 "),
]


@pytest.mark.parametrize("flavour", ["sync", "async, awaiting nothing", "async, awaiting"])
def test_each_event_kind_through_the_handler(flavour):
    handler = make_handler(flavour)
    timing = "awaits" if flavour == "async, awaiting" else "answers at once"
    with ovtsmtp.Server(handler, port=0, server_hostname="mx.example.test",
                        authentication=ovtsmtp.AuthPlain, auth_optional=True) as server:
        with Dialog(server.port) as d:
            for line, expected in DIALOG:
                if isinstance(expected, dict):
                    expected = expected[timing]
                if expected is None:
                    d.send(line)
                    continue
                reply = d.reply() if line is None else d.command(line)
                assert reply.startswith(expected), (line, reply)
        deadline = time.monotonic() + 5
        while handler.events[-1:] != [("on_disconnected",)] and time.monotonic() < deadline:
            time.sleep(0.01)

    names = [event[0] for event in handler.events]
    assert names[:3] == ["on_connecting", "on_connected", "on_state_change"]
    assert ("on_authenticate", "user", "wrong", ovtsmtp.AuthPlain) in handler.events
    for kind in ("on_command", "on_mail_from", "on_mail_to", "on_verify", "on_expand",
                 "on_mail_reset", "on_mail_start", "on_mail_received"):
        assert kind in names
    assert ("on_mail_to", "x@elsewhere.net") in handler.events
    assert ("on_command", "XSECRET") in handler.events
    assert "on_disconnected" in names
    assert handler.stored == [("c@example.org", ["d@example.org"],
                               b"Subject: hi\r\n\r\nbody\r\n", "client.example", "user")]


def greeted(port):
    with Dialog(port) as d:
        return d.reply()


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except OSError:
        return True


def test_the_ways_a_server_runs():
    # From a thread of its own.
    with ovtsmtp.Server(object(), port=0) as server:
        assert greeted(server.port).startswith("220 ")
    assert refused(server.port)

    # Joined to a running asyncio loop: the client runs beside it.
    async def joined():
        async with ovtsmtp.Server(object(), port=0) as s:
            assert s._loop is asyncio.get_running_loop()
            return s.port, await asyncio.get_running_loop().run_in_executor(None, greeted, s.port)

    port, greeting = asyncio.run(joined())
    assert greeting.startswith("220 ") and refused(port)

    # serve_forever(), stopped from a handler.
    class StopOnQuit:
        def on_command(self, session, line):
            if line.upper() == "QUIT":
                server.stop()

    server = ovtsmtp.Server(StopOnQuit(), port=free_port())
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    deadline = time.monotonic() + 5
    while refused(server.port) and time.monotonic() < deadline:
        time.sleep(0.02)
    with Dialog(server.port) as d:
        d.reply()
        assert d.command("QUIT").startswith("221 ")
    thread.join(5)
    assert not thread.is_alive() and refused(server.port)


def test_settings_by_name_and_failures(caplog):
    class Failing:
        def on_mail_to(self, session, address):
            if address == "boom@example.org":
                raise ValueError("the directory is down")

    with ovtsmtp.Server(Failing(), port=0, max_recipients=2,
                        MyHostname="named.example.test") as server:
        assert server.component.MaxRecipients == 2
        with Dialog(server.port) as d:
            d.reply()
            assert d.command("HELO client").startswith("250 named.example.test")
            d.command("MAIL FROM:<a@example.org>")
            assert d.command("RCPT TO:<boom@example.org>") == (
                "451 4.3.0 Local error in processing\r\n")
            assert d.command("RCPT TO:<b@example.org>").startswith("250 ")
            assert d.command("RCPT TO:<c@example.org>").startswith("250 ")
            assert d.command("RCPT TO:<d@example.org>") == "452 Too many recipients\r\n"
    assert "the directory is down" in caplog.text


    with pytest.raises(TypeError, match="no_such_setting"):
        ovtsmtp.Server(object(), port=0, no_such_setting=1).start()
    with ovtsmtp.Server(object(), port=0) as first:
        with pytest.raises(ovtsmtp.ComError) as taken:
            ovtsmtp.Server(object(), port=first.port).start()
        assert taken.value.hresult == 0x800A2740


def test_a_slow_handler_holds_up_only_its_own_client():
    """Joined to a running asyncio loop, with the clients on that loop too: one
    client's MAIL waits 2 s in its handler while another is greeted at once;
    the first client's pipelined RCPT is answered after its MAIL."""

    class Slow:
        async def on_mail_from(self, session, address):
            if address == "slow@example.org":
                await asyncio.sleep(2)
                return "250 2.1.0 Worth the wait"
            return True

    async def scenario():
        async with ovtsmtp.Server(Slow(), port=0) as server:
            reader, writer = await asyncio.open_connection("127.0.0.1", server.port)
            await reader.readline()
            writer.write(b"HELO slow\r\nMAIL FROM:<slow@example.org>\r\n"
                         b"RCPT TO:<a@example.org>\r\n")
            await reader.readline()  # HELO's reply
            started = time.monotonic()
            mail = asyncio.ensure_future(reader.readline())
            await asyncio.sleep(0.2)  # the handler is asleep now

            other_reader, other_writer = await asyncio.open_connection("127.0.0.1", server.port)
            greeting = await other_reader.readline()
            greeted_after = time.monotonic() - started - 0.2
            other_writer.close()

            mail_reply = await mail
            answered_after = time.monotonic() - started
            rcpt_reply = await reader.readline()
            writer.close()
            return greeting, greeted_after, mail_reply, answered_after, rcpt_reply

    greeting, greeted_after, mail_reply, answered_after, rcpt_reply = asyncio.run(scenario())
    assert greeting.startswith(b"220 ")
    assert greeted_after < 0.5, greeted_after
    assert mail_reply == b"250 2.1.0 Worth the wait\r\n"
    assert answered_after >= 1.9
    assert rcpt_reply.startswith(b"250 <a@example.org>")


def test_a_verdict_answered_by_the_time_out_is_not_completed_late():
    """The component answers a verdict that took longer than PendingTimeout
    itself; the late answer of that handler must not become the answer to the
    client's next command."""

    class Slower:
        def __init__(self):
            self.calls = 0

        async def on_mail_from(self, session, address):
            self.calls += 1
            mine = self.calls
            # The first answers after its time-out (300 ms), while the second,
            # asked at about 300 ms, is still pending; the second in time.
            await asyncio.sleep(0.4 if mine == 1 else 0.2)
            return f"250 2.1.0 Answer {mine}"

    with ovtsmtp.Server(Slower(), port=0, pending_timeout=300) as server:
        with Dialog(server.port) as d:
            d.reply()
            d.command("HELO client")
            assert d.command("MAIL FROM:<a@example.org>").startswith("451 ")
            assert d.command("MAIL FROM:<a@example.org>") == "250 2.1.0 Answer 2\r\n"
