"""Handlers written for aiosmtpd, served by the component.

    from ovtsmtp.aiosmtpd import Controller

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if not address.endswith("@example.com"):
                return "550 not relaying to that domain"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            print(envelope.mail_from, envelope.rcpt_tos, envelope.content)
            return "250 Message accepted for delivery"

    controller = Controller(Handler(), hostname="127.0.0.1", port=8025)
    controller.start()      # serves from a thread of its own, as aiosmtpd's does
    ...
    controller.stop()

``Controller(handler, hostname=None, port=8025, *, ready_timeout=5.0,
server_hostname=None, server_kwargs=None, **SMTP_parameters)`` takes what
aiosmtpd's takes. The hooks get ``server, session, envelope`` and what
aiosmtpd gives them, and their reply strings go on the wire; where a
handler has no hook, the reply is aiosmtpd's own ("250 OK", "354 End data
with <CR><LF>.<CR><LF>", "221 Bye", ...), as are the greeting (``ident``
included), the EHLO lines and the "503 Error: ..." answers to commands out
of order, so that a client sees what it saw before. A hook may be
``async def`` or not; one that awaits nothing answers at once, and one that
awaits defers its verdict while other clients are served (MAIL, RCPT, DATA
and the authenticator; see below for the others).

Mapped hooks: ``handle_HELO``, ``handle_EHLO`` (both forms: with
``responses``, and the older one without), ``handle_MAIL``,
``handle_RCPT``, ``handle_DATA``, ``handle_RSET``, ``handle_NOOP``,
``handle_QUIT``, ``handle_VRFY`` and ``handle_exception``; the session's
``peer``, ``host_name``, ``extended_smtp``, ``authenticated``,
``auth_data`` and ``login_data``; the envelope's ``mail_from``,
``mail_options``, ``smtp_utf8``, ``rcpt_tos``, ``rcpt_options``,
``content`` and ``original_content``. SMTP parameters: ``hostname``,
``ident``, ``data_size_limit``, ``enable_SMTPUTF8``, ``decode_data``,
``timeout``, ``authenticator`` with ``auth_required`` and
``auth_require_tls=False`` (LOGIN and PLAIN; the authenticator gets a
``LoginPassword`` of bytes and answers with a bool or an ``AuthResult``).
The component's own settings go by name too (``max_recipients=100``).
The hooks of HELO, EHLO, RSET, NOOP, QUIT and VRFY answer at once: one that
awaits gets "451 4.3.0 This hook cannot wait here".

Not mapped, since the component works otherwise: ``tls_context``,
``ssl_context`` and ``require_starttls`` (the component takes TLS from
certificate and key files: ``tls_mode``, ``tls_certificate_file`` and
``tls_key_file`` as settings, and then offers STARTTLS itself);
``handle_STARTTLS``, ``handle_PROXY`` and ``proxy_protocol_timeout`` (the
component's ``proxy_protocol`` setting reads the header before any
event); ``handle_AUTH``, ``auth_MECHANISM`` methods, CRAM-MD5 and
``auth_exclude_mechanism``; ``command_call_limit``; the deprecated
``process_message``; ``server.push()``. The replies to malformed commands
(syntax errors, unknown verbs, a SIZE above the limit, an over-long line)
are the component's own texts. ``envelope.content`` is read from the file
the component wrote.
"""
import inspect
import os
import socket

from ._server import Server, bare_address, settle

__all__ = ["Controller", "Envelope", "Session", "AuthResult", "LoginPassword"]

_DATA_SIZE_DEFAULT = 2 ** 25  # aiosmtpd's
_IDENT = "Python SMTP"


class Envelope:
    def __init__(self):
        self.mail_from = None
        self.mail_options = []
        self.smtp_utf8 = False
        self.content = None
        self.original_content = None
        self.rcpt_tos = []
        self.rcpt_options = []


class Session:
    def __init__(self, user, loop):
        self._user = user
        self._peer = None
        self.ssl = None
        self.host_name = None
        self.extended_smtp = False
        self.loop = loop
        self.proxy_data = None
        self.auth_data = None
        self.authenticated = None
        self.login_data = None

    @property
    def peer(self):
        """The client's (address, port), read when first asked for."""
        if self._peer is None:
            self._peer = (self._user.Hostname, self._user.RemotePort)
        return self._peer

    @peer.setter
    def peer(self, value):
        self._peer = value


class LoginPassword:
    def __init__(self, login, password):
        self.login = login
        self.password = password


class AuthResult:
    def __init__(self, *, success, handled=True, message=None, auth_data=None):
        self.success = success
        self.handled = handled
        self.message = message
        self.auth_data = auth_data


class _Server:
    """What a hook gets as ``server``: the parts of aiosmtpd's SMTP object
    that do not depend on its inside."""

    def __init__(self, controller, session, envelope):
        self.hostname = controller._server_name
        self.event_handler = controller.handler
        self.data_size_limit = controller._data_size_limit
        self.enable_SMTPUTF8 = controller._smtputf8
        self.session = session
        self.envelope = envelope
        self.loop = session.loop
        self.__ident__ = controller._ident


def _call(hook, args, then, failed):
    """Calls a hook: its answer goes through `then` (an exception through
    `failed`), now or, when the hook awaits, in a coroutine the server
    defers the verdict on."""
    try:
        answer = settle(hook(*args))
    except Exception as error:
        return failed(error)
    if not inspect.iscoroutine(answer):
        return then(answer)

    async def finish():
        try:
            status = then(await answer)
        except Exception as error:
            status = failed(error)
        return (await status) if inspect.iscoroutine(status) else status

    return finish()


def _options(text):
    """The upper-cased parameters after the address, as MAIL and RCPT give it."""
    if text.startswith("<"):
        end = text.find(">")
        return text[end + 1:].upper().split() if end >= 0 else []
    return text.upper().split()[1:]


class _State:
    """What aiosmtpd keeps per connection, and the file its data goes to."""

    def __init__(self, controller, user, loop):
        self.user = user
        self.session = Session(user, loop)
        self.server = _Server(controller, self.session, None)
        self.new_envelope()
        self.data_done = False
        self.memory = -1  # a memory file for the data, made at the first DATA

    def new_envelope(self):
        self.envelope = self.server.envelope = Envelope()


class _Events:
    """The component's events, as aiosmtpd's hooks would have seen them."""

    # The end of the data needs no event of its own: the transaction ends
    # at the command after it (see OnMailStart).
    command_lines_unseen = (".",)

    def __init__(self, server, controller):
        self._server = server
        self.c = controller
        self.states = {}
        handler = controller.handler
        self.hooks = {name[7:]: getattr(handler, name) for name in dir(handler)
                      if name.startswith("handle_") and callable(getattr(handler, name))}
        ehlo = self.hooks.get("EHLO")
        self.new_ehlo = ehlo is not None and len(inspect.signature(ehlo).parameters) >= 5
        if controller._authenticator is None:
            self.OnAuthenticate = None  # not offered, not delivered

    def _failed(self, error):
        hook = self.hooks.get("exception")
        if hook is not None:
            try:
                return settle(hook(error))
            except Exception as again:
                error = again
        return "500 Error: ({}) {}".format(error.__class__.__name__, str(error))

    def _hook(self, state, name, args, default, then=None):
        """The reply of a hook, or of `default` without one; `then` sees the
        hook's answer first."""
        hook = self.hooks.get(name)
        if hook is None:
            return default() if callable(default) else default
        return _call(hook, (state.server, state.session, state.envelope) + args,
                     then or (lambda status: status), self._failed)

    @staticmethod
    def _ok(status):
        return "250 OK" if status is None else status

    @staticmethod
    def _now(user, status):
        """A reply to a command without a verdict: it cannot wait."""
        if inspect.iscoroutine(status):
            status.close()
            status = "451 4.3.0 This hook cannot wait here"
        if status:
            user.Reply = status

    def _decide(self, user, status):
        """A verdict event's answer: the status (sent as the reply, its code
        deciding), or None once its coroutine is deferred."""
        if inspect.iscoroutine(status):
            self._server._defer(status, user)
            return None
        return status

    # -- events ------------------------------------------------------------------

    def OnConnecting(self, user, action):
        self.states[id(user)] = _State(self.c, user, self._server._loop)
        return self.c._greeting

    def OnDisconnected(self, user):
        state = self.states.pop(id(user), None)
        if state is not None and state.memory >= 0:
            os.close(state.memory)

    def OnCommand(self, user, command):
        state = self.states[id(user)]
        line = command.value
        if state.data_done:  # the transaction of the last DATA is over
            state.data_done = False
            state.new_envelope()
        verb, _, argument = line.partition(" ")
        verb = verb.upper()
        argument = argument.strip()
        aio, envelope = state.session, state.envelope
        if verb in ("MAIL", "RCPT", "DATA"):
            refusal = self._out_of_order(aio, envelope, verb)
            if refusal is None:
                return
        elif verb in ("HELO", "EHLO"):
            if argument:  # without one, the component's 501
                state.new_envelope()
                self._now(user, self._helo(state, argument) if verb == "HELO"
                          else self._ehlo(state, argument))
            return
        elif verb == "RSET":
            state.new_envelope()
            self._now(user, self._hook(state, "RSET", (), "250 OK"))
            return
        elif verb == "NOOP":
            self._now(user, self._hook(state, "NOOP", (argument,), "250 OK"))
            return
        elif verb == "QUIT":
            self._now(user, self._hook(state, "QUIT", (), "221 Bye"))
            return
        elif verb == "VRFY":
            if argument:
                refusal = self._hook(
                    state, "VRFY", (argument.strip("<>"),),
                    "252 Cannot VRFY user, but will accept message and attempt delivery")
            else:
                refusal = "501 Syntax: VRFY <address>"
        elif verb == "EXPN":
            refusal = "502 EXPN not implemented"
        elif verb == "HELP":
            refusal = ("250 Supported commands: AUTH DATA EHLO HELO HELP MAIL NOOP QUIT RCPT "
                       "RSET VRFY")
        else:
            return
        self._now(user, refusal)
        command.value = ""  # answered by the reply alone

    def _out_of_order(self, aio, envelope, verb):
        if aio.host_name is None:
            return f"503 Error: send {'EHLO' if aio.extended_smtp else 'HELO'} first"
        if self.c._auth_required and not aio.authenticated:
            return "530 5.7.0 Authentication required"
        if verb == "MAIL" and envelope.mail_from:
            return "503 Error: nested MAIL command"
        if verb == "RCPT" and not envelope.mail_from:
            return "503 Error: need MAIL command"
        if verb == "DATA" and not envelope.rcpt_tos:
            return "503 Error: need RCPT command"
        return None

    def _helo(self, state, hostname):
        aio = state.session
        aio.extended_smtp = False

        def default():
            aio.host_name = hostname
            return f"250 {self.c._server_name}"

        return self._hook(state, "HELO", (hostname,), default)

    def _ehlo(self, state, hostname):
        aio = state.session
        aio.extended_smtp = True
        lines = list(self.c._ehlo_lines)
        if "EHLO" not in self.hooks:
            aio.host_name = hostname
            return "\r\n".join(lines + ["250 HELP"])
        if self.new_ehlo:
            return self._hook(state, "EHLO", (hostname, lines + ["250 HELP"]), None,
                              then=lambda answer: "\r\n".join(answer))
        # The older form: the lines first, then the hook's own status.
        return self._hook(state, "EHLO", (hostname,), None,
                          then=lambda status: "\r\n".join(lines + [status]))

    def OnMailFrom(self, user, address, action):
        state = self.states[id(user)]
        envelope = state.envelope
        text = address.value
        address, options = bare_address(text), _options(text)
        envelope.smtp_utf8 = "SMTPUTF8" in options

        def default():
            envelope.mail_from = address
            envelope.mail_options.extend(options)
            return "250 OK"

        return self._decide(user, self._hook(state, "MAIL", (address, options), default,
                                             then=self._ok))

    def OnMailTo(self, user, address, action):
        state = self.states[id(user)]
        envelope = state.envelope
        text = address.value
        address, options = bare_address(text), _options(text)

        def default():
            envelope.rcpt_tos.append(address)
            envelope.rcpt_options.extend(options)
            return "250 OK"

        return self._decide(user, self._hook(state, "RCPT", (address, options), default,
                                             then=self._ok))

    def OnMailStart(self, user):
        # The data goes to a file in memory of the session's own, used again
        # for each message: no file is made or removed per message.
        state = self.states[id(user)]
        if state.memory < 0:
            state.memory = os.memfd_create("ovtsmtp-data", os.MFD_CLOEXEC)
        else:
            # Written over from its start; only the message's own bytes are
            # read back. A large one's pages are given back.
            if os.lseek(state.memory, 0, os.SEEK_END) > 1 << 20:
                os.ftruncate(state.memory, 0)
            os.lseek(state.memory, 0, os.SEEK_SET)
        user.Message.FileHandle = state.memory
        state.data_done = True  # whatever becomes of the data, the next command starts anew
        return "354 End data with <CR><LF>.<CR><LF>"

    def OnMailReceived(self, user, action):
        state = self.states[id(user)]
        envelope = state.envelope
        # The component wrote the data from the start of the file, so where it
        # stopped is the message's size.
        memory = state.memory
        original = os.pread(memory, os.lseek(memory, 0, os.SEEK_CUR), 0)
        envelope.original_content = original
        if not self.c._decode_data:
            envelope.content = original
        elif self.c._smtputf8:
            envelope.content = original.decode("utf-8", errors="surrogateescape")
        else:
            try:
                envelope.content = original.decode("ascii", errors="strict")
            except UnicodeDecodeError:
                return "500 Error: strict ASCII mode"
        return self._decide(user, self._hook(state, "DATA", (), "250 OK", then=self._ok))

    def OnAuthenticate(self, user, username, password, method, action):
        state = self.states[id(user)]
        mechanism = {4: "LOGIN", 8: "PLAIN"}.get(method, "UNKNOWN")
        data = LoginPassword(username.encode(), password.encode())
        aio = state.session

        def decided(result):
            success = result.success if isinstance(result, AuthResult) else bool(result)
            if success:
                aio.authenticated = True
                given = result.auth_data if isinstance(result, AuthResult) else None
                aio.auth_data = data if given is None else given
                aio.login_data = username.encode()
                return "235 2.7.0 Authentication successful"
            message = result.message if isinstance(result, AuthResult) else None
            return message or "535 5.7.8 Authentication credentials invalid"

        return self._decide(user, _call(self.c._authenticator,
                                        (state.server, aio, state.envelope, mechanism, data),
                                        decided, self._failed))


class _ControllerServer(Server):
    """A Server whose events go to aiosmtpd's hooks."""

    def __init__(self, controller, **settings):
        super().__init__(controller.handler, hostname=controller.hostname, port=controller.port,
                         **settings)
        self._controller = controller

    def _events(self):
        return _Events(self, self._controller)


def _localhost():
    """aiosmtpd's default address: ::1 where there is IPv6, else 127.0.0.1."""
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return "::1"
    except OSError:
        return "127.0.0.1"


class Controller:
    """Serves ``handler`` on ``hostname:port`` from a thread of its own."""

    def __init__(self, handler, hostname=None, port=8025, loop=None, *, ready_timeout=5.0,
                 ssl_context=None, server_hostname=None, server_kwargs=None, **SMTP_parameters):
        if loop is not None or ssl_context is not None:
            raise TypeError("ovtsmtp's Controller runs its own loop and takes TLS as files "
                            "(tls_mode, tls_certificate_file, tls_key_file)")
        self.handler = handler
        self.hostname = _localhost() if hostname is None else hostname
        self.port = port
        self.ready_timeout = ready_timeout
        params = dict(server_kwargs or {}, **SMTP_parameters)
        for unmapped in ("tls_context", "require_starttls", "command_call_limit",
                         "auth_exclude_mechanism", "proxy_protocol_timeout"):
            if params.pop(unmapped, None) not in (None, False):
                raise TypeError(f"{unmapped} has no counterpart in ovtsmtp's Controller")
        self._server_name = server_hostname or params.pop("hostname", None) or socket.getfqdn()
        params.pop("hostname", None)
        self._ident = params.pop("ident", None) or _IDENT
        self._data_size_limit = params.pop("data_size_limit", _DATA_SIZE_DEFAULT)
        self._smtputf8 = params.pop("enable_SMTPUTF8", True)  # as aiosmtpd's Controller
        self._decode_data = params.pop("decode_data", False)
        self._authenticator = params.pop("authenticator", None)
        self._auth_required = params.pop("auth_required", False)
        require_tls = params.pop("auth_require_tls", True)
        timeout = params.pop("timeout", 300)
        if self._authenticator is not None and require_tls:
            raise TypeError("AUTH over TLS only (auth_require_tls) is not mapped: pass "
                            "auth_require_tls=False, or let the component's TLS settings "
                            "decide (tls_mode and allow_insecure_auth)")
        self._greeting = f"220 {self._server_name} {self._ident}"
        lines = ["250-" + self._server_name]
        if self._data_size_limit:
            lines.append(f"250-SIZE {self._data_size_limit}")
        if not self._decode_data:
            lines.append("250-8BITMIME")
        if self._smtputf8:
            lines.append("250-SMTPUTF8")
        if self._authenticator is not None:
            lines.append("250-AUTH LOGIN PLAIN")
        self._ehlo_lines = lines
        settings = {
            "MyHostname": self._server_name,
            "Timeout": int(timeout),
            "MaxMessageSize": int(self._data_size_limit or 0),
            "SmtpUtf8": bool(self._smtputf8),
            # AUTH is offered only with an authenticator.
            "Authentication": 12 if self._authenticator is not None else 0,
            "AuthOptional": self._authenticator is not None and not self._auth_required,
        }
        settings.update(params)
        self._settings = settings
        self._loop = None
        self.server = None

    def start(self):
        self.server = _ControllerServer(self, **self._settings)
        self.server.start()
        self.port = self.server.port
        self._loop = self.server._loop
        return self

    def stop(self, no_assert=False):
        if self.server is None:
            if not no_assert:
                raise AssertionError("SMTP daemon not running")
            return
        server, self.server = self.server, None
        server.stop()

    @property
    def loop(self):
        return self._loop

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop(no_assert=True)

