"""The Pythonic face: a server whose handler is a plain object.

    class Handler:
        def on_mail_to(self, session, address):
            return address.endswith("@example.org") or "550 5.1.1 No such user"

        async def on_mail_received(self, session, message):
            await store(message.content)          # other clients go on meanwhile
            return "250 2.0.0 Stored"

    with Server(Handler(), port=2525) as server:   # serves from a thread of its own
        ...

Every ``on_...`` method is optional and gets a ``Session`` first. What a
verdict method returns decides: ``None`` or ``True`` allows, ``False``
denies, a whole reply ("452 4.2.2 Mailbox full") is sent in place of the
component's and decides by its code. A method that raises refuses with
"451 4.3.0 Local error in processing" and the exception is logged (logger
"ovtsmtp").

=====================  =================================  ===========================
method                 called with                        its answer
=====================  =================================  ===========================
on_connecting          session                            verdict (refused: closed)
on_connected           session                            verdict
on_disconnected        session                            --
on_command             session, line                      str: the line instead ("" drops it)
on_state_change        session, new, old                  --
on_verify              session, address                   str: the VRFY answer (None: unknown)
on_expand              session, address                   str: the EXPN answer, LF between lines
on_mail_from           session, address                   verdict
on_mail_to             session, address                   verdict
on_mail_start          session, message                   None, or a reply ("451 ..." keeps DATA out)
on_mail_received       session, message                   verdict
on_mail_reset          session                            --
on_authenticate        session, username, password, mech  verdict
=====================  =================================  ===========================

Addresses are given bare (``a@example.org``, no brackets or parameters).
Methods may be ``async def``. A verdict method's coroutine that awaits runs
as a task of the server's asyncio loop while the verdict is deferred
(``ISmtpUser3.Defer``; the task's answer completes it): the client's further
lines wait and other clients are served. A coroutine without an ``await``
in it runs at once. An awaiting ``async def`` of an event without a verdict
(on_connected, on_command, on_mail_start, ...) runs on as a task of its
own; its answer comes too late to count.
"""
import asyncio
import dis
import inspect
import logging
import os
import socket
import threading

from . import _core

log = logging.getLogger("ovtsmtp")

_DENY, _ALLOW = 0, 1
_BIND_FAILED = 0x800A2740  # "Could not bind socket." (10048)
_LOCAL_ERROR = "451 4.3.0 Local error in processing"


def verdict(answer):
    """The action and the reply (or None) that a handler's answer means."""
    if answer is None or answer is True:
        return _ALLOW, None
    if answer is False:
        return _DENY, None
    if isinstance(answer, str):
        return (_DENY if answer[:1] in ("4", "5") else _ALLOW), answer
    if isinstance(answer, int):
        return (_ALLOW if answer else _DENY), None
    raise TypeError(f"a verdict is None, a bool, Allow/Deny or a reply, not {answer!r}")


# What a coroutine's code holds when it can suspend: an await (or what an
# async for or async with awaits).
_SUSPENDING = {dis.opmap[name] for name in (
    "GET_AWAITABLE", "GET_AITER", "GET_ANEXT", "BEFORE_ASYNC_WITH", "END_ASYNC_FOR", "SEND",
    "YIELD_VALUE", "YIELD_FROM") if name in dis.opmap}
_suspends = {}


def settle(answer):
    """A coroutine whose code has no await cannot suspend: it is run at once
    and its result returned, so that an ``async def`` handler that awaits
    nothing costs no deferral. Anything else is returned as it is."""
    if not inspect.iscoroutine(answer):
        return answer
    code = answer.cr_code
    can_suspend = _suspends.get(code)
    if can_suspend is None:
        can_suspend = _suspends[code] = any(
            i.opcode in _SUSPENDING for i in dis.get_instructions(code))
    if can_suspend:
        return answer
    try:
        answer.send(None)
    except StopIteration as done:
        return done.value
    answer.close()
    raise RuntimeError(f"{code.co_qualname} suspended without an await")


def bare_address(text):
    """The address of a MAIL or RCPT argument: without brackets and parameters."""
    text = text.strip()
    if text.startswith("<"):
        end = text.find(">")
        return text[1:end] if end > 0 else text[1:]
    return text.split(" ", 1)[0]


class Message:
    """The message a client is sending: its envelope and its file."""

    __slots__ = ("raw", "_session")

    def __init__(self, raw, session=None):
        self.raw = raw  # the component's message object
        self._session = session

    @property
    def mail_from(self):
        return bare_address(self.raw.MailFrom)

    @property
    def rcpt_tos(self):
        raw = self.raw
        return [bare_address(raw.Recipient(i)) for i in range(raw.RecipientCount)]

    @property
    def size(self):
        return self.raw.Size

    @property
    def smtp_utf8(self):
        return self.raw.SmtpUtf8

    @property
    def filename(self):
        return self.raw.Filename

    @filename.setter
    def filename(self, path):
        """Where the data goes, set in on_mail_start (otherwise it is kept in memory)."""
        self.raw.Filename = str(path)
        if self._session is not None:
            self._session._named = True

    @property
    def content(self):
        """The data as the client sent it (dots unstuffed)."""
        session = self._session
        if session is not None and session._in_memory:
            # Written from the start of the memory file: where it stopped is the size.
            memory = session._memory
            return os.pread(memory, os.lseek(memory, 0, os.SEEK_CUR), 0)
        with open(self.raw.Filename, "rb") as f:
            return f.read()  # exactly the message: the server sets ExactMessageBytes


class Session:
    """One connected client as the handlers see it; a handler may keep its
    own attributes on it for the session's length."""

    def __init__(self, user):
        self.user = user  # the component's user object, by name
        self.host_name = None  # the domain of the last HELO or EHLO
        self._verb = ""  # of the command being handled
        self._peer = self._id = None
        self._memory = -1  # the memory file the data goes to, made at the first DATA
        self._in_memory = False  # whether the message being received is there

    @property
    def peer(self):
        """The client's (address, port)."""
        if self._peer is None:
            self._peer = (self.user.Hostname, self.user.RemotePort)
        return self._peer

    @property
    def id(self):
        """A short identifier of the session, unique in the process."""
        if self._id is None:
            self._id = self.user.SessionId
        return self._id

    @property
    def username(self):
        return self.user.Username

    @property
    def secure(self):
        return self.user.Secure

    @property
    def tls_protocol(self):
        return self.user.TlsProtocol

    @property
    def state(self):
        return self.user.State

    @property
    def message(self):
        return Message(self.user.Message, self)

    def reply(self, text):
        """The reply for the command being handled, in place of the component's."""
        self.user.Reply = text

    def send(self, text):
        self.user.Send(text)

    def disconnect(self):
        self.user.Disconnect()

    def __repr__(self):
        return f"<Session {self.id} {self.peer[0]}:{self.peer[1]}>"


class _Events:
    """The component's events, turned into calls of the handler's methods."""

    def __init__(self, server, handler):
        self._server = server
        self._sessions = {}
        # The handler's methods are looked up once; an event none of them
        # needs is not delivered at all.
        for name in ("on_connecting", "on_connected", "on_disconnected", "on_command",
                     "on_state_change", "on_verify", "on_expand", "on_mail_from", "on_mail_to",
                     "on_mail_start", "on_mail_received", "on_mail_reset", "on_authenticate"):
            setattr(self, "_" + name, getattr(handler, name, None))
        for event, method in (("OnConnecting", self._on_connecting),
                              ("OnConnected", self._on_connected),
                              ("OnStateChange", self._on_state_change),
                              ("OnMailFrom", self._on_mail_from),
                              ("OnMailTo", self._on_mail_to),
                              ("OnMailReset", self._on_mail_reset),
                              ("OnAuthenticate", self._on_authenticate)):
            if method is None:
                setattr(self, event, None)
        if self._on_verify is None and self._on_expand is None:
            self.OnVerifyAddress = self.OnExpandAddress = None

    # The one wrapper of a user stays the same for its session.
    def _session(self, user):
        session = self._sessions.get(id(user))
        if session is None:
            session = self._sessions[id(user)] = Session(user)
        return session

    # A verdict: the handler's answer (now, or deferred when it is a coroutine)
    # goes into the event's action and the user's reply.
    def _decide(self, method, user, action, *args):
        if method is None:
            return
        try:
            answer = settle(method(self._session(user), *args))
            if inspect.iscoroutine(answer):
                self._server._defer(answer, user)
                return
            value, reply = verdict(answer)
        except Exception:
            log.exception("%s failed", method.__name__)
            value, reply = _DENY, _LOCAL_ERROR
        if reply is not None:
            user.Reply = reply
        action.value = value

    # An event without a verdict; a coroutine runs on as a task.
    def _notify(self, method, user, *args):
        if method is None:
            return None
        try:
            answer = settle(method(self._session(user), *args))
        except Exception:
            log.exception("%s failed", method.__name__)
            return None
        if inspect.iscoroutine(answer):
            self._server._spawn(answer, method.__name__)
            return None
        return answer

    def OnConnecting(self, user, action):
        self._decide(self._on_connecting, user, action)

    def OnConnected(self, user, action):
        # Connected cannot wait: an answer that would come later is not taken.
        answer = self._notify(self._on_connected, user)
        if answer is not None:
            value, reply = verdict(answer)
            if reply is not None:
                user.Reply = reply
            action.value = value

    def OnDisconnected(self, user):
        self._notify(self._on_disconnected, user)
        session = self._sessions.pop(id(user), None)
        if session is not None and session._memory >= 0:
            os.close(session._memory)

    def OnCommand(self, user, command):
        line = command.value
        verb = line[:5].upper()
        session = self._session(user)
        session._verb = verb
        if verb in ("HELO ", "EHLO "):
            session.host_name = line[5:].strip() or None
        changed = self._notify(self._on_command, user, line)
        if changed is not None:
            command.value = changed

    def OnStateChange(self, user, new, old):
        self._notify(self._on_state_change, user, new, old)

    def OnVerifyAddress(self, user, address, response):
        # The component asks through this one event for EXPN as well.
        expand = self._session(user)._verb in ("EXPN", "EXPN ")
        self._look_up(self._on_expand if expand else self._on_verify, user, address, response,
                      expand)

    def OnExpandAddress(self, user, address, response):
        self._look_up(self._on_expand, user, address, response, True)

    def _look_up(self, method, user, address, response, expand):
        """VRFY and EXPN: the answer's text now, or the whole reply it makes
        once a coroutine gives it (the component words it the same way)."""
        if method is None:
            return
        try:
            answer = settle(method(self._session(user), address))
        except Exception:
            log.exception("%s failed", method.__name__)
            return
        if not inspect.iscoroutine(answer):
            if answer is not None:
                response.value = answer
            return

        def decide(text):
            if text is None:
                return _DENY, None  # "550 user unknown"
            if not expand:
                text = text.replace("\r", " ").replace("\n", " ")
            return _ALLOW, "250 " + text

        self._server._defer(answer, user, decide)

    def OnMailFrom(self, user, address, action):
        self._decide(self._on_mail_from, user, action, bare_address(address.value))

    def OnMailTo(self, user, address, action):
        self._decide(self._on_mail_to, user, action, bare_address(address.value))

    def OnMailStart(self, user):
        session = self._session(user)
        session._named = session._in_memory = False
        raw = user.Message
        if self._on_mail_start is not None:
            reply = self._notify(self._on_mail_start, user, Message(raw, session))
            if reply is not None:
                user.Reply = reply
        if session._named:
            return
        # Unless the handler named a file, the data goes to a file in memory
        # of the session's own, used again for each message.
        if session._memory < 0:
            session._memory = os.memfd_create("ovtsmtp-data", os.MFD_CLOEXEC)
        else:
            # Written over from its start; only the message's own bytes are
            # read back. A large one's pages are given back.
            if os.lseek(session._memory, 0, os.SEEK_END) > 1 << 20:
                os.ftruncate(session._memory, 0)
            os.lseek(session._memory, 0, os.SEEK_SET)
        raw.FileHandle = session._memory
        session._in_memory = True

    def OnMailReceived(self, user, action):
        if self._on_mail_received is not None:
            self._decide(self._on_mail_received, user, action,
                         Message(user.Message, self._session(user)))

    def OnMailReset(self, user):
        self._notify(self._on_mail_reset, user)

    def OnAuthenticate(self, user, username, password, method, action):
        self._decide(self._on_authenticate, user, action, username, password, method)


# One reader per asyncio loop carries the descriptor of the component's loop
# of that thread, for every server joined to it.
_joined = {}


def _join(loop):
    count = _joined.get(loop, 0)
    if count == 0:
        loop.add_reader(_core.descriptor(), _core.pump, 0)
    _joined[loop] = count + 1


def _leave(loop):
    count = _joined.pop(loop) - 1
    if count:
        _joined[loop] = count
    elif not loop.is_closed():
        loop.remove_reader(_core.descriptor())


def _free_port(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as probe:
        probe.bind((host or "0.0.0.0", 0))
        return probe.getsockname()[1]


class Server:
    """An SMTP server whose events go to ``handler``'s ``on_...`` methods.

    ``hostname`` is the address to listen on (IPv4 or IPv6, "" for every
    IPv4 address), ``port`` its port (0: a free one, see ``port`` after
    ``start()``). Other keywords set the component's properties by name,
    with or without underscores: ``max_message_size=10_000_000``,
    ``MaxRecipients=100``, ``tls_mode=ovtsmtp.TlsStartTls``;
    ``server_hostname`` sets ``MyHostname``, the name in the replies. Unlike
    the bare component, the server starts with ``AddFromLine`` off and
    ``ExactMessageBytes`` on: a message's file holds just its data.

    ``start()`` inside a running asyncio loop joins that loop (the
    component's descriptor becomes one of its readers, and handlers run on
    it); elsewhere it serves from a thread of its own, with an asyncio loop
    of its own. ``serve_forever()`` serves on the caller's thread instead.
    On a loop of its own the server waits in the component's loop while no
    handler coroutine runs, and turns the asyncio loop (with the component's
    descriptor among its readers) while one does: handlers that never await
    cost no trip through asyncio. ``component`` is
    the server object underneath, by name (use it on the serving thread).
    """

    def __init__(self, handler, hostname="127.0.0.1", port=2525, **settings):
        self.handler = handler
        self.hostname = hostname
        self.port = port
        self._settings = settings
        self.component = None
        self._loop = None
        self._thread = None
        self._connection = None
        self._tasks = set()
        self._deferred = {}  # each user's task whose answer the component waits for
        self._joined = False  # a reader of a running asyncio loop
        self._own = None  # serving on a loop of its own: True until stop()
        self._turning = False  # that asyncio loop is running

    # -- serving -------------------------------------------------------------

    def start(self):
        """Listens: on the running asyncio loop, or from a thread of its own."""
        if self.component is not None or self._thread is not None:
            raise RuntimeError("the server is already started")
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        if loop is not None:
            self._open(loop)
        else:
            self._start_thread()
        return self

    def stop(self):
        """Stops listening and ends every session (from any thread)."""
        if self._own is not None:
            # Serving on a thread of its own or in serve_forever(): that loop ends.
            self._own = False
            loop = self._loop
            if loop is not None and not loop.is_closed() and self._turning:
                loop.call_soon_threadsafe(loop.stop)
            thread = self._thread
            if thread is not None and thread is not threading.current_thread():
                thread.join()
            return
        loop = self._loop
        if loop is None:
            return
        if self._on_loop_thread():
            self._close()
        else:
            asyncio.run_coroutine_threadsafe(self._close_soon(), loop).result()

    def serve_forever(self):
        """Serves on this thread until ``stop()`` (from a handler, a signal
        handler or another thread) or Ctrl-C."""
        if self.component is not None or self._thread is not None:
            raise RuntimeError("the server is already started")
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)  # for handlers that ask for the thread's loop
        try:
            self._open(loop, join=False)
            self._serve_own(loop)
        except KeyboardInterrupt:
            pass
        finally:
            self._finish_own(loop)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    async def __aenter__(self):
        return self.start()

    async def __aexit__(self, *exc):
        self.stop()

    # -- inside ----------------------------------------------------------------

    def _events(self):
        """What receives the component's events."""
        return _Events(self, self.handler)

    def _on_loop_thread(self):
        try:
            return asyncio.get_running_loop() is self._loop
        except RuntimeError:
            return False

    async def _close_soon(self):
        self._close()

    def _configure(self, component):
        component.BindIP = self.hostname
        component.AddFromLine = False
        component.ExactMessageBytes = True
        for key, value in self._settings.items():
            name = "MyHostname" if key == "server_hostname" else key.replace("_", "")
            try:
                setattr(component, name, value)
            except AttributeError:
                raise TypeError(f"the server has no setting {key!r}") from None

    def _open(self, loop, join=True):
        component = _core.create("Orvanta.ovtSmtpServer")
        self._configure(component)
        connection = _core.advise(component, self._events())
        try:
            self._listen(component)
        except BaseException:
            connection.close()
            raise
        self.component, self._connection, self._loop = component, connection, loop
        if join:
            _join(loop)
            self._joined = True
        else:
            self._own = True

    def _listen(self, component):
        if self.port != 0:
            component.Port = self.port
            component.Start()
            return
        # A free port: another program may take it first, so a few are tried.
        for attempt in range(20):
            component.Port = _free_port(self.hostname)
            try:
                component.Start()
                self.port = component.Port
                return
            except _core.ComError as e:
                if e.hresult != _BIND_FAILED or attempt == 19:
                    raise

    def _close(self):
        if self.component is None:
            return
        component, self.component = self.component, None
        if self._joined:
            self._joined = False
            _leave(self._loop)
        try:
            component.Stop()  # the handler still sees every session end
        finally:
            self._connection.close()
            self._connection = None
            for task in list(self._tasks):
                task.cancel()

    def _start_thread(self):
        ready = threading.Event()
        failure = []

        def serve():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            try:
                self._open(loop, join=False)
            except BaseException as e:
                failure.append(e)
                loop.close()
                ready.set()
                return
            ready.set()
            try:
                self._serve_own(loop)
            finally:
                self._finish_own(loop)

        self._thread = threading.Thread(target=serve, name=f"ovtsmtp:{self.port}", daemon=True)
        self._thread.start()
        ready.wait()
        if failure:
            self._thread.join()
            self._thread = None
            raise failure[0]

    def _serve_own(self, loop):
        """Serves on this thread until stop(): the component's loop alone
        while no coroutine of a handler runs, and asyncio's loop, with the
        component's descriptor among its readers, while one does."""
        while self._own:
            if self._tasks or asyncio.all_tasks(loop):
                _join(loop)
                self._turning = True
                check = loop.call_later(0.05, self._idle_check)
                try:
                    loop.run_forever()
                finally:
                    check.cancel()
                    self._turning = False
                    _leave(loop)
            elif _core.pump(0) == 0:
                # What is ready is handled with the interpreter's lock held
                # throughout; only a wait (of at most 50 ms, so that stop() is
                # seen) frees it.
                _core.pump(50)

    def _idle_check(self):
        if not self._own or not (self._tasks or asyncio.all_tasks(self._loop)):
            self._loop.stop()
        else:
            self._loop.call_later(0.05, self._idle_check)

    def _finish_own(self, loop):
        self._own = None
        self._close()
        if not loop.is_closed():
            # Cancelled handler tasks finish, and their callbacks run, before
            # the loop goes (a stop() still queued only ends a turn early).
            for _ in range(3):
                loop.call_soon(loop.stop)
                loop.run_forever()
            loop.close()
        self._loop = None
        self._thread = None

    # A verdict handler's coroutine: the verdict waits for it.
    def _defer(self, coroutine, user, decide=verdict):
        try:
            user.Defer()
        except AttributeError:
            coroutine.close()
            raise TypeError("this build of the component cannot defer a verdict") from None
        # The component knows a deferred verdict only by its user: a task whose
        # verdict PendingTimeout answered must not complete the user's next one.
        earlier = self._deferred.get(id(user))
        if earlier is not None:
            earlier.cancel()
        task = self._deferred[id(user)] = self._loop.create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(lambda done: self._complete(done, user, decide))

    def _settled(self):
        """A handler's task ended: an own loop goes back to the component's alone."""
        if self._turning and not self._tasks and not asyncio.all_tasks(self._loop):
            self._loop.stop()

    def _complete(self, task, user, decide):
        self._tasks.discard(task)
        if self._deferred.get(id(user)) is task:
            del self._deferred[id(user)]
        self._settled()
        if task.cancelled():
            return
        error = task.exception()
        if error is not None:
            log.error("%s failed", task.get_coro().__qualname__, exc_info=error)
            value, reply = _DENY, _LOCAL_ERROR
        else:
            try:
                value, reply = decide(task.result())
            except TypeError:
                log.exception("%s answered nonsense", task.get_coro().__qualname__)
                value, reply = _DENY, _LOCAL_ERROR
        try:
            user.Complete(value, reply or "")
        except _core.ComError:
            pass  # the client has gone meanwhile

    # A coroutine of an event without a verdict: it runs on by itself.
    def _spawn(self, coroutine, name):
        task = self._loop.create_task(coroutine)
        self._tasks.add(task)

        def done(finished):
            self._tasks.discard(finished)
            self._settled()
            if not finished.cancelled() and finished.exception() is not None:
                log.error("%s failed", name, exc_info=finished.exception())

        task.add_done_callback(done)
