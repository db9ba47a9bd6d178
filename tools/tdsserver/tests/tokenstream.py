"""Decodes a server's response token stream (ours or a real server's capture) into
(name, fields) pairs, so that tests can compare token order and contents."""
import struct

from tdstypes import (IMAGE, NTEXT, TDS72, TEXT, Reader, TypeInfo, read_type_info,
                      read_value)

DONE_NAMES = {0xFD: 'DONE', 0xFE: 'DONEPROC', 0xFF: 'DONEINPROC'}
LONG_TEXT = (TEXT, NTEXT, IMAGE)


def _colmetadata(r, version):
    count = r.u16()
    cols = []
    if count == 0xFFFF:
        return cols
    for _ in range(count):
        usertype = r.u32() if version >= TDS72 else r.u16()
        flags = r.u16()
        ti = read_type_info(r, version)
        if ti.tds_type in LONG_TEXT:
            if version >= TDS72:
                ti.table = '.'.join(r.us_varchar() for _ in range(r.u8()))
            else:
                ti.table = r.us_varchar()
        ti.usertype, ti.flags, ti.name = usertype, flags, r.b_varchar()
        cols.append(ti)
    return cols


def _row_value(r, ti, version):
    if ti.tds_type in LONG_TEXT:
        if r.u8() == 0:
            return None
        r.take(16 + 8)
        ti2 = TypeInfo(ti.tds_type, ti.size)
        return read_value(r, ti2, version)
    return read_value(r, ti, version)


def decode(payload, version=0x74000004):
    """[(name, dict)] of every token of a response payload."""
    r = Reader(payload)
    cols = []
    out = []
    while r.remaining():
        t = r.u8()
        if t in DONE_NAMES:
            fmt = '<HHQ' if version >= TDS72 else '<HHI'
            status, curcmd, count = struct.unpack(fmt, r.take(struct.calcsize(fmt)))
            out.append((DONE_NAMES[t], {'status': status, 'curcmd': curcmd, 'count': count}))
        elif t == 0x81:
            cols = _colmetadata(r, version)
            out.append(('COLMETADATA', {'columns': cols}))
        elif t == 0xD1:
            out.append(('ROW', {'values': [_row_value(r, c, version) for c in cols]}))
        elif t == 0xD2:
            bitmap = r.take((len(cols) + 7) // 8)
            values = [None if bitmap[i // 8] >> (i % 8) & 1 else _row_value(r, c, version)
                      for i, c in enumerate(cols)]
            out.append(('NBCROW', {'values': values}))
        elif t == 0x79:
            out.append(('RETURNSTATUS', {'value': r.i32()}))
        elif t == 0xAC:
            if version < TDS72:
                r.u16()
            ordinal = r.u16() if version >= TDS72 else 0
            name, status = r.b_varchar(), r.u8()
            r.u32() if version >= TDS72 else r.u16()
            r.u16()
            ti = read_type_info(r, version)
            out.append(('RETURNVALUE', {'ordinal': ordinal, 'name': name, 'status': status,
                                        'type': ti, 'value': read_value(r, ti, version)}))
        else:
            body = Reader(r.take(r.u16()))
            out.append(_length_token(t, body, cols))
    return out


def _length_token(t, b, cols):
    if t in (0xAA, 0xAB):
        number, state, cls = struct.unpack('<iBB', b.take(6))
        return ('ERROR' if t == 0xAA else 'INFO',
                {'number': number, 'state': state, 'class': cls, 'text': b.us_varchar(),
                 'server': b.b_varchar(), 'procedure': b.b_varchar()})
    if t == 0xA9:
        return ('ORDER', {'columns': [b.u16() for _ in range(b.remaining() // 2)]})
    if t == 0xA4:
        tables = []
        while b.remaining():
            tables.append('.'.join(b.us_varchar() for _ in range(b.u8())))
        return ('TABNAME', {'tables': tables})
    if t == 0xA5:
        infos = []
        while b.remaining():
            colnum, table, status = b.u8(), b.u8(), b.u8()
            infos.append({'column': colnum, 'table': table, 'status': status,
                          'base_name': b.b_varchar() if status & 0x20 else None})
        return ('COLINFO', {'columns': infos})
    if t == 0xE3:
        return ('ENVCHANGE', {'type': b.u8(), 'data': b.take(b.remaining())})
    return ({0xAD: 'LOGINACK', 0xAE: 'FEATUREEXTACK'}.get(t, f'TOKEN_{t:02X}'),
            {'data': b.take(b.remaining())})
