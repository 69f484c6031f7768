"""aiosmtpd as a peer of the AUTH benchmark: every AUTH is checked with
crypt(3) (libcrypt through ctypes) against the one hash of a users file line
"name:hash", in aiosmtpd's authenticator, which it calls on its event loop;
AUTH is allowed in the clear and needed for MAIL.

usage: aiosmtpd_auth.py USERS-FILE PORT
"""

import asyncio
import ctypes
import logging
import signal
import sys

from aiosmtpd.smtp import SMTP, AuthResult

_crypt = ctypes.CDLL("libcrypt.so.1")
_crypt.crypt.restype = ctypes.c_char_p
_crypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def main():
    with open(sys.argv[1]) as f:
        name, hashed = f.readline().strip().split(":", 1)
    port = int(sys.argv[2])

    def authenticator(server, session, envelope, mechanism, auth_data):
        out = _crypt.crypt(auth_data.password, hashed.encode())
        ok = out is not None and out.decode() == hashed and auth_data.login.decode() == name
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            return "250 OK"

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    logging.getLogger("mail.log").setLevel(logging.WARNING)

    def factory():
        return SMTP(Handler(), hostname="aiosmtpd.bench", authenticator=authenticator,
                    auth_required=True, auth_require_tls=False)

    server = loop.run_until_complete(
        loop.create_server(factory, host="127.0.0.1", port=port, backlog=4096))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    print("ready", flush=True)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
