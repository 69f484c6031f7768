"""aiosmtpd as a peer of the benchmark: accepts every message and discards it.

Its best settings here: uvloop's event loop when python3-uvloop is present
(plain asyncio otherwise), a fixed host name (no DNS look-up per
connection), no size limit (so the 50 MiB message is taken), the per-connection
INFO logging turned off and a listen backlog of 4096. With CERT and KEY (PEM
files) it offers STARTTLS with them.

usage: aiosmtpd_sink.py PORT [CERT KEY]
"""

import asyncio
import logging
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP


class DiscardHandler:
    async def handle_DATA(self, server, session, envelope):
        return "250 OK"


def make_loop():
    try:
        import uvloop  # noqa: PLC0415

        return uvloop.new_event_loop(), "uvloop"
    except ImportError:
        return asyncio.new_event_loop(), "asyncio"


def main():
    port = int(sys.argv[1])
    loop, kind = make_loop()
    asyncio.set_event_loop(loop)
    logging.getLogger("mail.log").setLevel(logging.WARNING)
    handler = DiscardHandler()
    tls = None
    if len(sys.argv) == 4:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(sys.argv[2], sys.argv[3])

    def factory():
        return SMTP(handler, hostname="aiosmtpd.bench", data_size_limit=None, timeout=300,
                    loop=loop, tls_context=tls)

    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", port, backlog=4096))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    print(f"ready loop={kind} tls={tls is not None}", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
