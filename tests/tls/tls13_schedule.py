#!/usr/bin/env python3
"""The TLS 1.3 key schedule (RFC 8446 7.1) with python's hmac and
cryptography's HKDFExpand, as an independent check of the client's.

argv: hash name (sha256 | sha384), shared secret hex, transcript up to
ServerHello hex, transcript up to the server Finished hex, key length.
Prints name=hex lines."""
import hashlib
import hmac
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand

name, shared, th_sh, th_sf, key_length = sys.argv[1:6]
algorithm = {"sha256": hashes.SHA256(), "sha384": hashes.SHA384()}[name]
size = hashlib.new(name).digest_size


def expand_label(secret, label, context, length):
    info = length.to_bytes(2, "big") + bytes([6 + len(label)]) + b"tls13 " + label.encode() \
        + bytes([len(context)]) + context
    return HKDFExpand(algorithm, length, info).derive(secret)


def derive(secret, label, messages):
    return expand_label(secret, label, hashlib.new(name, messages).digest(), size)


def extract(salt, ikm):
    return hmac.new(salt, ikm, name).digest()


out = {}
zeros = bytes(size)
early = extract(zeros, zeros)
hs = extract(derive(early, "derived", b""), bytes.fromhex(shared))
sh, sf = bytes.fromhex(th_sh), bytes.fromhex(th_sf)
out["c_hs"] = derive(hs, "c hs traffic", sh)
out["s_hs"] = derive(hs, "s hs traffic", sh)
master = extract(derive(hs, "derived", b""), zeros)
out["master"] = master
out["c_ap"] = derive(master, "c ap traffic", sf)
out["s_ap"] = derive(master, "s ap traffic", sf)
out["exp"] = derive(master, "exp master", sf)
out["res"] = derive(master, "res master", sf)
out["c_ap_key"] = expand_label(out["c_ap"], "key", b"", int(key_length))
out["c_ap_iv"] = expand_label(out["c_ap"], "iv", b"", 12)
out["c_ap_upd"] = expand_label(out["c_ap"], "traffic upd", b"", size)
finished_key = expand_label(out["s_hs"], "finished", b"", size)
out["s_finished"] = hmac.new(finished_key, hashlib.new(name, sf).digest(), name).digest()
for k, v in out.items():
    print(f"{k}={v.hex()}")
