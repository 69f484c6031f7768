"""ovtsmtp: the embeddable SMTP server component, from Python.

Two faces over one component:

* The generic face, late binding by name: ``create("Orvanta.ovtSmtpServer")``
  gives a ``Dispatch`` whose properties and methods are those of the object
  model (``server.Port = 2525``, ``server.Start()``, ``user.Message.MailTo``),
  and ``advise(server, handler)`` delivers its events to
  ``handler.On<Event>(...)``.
* The Pythonic face: ``Server(handler, hostname="127.0.0.1", port=2525,
  **settings)`` with ``start()``/``stop()``, ``with`` and ``async with``, and
  ``serve_forever()``; the handler's ``on_...`` methods may be ``async def``.

``ovtsmtp.aiosmtpd.Controller`` runs handlers written for aiosmtpd.
"""
from ._core import ComError, Connection, Dispatch, Ref, advise, create, descriptor, post_quit, pump
from ._server import Message, Server, Session

__all__ = [
    "ComError", "Connection", "Dispatch", "Ref", "advise", "create", "descriptor", "post_quit",
    "pump", "Message", "Server", "Session",
    "Deny", "Allow",
    "StateNotConnected", "StateConnecting", "StateLoggedIn", "StateSendingMessage",
    "StateSendingAuth",
    "AuthInvalid", "AuthNone", "AuthAny", "AuthLogin", "AuthPlain", "AuthCramMD5",
    "TlsNone", "TlsStartTls", "TlsImplicit",
]

# The component's enumerations, as the type library names them.
Deny, Allow = 0, 1
StateNotConnected, StateConnecting, StateLoggedIn, StateSendingMessage, StateSendingAuth = range(5)
AuthInvalid, AuthNone, AuthAny, AuthLogin, AuthPlain, AuthCramMD5 = 0, 1, 2, 4, 8, 16
TlsNone, TlsStartTls, TlsImplicit = 0, 1, 2
