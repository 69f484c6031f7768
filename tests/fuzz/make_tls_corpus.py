#!/usr/bin/env python3
"""Writes the seed corpus of tls_transport_fuzzer (see the input's layout there).

Records: the first flight of real OpenSSL clients (openssl s_client), caught
on a loopback listener, whole, in small pieces, split over two records, and
followed by an alert or junk; alerts and plaintext in place of a handshake.
Programs for the in-process client: handshakes in each setting, data both
ways, fragments, KeyUpdate, close_notify, an alert or junk after the
handshake, a renegotiation attempt, corrupted and cut records. Hellos the
harness builds from its input: key shares in the server's first group, in
another (then a second hello after the retry), in none it takes, of the
wrong length; TLS 1.2 only; in pieces and over two records.

usage: make_tls_corpus.py [DIR]   (default: corpus/tls_transport_fuzzer beside this file)
Needs the openssl command. Run by hand; the corpus is kept in the repository.
"""
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def record(content_type, body, version=b"\x03\x03"):
    return bytes([content_type]) + version + len(body).to_bytes(2, "big") + body


ALERT_HANDSHAKE_FAILURE = record(0x15, b"\x02\x28")
ALERT_CLOSE_NOTIFY = record(0x15, b"\x01\x00", b"\x03\x01")
CHANGE_CIPHER_SPEC = record(0x14, b"\x01")
JUNK_APPLICATION_DATA = record(0x17, bytes(range(40)))


def first_flight(options, session_dir):
    """The bytes an openssl s_client sends before it hears from the server."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    client = subprocess.Popen(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}"] + options,
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        cwd=session_dir)
    connection, _ = listener.accept()
    connection.settimeout(5)
    data = b""
    # Whole records until the handshake message they carry is complete.
    while True:
        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
            chunk = connection.recv(65536)
            if not chunk:
                break
            data += chunk
        if len(data) >= 9 and len(data) - 5 >= 4 + int.from_bytes(data[6:9], "big"):
            break
        if not chunk:
            break
    connection.close()
    listener.close()
    client.wait(timeout=10)
    return data


def a_session(session_dir):
    """A session file from a real handshake with openssl s_server, for a resumption hello."""
    key, cert = os.path.join(session_dir, "key.pem"), os.path.join(session_dir, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                    "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = subprocess.Popen(["openssl", "s_server", "-accept", str(port), "-cert", cert,
                               "-key", key, "-naccept", "1", "-www"],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    session = os.path.join(session_dir, "session.pem")
    for _ in range(50):
        result = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}",
                                 "-sess_out", session, "-ign_eof"],
                                input=b"GET / HTTP/1.0\r\n\r\n",
                                capture_output=True, timeout=10)
        if b"CONNECTED" in result.stdout:
            break
    server.kill()
    server.wait()
    return session


def chunks(data, size):
    """The raw-mode layout: a length byte (0 for 256), then that many bytes."""
    out = b""
    for at in range(0, len(data), size):
        piece = data[at:at + size]
        out += bytes([len(piece) % 256]) + piece
    return out


def split_into_two_records(flight):
    body = flight[5:5 + int.from_bytes(flight[3:5], "big")]
    half = len(body) // 2
    return (record(0x16, body[:half], flight[1:3]) + record(0x16, body[half:], flight[1:3]) +
            flight[5 + len(body):])


# Operations of the client programs.
DELIVER, FRAGMENT, WRITE, KEY_UPDATE, CLOSE_NOTIFY, INJECT, FLIP, DROP = range(8)
REPLY, SERVER_CLOSE, READ, RENEGOTIATE, CAPACITY, HALF_CLOSE, CHANGED_REPLY = range(8, 15)
TLS13, TLS12, RESUME, SMALL_BUFFERS, RAW_THROUGH_TRANSPORT = 1, 2, 3, 4, 8
# The client's options (the second byte).
PLAIN, SMALL_RECORDS, SERVER_NAME, ALPN, THROUGH_TRANSPORT = 0, 1, 2, 4, 8


def groups(index):
    return index << 3


def ciphers(index):
    return index << 6


def write(text):
    return bytes([WRITE, len(text)]) + text


HANDSHAKE = bytes([DELIVER, DELIVER, DELIVER, READ])
EHLO = write(b"EHLO client.test\r\n") + bytes([DELIVER, REPLY, 30, READ])
BYE = bytes([CLOSE_NOTIFY, DELIVER, SERVER_CLOSE, READ])


# ClientHellos the harness builds (raw mode with bit 4): how they are sent,
# then the builder's choices (see BuiltHello in the harness).
BUILT = 16
VERSIONS, SNI, GROUPS_ALWAYS, SHARES, PSK_MODES, EXTRA, SESSION_ID = 1, 2, 4, 8, 16, 32, 64
X25519, P256, P384, X448 = 0, 1, 2, 4  # picks of the harness's group table


def built_hello(how, flags, groups, shares=(), suites=0x0F, extra=b""):
    out = bytes([how, flags, len(groups)]) + bytes(groups)
    if flags & SHARES:
        out += bytes([len(shares)])
        for group, length in shares:
            out += bytes([group, length]) + b"\x20" * min(length or 8, 8)
    if flags & EXTRA:
        out += extra
    return out + bytes([suites])


def built_hellos():
    tls13 = VERSIONS | SNI | SHARES | PSK_MODES
    return {
        "built_tls13_x25519": bytes([BUILT]) + built_hello(0, tls13, [X25519, P256],
                                                           [(X25519, 0)]),
        "built_p384_share_then_retry": bytes([BUILT]) + built_hello(
            0, tls13, [X25519, P384], [(P384, 0)]) + built_hello(0, tls13, [X25519, P384],
                                                                 [(X25519, 0)]),
        "built_no_common_group": bytes([BUILT]) + built_hello(0, tls13, [X448], [(X448, 0)]),
        "built_bad_share_length": bytes([BUILT]) + built_hello(0, tls13, [X25519],
                                                               [(X25519, 5)]),
        "built_tls12_p256": bytes([BUILT]) + built_hello(0, SNI, [P256], suites=0x18),
        "built_in_pieces_two_records": bytes([BUILT | SMALL_BUFFERS]) + built_hello(
            3, tls13 | SESSION_ID, [X25519], [(X25519, 0)]),
        "built_extra_extension": bytes([BUILT | RAW_THROUGH_TRANSPORT]) + built_hello(
            0, tls13 | EXTRA, [P256, X25519], [(P256, 0)], extra=b"\x17\x03abc"),
    }


def program(setting, *parts, options=PLAIN):
    return bytes([setting, options]) + b"".join(parts)


def programs():
    return {
        "tls13_session": program(TLS13, HANDSHAKE, EHLO, BYE),
        "tls12_session": program(TLS12, HANDSHAKE, EHLO, BYE),
        "tls13_resumed": program(RESUME, HANDSHAKE, EHLO, BYE),
        "tls12_chacha": program(TLS12 | ciphers(1), HANDSHAKE, EHLO, BYE),
        "tls13_aes128_p256": program(TLS13 | groups(1) | ciphers(2), HANDSHAKE, EHLO),
        "hello_retry_for_x25519": program(TLS13 | groups(2), HANDSHAKE * 2, EHLO),
        "through_the_transport": program(TLS13, HANDSHAKE, EHLO, BYE, options=THROUGH_TRANSPORT),
        "small_records_name_alpn": program(
            TLS12 | SMALL_BUFFERS, HANDSHAKE, write(b"x" * 120), bytes([DELIVER, REPLY, 250, READ,
                                                                          READ, DELIVER, READ]),
            options=SMALL_RECORDS | SERVER_NAME | ALPN),
        "one_byte_fragments": program(TLS13, bytes([FRAGMENT, 0]) * 180, HANDSHAKE, EHLO),
        "key_updates": program(
            TLS13, HANDSHAKE, EHLO, bytes([KEY_UPDATE, 1]), write(b"NOOP\r\n"),
            bytes([DELIVER, READ, REPLY, 10, READ, KEY_UPDATE, 0, DELIVER]), write(b"QUIT\r\n"),
            bytes([DELIVER])),
        "many_key_updates_small_buffers": program(
            TLS13 | SMALL_BUFFERS, HANDSHAKE, bytes([KEY_UPDATE, 1]) * 60, write(b"NOOP\r\n"),
            bytes([DELIVER, READ, DELIVER, READ])),
        "alert_after_handshake": program(TLS13, HANDSHAKE, bytes([INJECT, 7]),
                                         ALERT_HANDSHAKE_FAILURE, bytes([DELIVER, READ])),
        "junk_after_handshake": program(TLS12, HANDSHAKE, bytes([INJECT, 45]),
                                        JUNK_APPLICATION_DATA, bytes([DELIVER])),
        "renegotiation_refused": program(TLS12, HANDSHAKE,
                                         bytes([RENEGOTIATE, DELIVER, READ, DELIVER, READ]), EHLO),
        "corrupted_record": program(TLS13, HANDSHAKE, write(b"MAIL FROM:<a@b>\r\n"),
                                    bytes([FLIP, 0, 3, 0x40, DELIVER])),
        "cut_record": program(TLS13, HANDSHAKE, write(b"RCPT TO:<a@b>\r\n"),
                              bytes([DROP, 5, DELIVER, HALF_CLOSE])),
        "half_close_after_data": program(TLS12, HANDSHAKE, write(b"DATA\r\n"),
                                         bytes([DELIVER, HALF_CLOSE])),
        "large_both_ways_small_buffers": program(
            TLS13 | SMALL_BUFFERS, HANDSHAKE,
            bytes([WRITE, 250, FRAGMENT, 63, DELIVER, REPLY, 255, READ, READ, DELIVER, READ])),
        "refused_reply_changed": program(
            TLS13 | SMALL_BUFFERS, HANDSHAKE, bytes([REPLY, 255, CHANGED_REPLY, READ, DELIVER]),
            options=THROUGH_TRANSPORT),
        "small_reads": program(TLS13, HANDSHAKE, bytes([CAPACITY, 2, 0]),
                               write(b"a line longer than the reads\r\n"), bytes([DELIVER, DELIVER])),
        "server_closes_first": program(TLS12, HANDSHAKE, bytes([SERVER_CLOSE, READ]),
                                       write(b"late\r\n"), bytes([DELIVER, REPLY, 4])),
        "close_notify_before_data": program(TLS13, HANDSHAKE, bytes([CLOSE_NOTIFY, DELIVER])),
    }


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus",
                                                             "tls_transport_fuzzer")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    seeds = {}
    with tempfile.TemporaryDirectory() as work:
        session = a_session(work)
        hellos = {
            "tls13": ["-tls1_3"],
            "tls12": ["-tls1_2"],
            "tls12_no_ticket": ["-tls1_2", "-no_ticket"],
            "p384_first": ["-groups", "P-384:X25519"],
            "sni_alpn": ["-servername", "mail.example.org", "-alpn", "smtp",
                         "-groups", "X25519:P-256:P-384"],
            "tls12_chacha": ["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"],
            "unsupported_suite": ["-tls1_3", "-ciphersuites", "TLS_AES_128_CCM_8_SHA256"],
            "resumption_psk": ["-sess_in", session],
        }
        for name, options in hellos.items():
            flight = first_flight(options, work)
            assert flight[:1] == b"\x16", name
            seeds[f"hello_{name}"] = b"\x00" + chunks(flight, 256)
        flight = first_flight(["-tls1_3"], work)
        seeds["hello_in_pieces"] = b"\x00" + chunks(flight[:5], 1) + chunks(flight[5:], 7)
        seeds["hello_in_two_records"] = b"\x00" + chunks(split_into_two_records(flight), 256)
        seeds["hello_then_alert"] = bytes([SMALL_BUFFERS | RAW_THROUGH_TRANSPORT]) + chunks(
            flight + ALERT_HANDSHAKE_FAILURE, 256)
        seeds["hello_then_junk"] = b"\x00" + chunks(flight + CHANGE_CIPHER_SPEC +
                                                    JUNK_APPLICATION_DATA, 256)
    seeds["alert_in_place_of_hello"] = b"\x00" + chunks(ALERT_HANDSHAKE_FAILURE, 256)
    seeds["close_notify_in_place_of_hello"] = b"\x00" + chunks(ALERT_CLOSE_NOTIFY, 256)
    seeds["smtp_in_place_of_hello"] = b"\x00" + chunks(b"EHLO client.test\r\n", 256)
    seeds.update(programs())
    seeds.update(built_hellos())
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {out}")


if __name__ == "__main__":
    main()
