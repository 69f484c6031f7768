"""A Python SMTP server of the benchmark, serving AcceptAll until SIGTERM.

usage: python_sink.py KIND PORT
  ovtsmtp            ovtsmtp.aiosmtpd.Controller
  ovtsmtp-server     ovtsmtp.Server with PythonicAcceptAll, the same work in its own terms
  aiosmtpd           aiosmtpd's Controller on asyncio's own loop
  aiosmtpd-uvloop    aiosmtpd's Controller on uvloop
Prints "ready" once it listens, and the messages it took when it stops.
"""
import signal
import sys

from accept_all import AcceptAll, PythonicAcceptAll


def main():
    kind, port = sys.argv[1], int(sys.argv[2])
    handler = AcceptAll()
    # Both run with what they need for a persistent load: no session time-out to
    # speak of, no size limit.
    params = dict(hostname="127.0.0.1", port=port, server_hostname="bench.test",
                  data_size_limit=0, timeout=600)
    if kind == "ovtsmtp":
        import ovtsmtp.aiosmtpd
        controller = ovtsmtp.aiosmtpd.Controller(handler, **params)
    elif kind == "ovtsmtp-server":
        import ovtsmtp
        handler = PythonicAcceptAll()
        controller = ovtsmtp.Server(handler, hostname="127.0.0.1", port=port, timeout=600)
    else:
        import aiosmtpd.controller
        loop = None
        if kind == "aiosmtpd-uvloop":
            import uvloop
            loop = uvloop.new_event_loop()
        controller = aiosmtpd.controller.Controller(handler, loop=loop, **params)
    controller.start()
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: None)
    signal.pause()
    controller.stop()
    print(f"took {handler.messages} messages, {handler.bytes} bytes", flush=True)


if __name__ == "__main__":
    main()
