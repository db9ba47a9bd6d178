#!/usr/bin/env python3
"""Flattens Wycheproof RSA, DSA, ECDSA and ECDH test files into lines of
space-separated fields (hex, '-' for empty) that the key tests read.

  rsa  <n> <e> <d> <p> <q> <dp> <dq> <u> <op> <hash> <mgf> <salt> <msg> <ct|sig> <label> <result>
  dsa  <p> <q> <g> <y> <hash> <msg> <sig r||s or BAD> <result>
  ecdsa <curve> <point> <hash> <msg> <sig> <result>
  ecdh <curve> <curve-of-public or BAD> <point or BAD> <private> <shared> <result>
"""
import json, sys

H = {'SHA-1': 'sha1', 'SHA-224': 'sha224', 'SHA-256': 'sha256', 'SHA-384': 'sha384', 'SHA-512': 'sha512'}

def x(s):
    return s if s else '-'

def der_tlv(b, i):
    """Strict DER: tag, minimal length, content, next index; None if malformed."""
    if i + 2 > len(b): return None
    tag, n = b[i], b[i + 1]; i += 2
    if n & 0x80:
        k = n & 0x7f
        if k == 0 or k > 4 or i + k > len(b) or b[i] == 0: return None
        n = int.from_bytes(b[i:i + k], 'big'); i += k
        if n < 128: return None
    if i + n > len(b): return None
    return tag, b[i:i + n], i + n

def der_int(b):
    if not b or (b[0] & 0x80) or (len(b) > 1 and b[0] == 0 and not b[1] & 0x80): return None
    return int.from_bytes(b, 'big')

def dsa_rs(sig_hex, width):
    b = bytes.fromhex(sig_hex)
    t = der_tlv(b, 0)
    if not t or t[0] != 0x30 or t[2] != len(b): return 'BAD'
    body, out = t[1], []
    i = 0
    for _ in range(2):
        e = der_tlv(body, i)
        if not e or e[0] != 2: return 'BAD'
        v = der_int(e[1])
        if v is None: return 'BAD'
        out.append(v); i = e[2]
    if i != len(body): return 'BAD'
    w = max(width, (max(out).bit_length() + 7) // 8)
    return ''.join(v.to_bytes(w, 'big').hex() for v in out)

OID_CURVES = {}
def spki_point(spki_hex):
    """(curve OID, point) of an EC SubjectPublicKeyInfo with a named curve."""
    b = bytes.fromhex(spki_hex)
    t = der_tlv(b, 0)
    if not t or t[0] != 0x30: return 'BAD', 'BAD'
    alg = der_tlv(t[1], 0)
    if not alg or alg[0] != 0x30: return 'BAD', 'BAD'
    bit = der_tlv(t[1], alg[2])
    first = der_tlv(alg[1], 0)
    second = der_tlv(alg[1], first[2]) if first else None
    if not bit or bit[0] != 3 or not second or second[0] != 6 or not bit[1] or bit[1][0] != 0: return 'BAD', 'BAD'
    return second[1].hex(), bit[1][1:].hex()

def main(path):
    d = json.load(open(path))
    schema = d.get('schema', '')
    for g in d['testGroups']:
        for t in g['tests']:
            res = t['result']
            if schema.startswith('rsaes') or 'rsassa' in schema or schema.startswith('rsa'):
                k = g.get('privateKey') or g.get('publicKey') or {}
                n = k.get('modulus') or g.get('n')
                e = k.get('publicExponent') or g.get('e')
                parts = [k.get(f, '') for f in ('privateExponent', 'prime1', 'prime2', 'exponent1', 'exponent2', 'coefficient')]
                if 'ct' in t:
                    op = 'oaep' if 'Oaep' in g['type'] else 'pkcs1'
                    data = t['ct']
                else:
                    op = 'pss' if 'Pss' in g['type'] else 'sign'
                    data = t['sig']
                print('rsa', x(n), x(e), *map(x, parts), op, H.get(g.get('sha'), '-'), H.get(g.get('mgfSha'), '-'),
                      g.get('sLen', 0), x(t['msg']), x(data), x(t.get('label', '')), res)
            elif schema.startswith('dsa'):
                k = g['publicKey']
                width = (int(k['q'], 16).bit_length() + 7) // 8
                print('dsa', k['p'], k['q'], k['g'], k['y'], H[g['sha']], x(t['msg']), dsa_rs(t['sig'], width), res)
            elif schema.startswith('ecdsa'):
                k = g['publicKey']
                print('ecdsa', k['curve'], k['uncompressed'], H[g['sha']], x(t['msg']), x(t['sig']), res)
            elif schema.startswith('ecdh'):
                oid, point = spki_point(t['public'])
                print('ecdh', g['curve'], oid, x(point), t['private'], x(t['shared']), res)

for p in sys.argv[1:]:
    main(p)
