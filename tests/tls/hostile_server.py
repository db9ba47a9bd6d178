#!/usr/bin/env python3
"""A TLS server that answers one ClientHello with a scripted attack, to show
that the client refuses each. argv: port, scenario, certificate DER file,
report file, DH prime hex. The report gets "alert <level> <description>" for
the alert the client sent back, or "no alert"; the export scenarios report
what the client's ClientKeyExchange held."""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

port, scenario, cert_file, report_file, prime_hex = sys.argv[1:6]
cert = open(cert_file, "rb").read()
prime = int(prime_hex, 16)
plen = (prime.bit_length() + 7) // 8


def record(ctype, body, version=b"\x03\x03"):
    return bytes([ctype]) + version + struct.pack(">H", len(body)) + body


def message(mtype, body):
    return bytes([mtype]) + struct.pack(">I", len(body))[1:] + body


def vec(body, width):
    return len(body).to_bytes(width, "big") + body


def server_hello(suite, random=None, extensions=b"", session=b"", version=b"\x03\x03"):
    random = random or os.urandom(32)
    body = version + random + vec(session, 1) + struct.pack(">H", suite) + b"\x00"
    return message(2, body + vec(extensions, 2))


def certificate():
    return message(11, vec(vec(cert, 3), 3))


def dhe_key_exchange(y, g=2):
    return message(12, vec(prime.to_bytes(plen, "big"), 2) + vec(g.to_bytes(1, "big"), 2)
                   + vec(y.to_bytes(plen, "big"), 2) + b"\x08\x04" + vec(b"\x00" * 256, 2))


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_record(conn):
    header = read_exact(conn, 5)
    return header[0], read_exact(conn, struct.unpack(">H", header[3:5])[0])


RENEGOTIATION_INFO = b"\xff\x01\x00\x01\x00"
ECDHE, DHE, RSA = 0xC02F, 0x009E, 0x009C

# ---------------------------------------------------------------------------
# Export RSA under TLS 1.0: a temporary RSA key signed with the certificate's
# key; the report tells whether the premaster came under the temporary key.

def export_rsa(conn, first_hello, temp_bits, suite=0x0008):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    with open(os.path.join(os.path.dirname(cert_file), "key.pem"), "rb") as f:
        signer = serialization.load_pem_private_key(f.read(), None).private_numbers()
    # python's keys start at 1024 bits: a shorter modulus is just a number of that size
    temp = rsa.generate_private_key(65537, max(temp_bits, 1024))
    modulus = temp.public_key().public_numbers().n if temp_bits >= 1024 else (1 << (temp_bits - 1)) | 1
    n = modulus.to_bytes((modulus.bit_length() + 7) // 8, "big")
    params = vec(n, 2) + vec(b"\x01\x00\x01", 2)
    server_random = os.urandom(32)
    signed = first_hello[6:38] + server_random + params
    digest = hashlib.md5(signed).digest() + hashlib.sha1(signed).digest()
    size = (signer.public_numbers.n.bit_length() + 7) // 8
    block = b"\x00\x01" + b"\xff" * (size - 3 - len(digest)) + b"\x00" + digest
    signature = pow(int.from_bytes(block, "big"), signer.d, signer.public_numbers.n).to_bytes(size, "big")
    v10 = b"\x03\x01"
    conn.sendall(record(22, server_hello(suite, server_random, RENEGOTIATION_INFO, version=v10) + certificate()
                        + message(12, params + vec(signature, 2)) + message(14, b""), v10))
    ctype, body = read_record(conn)
    if ctype == 21 and len(body) == 2:
        return f"alert {body[0]} {body[1]}"
    if ctype != 22 or body[0] != 16:
        return "no key exchange"
    try:
        premaster = temp.decrypt(body[6:], padding.PKCS1v15())
    except ValueError:
        return "premaster not under the temporary key"
    return f"premaster {len(premaster)} version {premaster[:2].hex()}"


EXPORT = {"export_rsa": 1024, "export_rsa_512": 512}

TLS12 = {
    "key_exchange_for_rsa": [record(22, server_hello(RSA) + certificate() + message(12, b"\x00\x01\x01\x00\x01\x03"))],
    "ccs_after_hello": [record(22, server_hello(ECDHE)), record(20, b"\x01")],
    "ccs_after_certificate": [record(22, server_hello(RSA) + certificate()), record(20, b"\x01")],
    "no_key_exchange_ecdhe": [record(22, server_hello(ECDHE) + certificate() + message(14, b""))],
    "no_key_exchange_dhe": [record(22, server_hello(DHE) + certificate() + message(14, b""))],
    "dhe_ys_0": [record(22, server_hello(DHE) + certificate() + dhe_key_exchange(0))],
    "dhe_ys_1": [record(22, server_hello(DHE) + certificate() + dhe_key_exchange(1))],
    "dhe_ys_p_minus_1": [record(22, server_hello(DHE) + certificate() + dhe_key_exchange(prime - 1))],
    "dhe_g_1": [record(22, server_hello(DHE) + certificate() + dhe_key_exchange(12345, 1))],
    "plaintext_application_data": [record(22, server_hello(ECDHE)), record(23, b"GET / HTTP/1.0\r\n\r\n")],
    "finished_before_key_exchange": [record(22, server_hello(ECDHE) + certificate() + message(20, b"\x00" * 12))],
    "server_hello_not_first": [record(22, certificate() + server_hello(ECDHE))],
    "suite_not_offered": [record(22, server_hello(0x0005))],
    "session_id_too_long": [record(22, server_hello(ECDHE, session=b"\x01" * 33))],
    "downgrade_sentinel": [record(22, server_hello(ECDHE, os.urandom(24) + b"DOWNGRD\x01"))],
    "fatal_alert": [record(21, b"\x02\x28")],
    "ecdhe_rsa_suite": [record(22, server_hello(ECDHE) + certificate())],
    "ecdhe_ecdsa_suite": [record(22, server_hello(0xC02B) + certificate())],
    "close_notify_in_handshake": [record(22, server_hello(ECDHE) + certificate()), record(21, b"\x01\x00")],
    "truncated_certificate": [record(22, server_hello(RSA) + message(11, b"\x00\x10\x00\x00\x05\x30"))],
}

# ---------------------------------------------------------------------------
# TLS 1.3: a real key schedule, so the refusal comes from the order alone.

SHA = "sha256"


def expand_label(secret, label, context, length):
    info = length.to_bytes(2, "big") + vec(b"tls13 " + label.encode(), 1) + vec(context, 1)
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def derive(secret, label, transcript):
    return expand_label(secret, label, hashlib.sha256(transcript).digest(), 32)


def extract(salt, ikm):
    return hmac.new(salt, ikm, SHA).digest()


def find_extension(hello, wanted):
    """The body of an extension of a ClientHello handshake message."""
    body = hello[4:]
    pos = 2 + 32
    pos += 1 + body[pos]
    pos += 2 + struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 1 + body[pos]
    end = pos + 2 + struct.unpack(">H", body[pos:pos + 2])[0]
    pos += 2
    while pos + 4 <= end:
        etype, elen = struct.unpack(">HH", body[pos:pos + 4])
        if etype == wanted:
            return body[pos + 4:pos + 4 + elen]
        pos += 4 + elen
    return None


def session_id(hello):
    body = hello[4:]
    return body[34:35 + body[34]][1:]


def tls13(conn, first_hello, flight):
    hrr_random = bytes.fromhex("CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C")
    sid = session_id(first_hello)
    hello = first_hello
    transcript = first_hello
    if find_extension(first_hello, 0x33)[2:4] != b"\x00\x1d":  # no x25519 share yet: ask for one
        hrr = server_hello(0x1301, hrr_random, b"\x00\x2b\x00\x02\x03\x04" + b"\x00\x33\x00\x02\x00\x1d", sid)
        conn.sendall(record(22, hrr))
        transcript = message(254, hashlib.sha256(first_hello).digest()) + hrr
        ctype, hello = read_record(conn)
        while ctype != 22:
            ctype, hello = read_record(conn)
        transcript += hello
    shares = find_extension(hello, 0x33)
    client_public = shares[2 + 4:2 + 4 + 32]
    key = X25519PrivateKey.generate()
    shared = key.exchange(X25519PublicKey.from_public_bytes(client_public))
    public = key.public_key().public_bytes_raw()
    sh = server_hello(0x1301, None, b"\x00\x2b\x00\x02\x03\x04" + b"\x00\x33" + vec(b"\x00\x1d" + vec(public, 2), 2),
                      sid)
    conn.sendall(record(22, sh))
    transcript += sh
    zeros = bytes(32)
    early = extract(zeros, zeros)
    hs = extract(derive(early, "derived", b""), shared)
    server_secret = derive(hs, "s hs traffic", transcript)
    skey, siv = expand_label(server_secret, "key", b"", 16), expand_label(server_secret, "iv", b"", 12)
    seq = 0
    for mtype, body in flight:
        msg = message(mtype, body)
        if mtype == 15:  # body: the scheme to claim, then the scheme to sign with
            msg = message(15, body[:2] + vec(sign(body[2:4], transcript), 2))
        if mtype == 20:
            fkey = expand_label(server_secret, "finished", b"", 32)
            msg = message(20, hmac.new(fkey, hashlib.sha256(transcript).digest(), SHA).digest())
        transcript += msg
        inner = msg + b"\x16"
        nonce = bytes(a ^ b for a, b in zip(siv, seq.to_bytes(12, "big")))
        header = b"\x17\x03\x03" + struct.pack(">H", len(inner) + 16)
        conn.sendall(header + AESGCM(skey).encrypt(nonce, inner, header))
        seq += 1


def sign(scheme, transcript):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec, padding
    with open(os.path.join(os.path.dirname(cert_file), "key.pem"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)
    content = b" " * 64 + b"TLS 1.3, server CertificateVerify\x00" + hashlib.sha256(transcript).digest()
    if scheme == b"\x04\x01":
        return key.sign(content, padding.PKCS1v15(), hashes.SHA256())
    if scheme == b"\x08\x04":
        return key.sign(content, padding.PSS(padding.MGF1(hashes.SHA256()), 32), hashes.SHA256())
    if scheme == b"\x05\x03":
        return key.sign(content, ec.ECDSA(hashes.SHA384()))
    return key.sign(content, ec.ECDSA(hashes.SHA256()))


CERTIFICATE13 = (11, b"\x00" + vec(vec(cert, 3) + b"\x00\x00", 3))

TLS13 = {
    "tls13_cv_rsa_pkcs1": [(8, b"\x00\x00"), CERTIFICATE13, (15, b"\x04\x01\x04\x01"), (20, b"")],
    "tls13_cv_not_offered": [(8, b"\x00\x00"), CERTIFICATE13, (15, b"\x08\x04\x08\x04"), (20, b"")],
    "tls13_cv_other_curve": [(8, b"\x00\x00"), CERTIFICATE13, (15, b"\x05\x03\x05\x03"), (20, b"")],
    "tls13_finished_without_certificate": [(8, b"\x00\x00"), (20, b"")],
    "tls13_finished_without_certificate_verify": [(8, b"\x00\x00"), (11, b"\x00" + vec(vec(cert, 3) + b"\x00\x00", 3)),
                                                  (20, b"")],
    "tls13_finished_after_request_only": [(8, b"\x00\x00"), (13, b"\x00\x00\x08\x00\x0d\x00\x04\x00\x02\x08\x04"),
                                          (20, b"")],
}

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(port)))
listener.listen(1)
listener.settimeout(20)
conn, _ = listener.accept()
conn.settimeout(10)
answer = "no alert"
try:
    ctype, first = read_record(conn)
    if scenario == "trickle":  # a ServerHello a byte at a time, slower than any handshake may take
        for b in record(22, server_hello(ECDHE) + certificate()):
            conn.sendall(bytes([b]))
            time.sleep(0.1)
    elif scenario == "resume_without_ems":  # resumes the offered session, drops extended_master_secret
        conn.sendall(record(22, server_hello(ECDHE, session=session_id(first))))
    elif scenario in TLS13:
        tls13(conn, first, TLS13[scenario])
    elif scenario in EXPORT:
        answer = export_rsa(conn, first, EXPORT[scenario])
    else:
        for r in TLS12[scenario]:
            conn.sendall(r)
    while scenario not in EXPORT:
        ctype, body = read_record(conn)
        if ctype == 21 and len(body) == 2:
            answer = f"alert {body[0]} {body[1]}"
            break
        if ctype == 23 and scenario in TLS13:
            answer = "sealed alert"
            break
except (EOFError, OSError):
    pass
with open(report_file + ".tmp", "w") as f:
    f.write(answer + "\n")
os.replace(report_file + ".tmp", report_file)  # whole, for the reader that waits for it
conn.close()
