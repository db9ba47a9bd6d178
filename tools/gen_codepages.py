#!/usr/bin/env python3
"""Generates platform/base/KXCodePageTables.cpp, the code page tables of KXEncoding.

Run from the repository root: python3 tools/gen_codepages.py
The build does not run this script; the generated file is committed.

Single-byte pages: 128 UTF-16 code units for the bytes 0x80..0xFF (0x00..0x7F are ASCII on
every page here; the script checks it). A byte the page leaves undefined maps to its own
C1 control (0x80..0x9F -> U+0080..U+009F, as the Windows converters do) or, for 0xA0..0xFF,
to the private-use code point U+F700 + byte, so every byte round-trips and no two bytes
share a code point (checked below).

Double-byte pages: runs over byte codes (a single byte is its value, a pair is lead << 8 |
trail). A linear run maps consecutive codes to consecutive code points; a table run takes its
code points from the page's value array. The encoder inverts the runs, the lowest code
winning where several codes decode to one character; the override list holds the characters
for which Microsoft's table picks another code and those it encodes one-way.
"""
import os
import sys

SINGLE_BYTE = [437, 850, 874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258]
DOUBLE_BYTE = [932, 936, 949, 950]
# Byte forms the Windows converters have that python's tables lack: code page -> {code: char}.
# Code page 936 maps 0x80 to the euro sign (python's gbk leaves 0x80 undefined).
WINDOWS_EXTRAS = {936: {0x80: 0x20AC}}
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'platform', 'base',
                   'KXCodePageTables.cpp')


def decode1(data, cp):
    try:
        s = data.decode('cp%d' % cp)
    except UnicodeDecodeError:
        return None
    if len(s) != 1 or ord(s) >= 0xFFFF or s == '\ufffd':
        sys.exit('cp%d: %s decodes to %r' % (cp, data.hex(), s))
    return ord(s)


def single_byte_table(cp):
    table = []
    for b in range(256):
        u = decode1(bytes([b]), cp)
        if b < 0x80 and u != b:
            sys.exit('cp%d: byte %02X is not ASCII' % (cp, b))
        if u is None:
            u = b if b < 0xA0 else 0xF700 + b
        table.append(u)
    if len(set(table)) != 256:
        sys.exit('cp%d: two bytes share a code point' % cp)
    return table[0x80:]


def double_byte_map(cp):
    m = {}
    for b in range(0x80, 256):
        u = decode1(bytes([b]), cp)
        if u is not None:
            m[b] = u
    for lead in range(0x80, 256):
        if lead in m:
            continue
        for trail in range(256):
            try:
                s = bytes([lead, trail]).decode('cp%d' % cp)
            except UnicodeDecodeError:
                continue
            if len(s) == 1:  # a pair that decodes to two characters is not a pair
                m[(lead << 8) | trail] = decode1(bytes([lead, trail]), cp)
    m.update(WINDOWS_EXTRAS.get(cp, {}))
    return m


def code_bytes(code):
    return bytes([code]) if code < 0x100 else bytes([code >> 8, code & 0xFF])


def runs_of(m):
    codes = sorted(m)
    # Stretches of 3 or more codes with consecutive code points become linear runs.
    linear = []
    i = 0
    while i < len(codes):
        j = i
        while j + 1 < len(codes) and codes[j + 1] == codes[j] + 1 and m[codes[j + 1]] == m[codes[j]] + 1:
            j += 1
        linear.append((i, j - i + 1))
        i = j + 1
    runs, values, pending = [], [], []

    def flush():
        if pending:
            runs.append((pending[0], len(pending), len(values), False))
            values.extend(m[c] for c in pending)
            pending.clear()
    for i, n in linear:
        if n >= 3:
            flush()
            runs.append((codes[i], n, m[codes[i]], True))
            continue
        for c in codes[i:i + n]:
            if pending and c != pending[-1] + 1:
                flush()
            pending.append(c)
    flush()
    return runs, values


def overrides_of(cp, m):
    inverse = {}
    for code in sorted(m):
        inverse.setdefault(m[code], code)
    extras = WINDOWS_EXTRAS.get(cp, {})
    out = []
    for u in range(0x80, 0x10000):
        if 0xD800 <= u < 0xE000:
            continue
        try:
            enc = chr(u).encode('cp%d' % cp)
        except UnicodeEncodeError:
            enc = None
        if enc is None and u in extras.values():
            continue
        want = None if enc is None else int.from_bytes(enc, 'big')
        if want is not None and want < 0x80:
            sys.exit('cp%d: U+%04X encodes to ASCII' % (cp, u))
        if want is not None and want not in m:
            sys.exit('cp%d: U+%04X encodes to undecodable %s' % (cp, u, enc.hex()))
        if inverse.get(u) != want:
            if want is None:
                sys.exit('cp%d: U+%04X decodes but does not encode' % (cp, u))
            out.append((u, want))
    return out


def rows(items, per_line):
    for i in range(0, len(items), per_line):
        yield '    ' + ' '.join(items[i:i + per_line])


def main():
    lines = ['// Code page tables of KXEncoding. Generated by tools/gen_codepages.py; do not edit.',
             '#include "base/KXCodePageTables.h"', '', 'namespace kxcp {', '']
    for cp in SINGLE_BYTE:
        t = single_byte_table(cp)
        lines.append('static const char16_t kHigh%d[128] = {' % cp)
        lines.extend(rows(['0x%04X,' % u for u in t], 12))
        lines.append('};')
    lines.append('')
    lines.append('const SingleBytePage kSingleBytePages[] = {')
    lines.extend('    {%d, kHigh%d},' % (cp, cp) for cp in SINGLE_BYTE)
    lines.append('};')
    lines.append('const size_t kSingleBytePageCount = %d;' % len(SINGLE_BYTE))
    lines.append('')
    for cp in DOUBLE_BYTE:
        m = double_byte_map(cp)
        runs, values = runs_of(m)
        ovr = overrides_of(cp, m)
        lines.append('static const DbcsRun kRuns%d[] = {' % cp)
        lines.extend(rows(['{0x%04X, %d, %d, %s},' % (f, n, s, 'true' if lin else 'false')
                           for f, n, s, lin in runs], 4))
        lines.append('};')
        lines.append('static const char16_t kValues%d[] = {' % cp)
        lines.extend(rows(['0x%04X,' % u for u in values], 12))
        lines.append('};')
        lines.append('static const DbcsOverride kOverrides%d[] = {' % cp)
        lines.extend(rows(['{0x%04X, 0x%04X},' % o for o in ovr], 6))
        if not ovr:
            lines.append('    {0, 0},  // none')
        lines.append('};')
        lines.append('')
    lines.append('const DoubleBytePage kDoubleBytePages[] = {')
    for cp in DOUBLE_BYTE:
        n_ovr = len(overrides_of(cp, double_byte_map(cp)))
        lines.append('    {%d, kRuns%d, sizeof(kRuns%d) / sizeof(DbcsRun), kValues%d, kOverrides%d, %d},'
                     % (cp, cp, cp, cp, cp, n_ovr))
    lines.append('};')
    lines.append('const size_t kDoubleBytePageCount = %d;' % len(DOUBLE_BYTE))
    lines.append('')
    lines.append('}  // namespace kxcp')
    with open(OUT, 'w', encoding='ascii') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
