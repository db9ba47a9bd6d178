#!/usr/bin/env python3
"""Builds one protected TLS record from the JSON parameters on stdin and prints
it as hex. MACs come from hmac/hashlib (SSL 3.0's pad MAC written out here),
CBC and RC4 encryption from `openssl enc -nopad`, GCM from the cryptography
package (openssl enc has no AEAD modes).

When "record" (hex) is given, the random parts of that record are reused: the
explicit IV of TLS 1.1/1.2 CBC, the explicit nonce of TLS 1.2 GCM and the
SSL 3.0 padding bytes (read by decrypting it)."""
import hashlib
import hmac
import json
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

p = json.load(sys.stdin)
H = bytes.fromhex
proto, mode = p["protocol"], p["mode"]
ver, typ, seq = H(p["version"]), p["type"], p["seq"]
content = H(p["content"])
key = H(p["key"])
record = H(p.get("record", ""))
seq8 = seq.to_bytes(8, "big")


def openssl(cipher, iv, data, decrypt=False):
    args = ["openssl", "enc", "-" + cipher, "-K", key.hex(), "-nopad"]
    if iv is not None:
        args += ["-iv", iv.hex()]
    if cipher == "rc4":
        args += ["-provider", "legacy", "-provider", "default"]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def mac_of(data):
    name, secret = p["hash"], H(p["mackey"])
    if proto == "ssl3":
        h = getattr(hashlib, name)
        pad = 48 if name == "md5" else 40
        inner = h(secret + b"\x36" * pad + seq8 + bytes([typ]) + len(data).to_bytes(2, "big") + data).digest()
        return h(secret + b"\x5c" * pad + inner).digest()
    header = seq8 + bytes([typ]) + ver + len(data).to_bytes(2, "big")
    return hmac.new(secret, header + data, name).digest()


def flip(data, index):
    return data[:index] + bytes([data[index] ^ 1]) + data[index + 1:]


if mode == "gcm":
    nonce = H(p["nonce"])
    if proto == "tls13":
        n = bytes(a ^ b for a, b in zip(nonce, bytes(4) + seq8))
        inner = content + (bytes([typ]) if p.get("inner_type", True) else b"") + bytes(p.get("zeros", 0))
        header = bytes([23]) + ver + (len(inner) + 16).to_bytes(2, "big")
        fragment = AESGCM(key).encrypt(n, inner, header)
    else:
        explicit = record[5:13] if record else H(p["explicit"])[:8]
        aad = seq8 + bytes([typ]) + ver + len(content).to_bytes(2, "big")
        fragment = explicit + AESGCM(key).encrypt(nonce[:4] + explicit, content, aad)
        header = bytes([typ]) + ver + len(fragment).to_bytes(2, "big")
    if p.get("badtag"):
        fragment = flip(fragment, len(fragment) - 1)
    header = header[:3] + len(fragment).to_bytes(2, "big")
else:
    mac = mac_of(content)
    if p.get("badmac"):
        mac = flip(mac, 0)
    data = content + mac
    if mode == "stream":
        fragment = openssl("rc4", None, data)
    else:
        cipher = p["cipher"]
        block = 8 if cipher.startswith("des") else 16
        pad = (block - (len(data) + 1) % block) % block
        pad += block * p.get("padblocks", 0)  # longer padding, as a sender may choose
        explicit = b""
        if proto in ("tls11", "tls12"):
            explicit = record[5:5 + block] if record else H(p["explicit"])[:block]
            iv = explicit
        else:
            iv = H(p["iv"])
        if proto == "ssl3":
            fill = bytes(pad)
            if record:
                fill = openssl(cipher, iv, record[5 + len(explicit):], decrypt=True)[len(data):len(data) + pad]
            padding = fill + bytes([pad])
        else:
            padding = bytes([pad]) * (pad + 1)
            if p.get("badpad"):
                padding = flip(padding, 0)
        fragment = explicit + openssl(cipher, iv, data + padding)
    header = bytes([typ]) + ver + len(fragment).to_bytes(2, "big")
print((header + fragment).hex())
