"""Builders of the tokens of a TDS response stream (server to client)."""
import struct

from tdstypes import (TDS71, TDS72, TDS73, b_varchar, us_varchar, wire_type, DEFAULT_COLLATION)

# DONE status bits
DONE_FINAL, DONE_MORE, DONE_ERROR, DONE_INXACT, DONE_COUNT, DONE_ATTN, DONE_SRVERROR = (
    0x00, 0x01, 0x02, 0x04, 0x10, 0x20, 0x100)
# current-command values SQL Server puts into DONE tokens
CMD_SELECT, CMD_INSERT, CMD_DELETE, CMD_UPDATE, CMD_EXECUTE = 0xC1, 0xC3, 0xC4, 0xC5, 0xE0
CMD_BEGINXACT, CMD_COMMIT, CMD_ROLLBACK, CMD_DECLARE, CMD_SET, CMD_COND = (
    0xD4, 0xD5, 0xD2, 0xE6, 0xB9, 0xF1)

ENV_DATABASE, ENV_LANGUAGE, ENV_CHARSET, ENV_PACKETSIZE, ENV_COLLATION = 1, 2, 3, 4, 7
ENV_BEGIN_TRAN, ENV_COMMIT_TRAN, ENV_ROLLBACK_TRAN, ENV_DEFECT_TRAN = 8, 9, 10, 12
ENV_RESET_ACK = 18


def _len16(token, body):
    return bytes([token]) + struct.pack('<H', len(body)) + body


def envchange_text(kind, new, old):
    return _len16(0xE3, bytes([kind]) + b_varchar(new) + b_varchar(old))


def envchange_bytes(kind, new, old):
    return _len16(0xE3, bytes([kind, len(new)]) + new + bytes([len(old)]) + old)


def envchange_collation(collation):
    return envchange_bytes(ENV_COLLATION, collation, b'')


def message(token, number, state, cls, text, server, procedure='', line=1, version=TDS72):
    body = struct.pack('<iBB', number, state, cls) + us_varchar(text) + b_varchar(server) + \
        b_varchar(procedure) + (struct.pack('<i', line) if version >= TDS72 else
                                struct.pack('<H', line & 0xFFFF))
    return _len16(token, body)


def error(number, state, cls, text, server, procedure='', line=1, version=TDS72):
    return message(0xAA, number, state, cls, text, server, procedure, line, version)


def info(number, state, cls, text, server, procedure='', line=1, version=TDS72):
    return message(0xAB, number, state, cls, text, server, procedure, line, version)


def loginack(version, prog_name, prog_version):
    body = b'\x01' + struct.pack('>I', version) + b_varchar(prog_name) + bytes(prog_version)
    return _len16(0xAD, body)


def done(status=DONE_FINAL, curcmd=0, count=0, version=TDS72, token=0xFD):
    fmt = '<HHQ' if version >= TDS72 else '<HHI'
    return bytes([token]) + struct.pack(fmt, status, curcmd, count & (0xFFFFFFFFFFFFFFFF
                                                                      if version >= TDS72 else 0xFFFFFFFF))


def doneproc(status=DONE_FINAL, curcmd=CMD_EXECUTE, count=0, version=TDS72):
    return done(status, curcmd, count, version, 0xFE)


def doneinproc(status=DONE_FINAL, curcmd=0, count=0, version=TDS72):
    return done(status, curcmd, count, version, 0xFF)


def returnstatus(value):
    return b'\x79' + struct.pack('<i', value)


def column_flags(col):
    flags = 0x0001 if col.nullable else 0
    flags |= 0x0008 if col.table else 0     # updateable: unknown for table columns
    if col.identity:
        flags |= 0x0010
    if col.type.lower() in ('timestamp', 'rowversion'):
        flags &= ~0x0008
    if getattr(col, 'hidden', False):
        flags |= 0x2000
    return flags


class ResultEncoder:
    """COLMETADATA and rows of one result set, for one TDS version."""

    def __init__(self, columns, version, collation=DEFAULT_COLLATION):
        self.columns = columns
        self.version = version
        self.wire = [wire_type(c, version, collation) for c in columns]

    def colmetadata(self):
        out = [b'\x81', struct.pack('<H', len(self.columns))]
        for col, wt in zip(self.columns, self.wire):
            ut = struct.pack('<I' if self.version >= TDS72 else '<H', wt.usertype)
            out.append(ut + struct.pack('<H', column_flags(col)) + wt.type_info(self.version)
                       + b_varchar(col.name or ''))
        return b''.join(out)

    def row(self, values):
        if len(values) != len(self.wire):
            raise ValueError(f'row of {len(values)} values for {len(self.wire)} columns')
        # NBCROW (TDS 7.3 on) when the null bitmap is shorter than the NULL markers it replaces
        saved = sum(len(wt.value(None, self.version)) for v, wt in zip(values, self.wire)
                    if v is None)
        if self.version >= TDS73 and saved > (len(values) + 7) // 8:
            bitmap = bytearray((len(values) + 7) // 8)
            body = []
            for i, (v, wt) in enumerate(zip(values, self.wire)):
                if v is None:
                    bitmap[i // 8] |= 1 << (i % 8)
                else:
                    body.append(wt.value(v, self.version))
            return b'\xd2' + bytes(bitmap) + b''.join(body)
        return b'\xd1' + b''.join(wt.value(v, self.version) for v, wt in zip(values, self.wire))

    def rows(self, rows):
        return b''.join(self.row(r) for r in rows)



def returnvalue(ordinal, name, col, value, version, collation=DEFAULT_COLLATION, status=0x01,
                udf=False):
    """RETURNVALUE for an output parameter (status 1) or a UDF return (status 2)."""
    wt = wire_type(col, version, collation)
    body = (struct.pack('<H', ordinal) if version >= TDS72 else b'') + b_varchar(name) + \
        bytes([0x02 if udf else status]) + \
        struct.pack('<I' if version >= TDS72 else '<H', wt.usertype) + \
        struct.pack('<H', column_flags(col)) + wt.type_info(version, with_table=False) + \
        wt.value(value, version)
    if version >= TDS72:
        return b'\xac' + body
    return _len16(0xAC, body)


def order(column_numbers):
    return _len16(0xA9, b''.join(struct.pack('<H', n) for n in column_numbers))


def tabname(tables, version):
    parts = []
    for t in tables:
        names = t.split('.')
        if version >= TDS71:
            parts.append(bytes([len(names)]) + b''.join(us_varchar(n) for n in names))
        else:
            parts.append(us_varchar(t))
    return _len16(0xA4, b''.join(parts))


def colinfo(columns, tables):
    """COLINFO for browse mode: column number, table number, status (expression, key, diff name)."""
    body = []
    for i, c in enumerate(columns, 1):
        table_no = tables.index(c.table) + 1 if c.table in tables else 0
        status = 0x04 if not c.table else 0
        status |= 0x08 if c.key else 0
        base = c.base_name if c.table else None
        if base and base != c.name:
            status |= 0x20
        body.append(bytes([i, table_no, status]) + (b_varchar(base) if status & 0x20 else b''))
    return _len16(0xA5, b''.join(body))
