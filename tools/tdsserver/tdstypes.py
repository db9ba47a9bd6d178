"""SQL Server data types on the TDS wire: TYPE_INFO and values, both directions.

A column (declared SQL Server type) is turned into a `WireType` for the TDS version of the
connection; the wire type writes the TYPE_INFO of COLMETADATA / RETURNVALUE and each value of a
row. `read_type_info` and `read_value` do the reverse for RPC parameters and table-valued
parameters sent by a client.
"""
import datetime
import decimal
import struct
import uuid
from dataclasses import dataclass, field

# the engine's declared column and its time of day with a 7th fraction digit
from sqlengine_types import Column, DateTime, Time

# TDS version words as LOGIN7 and LOGINACK carry them.
TDS70, TDS71, TDS72, TDS73, TDS74 = 0x70000000, 0x71000001, 0x72090002, 0x730B0003, 0x74000004
VERSIONS = {'7.0': TDS70, '7.1': TDS71, '7.2': TDS72, '7.3': TDS73, '7.4': TDS74}

# Default collation: SQL_Latin1_General_CP1_CI_AS (LCID 0x0409, flags 0xD0, sort id 52).
DEFAULT_COLLATION = bytes.fromhex('0904d00034')
CODEPAGE = 'cp1252'

PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE

# TDS type bytes
NULLTYPE, INT1, BIT, INT2, INT4, DATETIM4, FLT4, MONEY, DATETIME, FLT8, MONEY4, INT8 = (
    0x1F, 0x30, 0x32, 0x34, 0x38, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A, 0x7F)
GUID, INTN, DECIMAL, NUMERIC, BITN, DECIMALN, NUMERICN, FLTN, MONEYN, DATETIMN = (
    0x24, 0x26, 0x37, 0x3F, 0x68, 0x6A, 0x6C, 0x6D, 0x6E, 0x6F)
DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN = 0x28, 0x29, 0x2A, 0x2B
CHAR, VARCHAR, BINARY, VARBINARY = 0x2F, 0x27, 0x2D, 0x25
BIGVARBINARY, BIGVARCHAR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR = 0xA5, 0xA7, 0xAD, 0xAF, 0xE7, 0xEF
XML, UDT, TEXT, IMAGE, NTEXT, SSVARIANT, TVP = 0xF1, 0xF0, 0x23, 0x22, 0x63, 0x62, 0xF3

FIXED_LEN = {INT1: 1, BIT: 1, INT2: 2, INT4: 4, DATETIM4: 4, FLT4: 4, MONEY: 8, DATETIME: 8,
             FLT8: 8, MONEY4: 4, INT8: 8, NULLTYPE: 0}
BYTELEN_TYPES = {GUID, INTN, BITN, FLTN, MONEYN, DATETIMN, CHAR, VARCHAR, BINARY, VARBINARY}
USHORTLEN_TYPES = {BIGVARBINARY, BIGVARCHAR, BIGBINARY, BIGCHAR, NVARCHAR, NCHAR}
LONGLEN_TYPES = {TEXT, IMAGE, NTEXT, SSVARIANT, XML, UDT}
COLLATED = {BIGVARCHAR, BIGCHAR, NVARCHAR, NCHAR, TEXT, NTEXT, CHAR, VARCHAR}

DAY0 = datetime.date(1, 1, 1)
WIDE = decimal.Context(prec=100)      # exact arithmetic for 38-digit values
DT1900 = datetime.datetime(1900, 1, 1)


class WireError(Exception):
    """Malformed data from a client."""


def decimal_size(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def time_size(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


# ---------------------------------------------------------------------------------------------
# Value encoders (the fixed-size bodies; the length prefixes are added by WireType)

def enc_int(size):
    fmt = {1: '<B', 2: '<h', 4: '<i', 8: '<q'}[size]
    return lambda v: struct.pack(fmt, int(v))


def enc_money(size):
    def enc(v):
        units = int(decimal.Decimal(str(v)).scaleb(4, WIDE).to_integral_value(
            decimal.ROUND_HALF_UP, WIDE))
        if size == 4:
            return struct.pack('<i', units)
        return struct.pack('<iI', units >> 32, units & 0xFFFFFFFF)
    return enc


def enc_decimal(precision, scale):
    size = decimal_size(precision)

    def enc(v):
        d = decimal.Decimal(str(v)) if not isinstance(v, decimal.Decimal) else v
        units = int(d.scaleb(scale, WIDE).to_integral_value(decimal.ROUND_HALF_UP, WIDE))
        if abs(units) >= 10 ** precision:
            raise ValueError('Arithmetic overflow error converting numeric to data type numeric.')
        return bytes([0 if units < 0 else 1]) + abs(units).to_bytes(size - 1, 'little')
    return enc


def time_ticks(t, scale):
    micro = ((t.hour * 60 + t.minute) * 60 + t.second) * 1000000 + t.microsecond
    ticks_7 = micro * 10 + getattr(t, 'nanos100', 0)
    return ticks_7 // 10 ** (7 - scale)


def enc_time(scale):
    return lambda t: time_ticks(t, scale).to_bytes(time_size(scale), 'little')


def enc_date(d):
    return (d.toordinal() - DAY0.toordinal()).to_bytes(3, 'little')


def enc_datetime2(scale):
    return lambda v: enc_time(scale)(v) + enc_date(v.date())


def enc_datetimeoffset(scale):
    """Time and date in UTC, then the offset in minutes."""
    def enc(v):
        off = v.utcoffset() or datetime.timedelta(0)
        utc = (v.replace(tzinfo=None) - off)
        ticks = time_ticks(utc, 7) + getattr(v, 'nanos100', 0)
        return (ticks // 10 ** (7 - scale)).to_bytes(time_size(scale), 'little') + \
            enc_date(utc.date()) + struct.pack('<h', int(off.total_seconds() // 60))
    return enc


def enc_datetime(v):
    if not isinstance(v, datetime.datetime):
        v = datetime.datetime.combine(v, datetime.time())
    delta = v - DT1900
    days = delta.days
    ms = (delta.seconds * 1000000 + delta.microseconds) * 300
    ticks = (ms + 500000) // 1000000
    if ticks >= 300 * 86400:
        days, ticks = days + 1, 0
    return struct.pack('<iI', days, ticks)


def enc_smalldatetime(v):
    delta = v - DT1900
    minutes = (delta.seconds + 30) // 60
    days = delta.days
    if minutes >= 1440:
        days, minutes = days + 1, 0
    return struct.pack('<HH', days, minutes)


def enc_guid(v):
    return (v if isinstance(v, uuid.UUID) else uuid.UUID(str(v))).bytes_le


def enc_float(size):
    return lambda v: struct.pack('<f' if size == 4 else '<d', float(v))


def enc_bit(v):
    return b'\x01' if v else b'\x00'


def enc_ansi(v):
    if isinstance(v, bytes):
        return v
    return str(v).encode(CODEPAGE, errors='replace')


def enc_unicode(v):
    return str(v).encode('utf-16-le')


def enc_bytes(v):
    return bytes(v)


def text_of(v, typename, scale):
    """The text SQL Server sends for a newer date/time value to a client below TDS 7.3."""
    def frac(t):
        if scale == 0:
            return ''
        ticks = t.microsecond * 10 + getattr(t, 'nanos100', 0)
        return '.' + f'{ticks:07d}'[:scale]
    if typename == 'date':
        return v.isoformat()
    if typename == 'time':
        return v.strftime('%H:%M:%S') + frac(v)
    text = f'{v.year:04d}-{v.month:02d}-{v.day:02d} {v.hour:02d}:{v.minute:02d}:{v.second:02d}' + frac(v)
    if typename == 'datetimeoffset':
        off = int((v.utcoffset() or datetime.timedelta(0)).total_seconds() // 60)
        sign = '-' if off < 0 else '+'
        text += f' {sign}{abs(off) // 60:02d}:{abs(off) % 60:02d}'
    return text


def us_varchar(s):
    b = s.encode('utf-16-le')
    return struct.pack('<H', len(s.encode('utf-16-le')) // 2) + b


def b_varchar(s):
    b = s.encode('utf-16-le')
    return bytes([len(b) // 2]) + b


def plp(data):
    if data is None:
        return struct.pack('<Q', PLP_NULL)
    out = struct.pack('<Q', len(data))
    if data:
        out += struct.pack('<I', len(data)) + data
    return out + b'\x00\x00\x00\x00'


# ---------------------------------------------------------------------------------------------
# Wire types

TEXTPTR = b'\x00' * 15 + b'\x01'
TEXT_TIMESTAMP = b'\x00' * 7 + b'\x01'


class WireType:
    """How one declared type travels at one TDS version.

    kind: 'fixed' (length byte + body), 'short' (USHORT length), 'plp', 'long' (text/ntext/image),
    'variant'.
    """

    def __init__(self, tds_type, info=b'', kind='fixed', encode=None, usertype=0, maxlen=0,
                 table=None, pad=None):
        self.tds_type = tds_type
        self.info = info
        self.kind = kind
        self.encode = encode
        self.usertype = usertype
        self.maxlen = maxlen
        self.table = table
        self.pad = pad

    def type_info(self, version, with_table=True):
        out = bytes([self.tds_type]) + self.info
        if self.kind == 'long' and with_table:
            name = self.table or ''
            if version >= TDS72:
                parts = [p for p in name.split('.') if p] if name else []
                out += bytes([len(parts)]) + b''.join(us_varchar(p) for p in parts)
            else:
                out += us_varchar(name)
        return out

    def value(self, v, version):
        if v is None:
            if self.kind == 'short':
                return b'\xff\xff'
            if self.kind == 'plp':
                return struct.pack('<Q', PLP_NULL)
            if self.kind in ('long',):
                return b'\x00'
            if self.kind == 'variant':
                return b'\x00\x00\x00\x00'
            return b'\x00'
        data = self.encode(v)
        if self.pad is not None and len(data) < self.maxlen:
            data = data + self.pad * ((self.maxlen - len(data)) // len(self.pad))
        if self.kind == 'fixed':
            return bytes([len(data)]) + data
        if self.kind == 'short':
            return struct.pack('<H', len(data)) + data
        if self.kind == 'plp':
            return plp(data)
        if self.kind == 'long':
            return bytes([16]) + TEXTPTR + TEXT_TIMESTAMP + struct.pack('<i', len(data)) + data
        return struct.pack('<I', len(data)) + data      # variant: data already has its header


def _collation(version, collation):
    return collation if version >= TDS71 else b''


def wire_type(col, version, collation=DEFAULT_COLLATION):
    """The WireType for a declared column type at the given TDS version."""
    t = col.type.lower()
    n = col.length
    coll = _collation(version, collation)
    if t == 'bit':
        return WireType(BITN, b'\x01', encode=enc_bit)
    if t in ('tinyint', 'smallint', 'int', 'bigint'):
        size = {'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8}[t]
        if size == 8 and version < TDS71:
            return wire_type(Column(type='decimal', precision=19, scale=0), version, collation)
        return WireType(INTN, bytes([size]), encode=enc_int(size))
    if t in ('real', 'float'):
        size = 4 if t == 'real' or (0 < col.precision <= 24) else 8
        return WireType(FLTN, bytes([size]), encode=enc_float(size))
    if t in ('decimal', 'numeric'):
        p = col.precision or 18
        s = col.scale
        # SQL Server describes decimal and numeric columns alike, as NUMERICN
        return WireType(NUMERICN,
                        bytes([decimal_size(p), p, s]), encode=enc_decimal(p, s))
    if t in ('money', 'smallmoney'):
        size = 8 if t == 'money' else 4
        return WireType(MONEYN, bytes([size]), encode=enc_money(size))
    if t in ('datetime', 'smalldatetime'):
        size = 8 if t == 'datetime' else 4
        return WireType(DATETIMN, bytes([size]),
                        encode=enc_datetime if size == 8 else enc_smalldatetime)
    if t == 'uniqueidentifier':
        return WireType(GUID, b'\x10', encode=enc_guid)
    if t in ('date', 'time', 'datetime2', 'datetimeoffset'):
        scale = 7 if col.scale is None else col.scale
        if version < TDS73:
            width = {'date': 10, 'time': 8, 'datetime2': 19, 'datetimeoffset': 26}[t]
            if t != 'date' and scale:
                width += scale + 1
            wt = wire_type(Column(type='nvarchar', length=width), version, collation)
            inner = wt.encode
            wt.encode = lambda v: inner(text_of(v, t, scale))
            return wt
        if t == 'date':
            return WireType(DATEN, b'', encode=enc_date)
        enc = {'time': enc_time, 'datetime2': enc_datetime2,
               'datetimeoffset': enc_datetimeoffset}[t](scale)
        return WireType({'time': TIMEN, 'datetime2': DATETIME2N,
                         'datetimeoffset': DATETIMEOFFSETN}[t], bytes([scale]), encode=enc)
    if t in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary'):
        national = t.startswith('n')
        binary = 'binary' in t
        fixed = t in ('char', 'nchar', 'binary')
        encode = enc_bytes if binary else enc_unicode if national else enc_ansi
        if n < 0 or n > (4000 if national else 8000):          # (max)
            if version >= TDS72:
                tds = BIGVARBINARY if binary else NVARCHAR if national else BIGVARCHAR
                return WireType(tds, b'\xff\xff' + (b'' if binary else coll), kind='plp',
                                encode=encode)
            return wire_type(Column(type='image' if binary else 'ntext' if national else 'text'),
                             version, collation)
        n = max(n, 1)
        maxlen = n * 2 if national else n
        tds = {'char': BIGCHAR, 'varchar': BIGVARCHAR, 'nchar': NCHAR, 'nvarchar': NVARCHAR,
               'binary': BIGBINARY, 'varbinary': BIGVARBINARY}[t]
        pad = None
        if fixed:
            pad = b'\x00' if binary else ' '.encode('utf-16-le') if national else b' '
        return WireType(tds, struct.pack('<H', maxlen) + (b'' if binary else coll), kind='short',
                        encode=encode, maxlen=maxlen, pad=pad)
    if t in ('timestamp', 'rowversion'):
        return WireType(BIGBINARY, b'\x08\x00', kind='short', encode=enc_bytes, usertype=80)
    if t in ('text', 'ntext', 'image'):
        tds = {'text': TEXT, 'ntext': NTEXT, 'image': IMAGE}[t]
        encode = {'text': enc_ansi, 'ntext': enc_unicode, 'image': enc_bytes}[t]
        info = struct.pack('<i', 0x7FFFFFFF) + (coll if t != 'image' else b'')
        table = col.table
        if table and '.' not in table:
            table = 'dbo.' + table
        return WireType(tds, info, kind='long', encode=encode, table=table)
    if t == 'xml':
        if version < TDS72:
            return wire_type(Column(type='ntext', table=col.table), version, collation)
        return WireType(XML, b'\x00', kind='plp', encode=enc_unicode)
    if t == 'sql_variant':
        if version < TDS71:
            wt = wire_type(Column(type='nvarchar', length=4000), version, collation)
            inner = wt.encode
            wt.encode = lambda v: inner(str(v[1] if isinstance(v, tuple) else v))
            return wt
        return WireType(SSVARIANT, struct.pack('<i', 8009), kind='variant',
                        encode=lambda v: variant_body(v, version, collation))
    raise ValueError(f"Column, parameter, or variable: cannot find data type {col.type}.")


def variant_body(v, version, collation):
    """sql_variant value: base type, property bytes, value."""
    if isinstance(v, tuple):
        base, value = v
    else:
        base, value = infer_column(v), v
    if value is None:
        return b''
    wt = wire_type(base, version, collation)
    raw = wt.encode(value)
    if wt.tds_type in (INTN, FLTN, MONEYN, DATETIMN):
        tds = {INTN: {1: INT1, 2: INT2, 4: INT4, 8: INT8}, FLTN: {4: FLT4, 8: FLT8},
               MONEYN: {4: MONEY4, 8: MONEY}, DATETIMN: {4: DATETIM4, 8: DATETIME}}[
                   wt.tds_type][wt.info[0]]
        return bytes([tds, 0]) + raw
    if wt.tds_type == BITN:
        return bytes([BIT, 0]) + raw
    if wt.tds_type in (GUID, DATEN):
        return bytes([wt.tds_type, 0]) + raw
    if wt.tds_type in (DECIMALN, NUMERICN):
        sign, digits = raw[:1], raw[1:].ljust(16, b'\x00')
        return bytes([wt.tds_type, 2]) + wt.info[1:3] + sign + digits
    if wt.tds_type in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        return bytes([wt.tds_type, 1]) + wt.info[:1] + raw
    if wt.tds_type in (BIGVARCHAR, BIGCHAR, NVARCHAR, NCHAR):
        return bytes([wt.tds_type, 7]) + collation + wt.info[:2] + raw
    if wt.tds_type in (BIGVARBINARY, BIGBINARY):
        return bytes([wt.tds_type, 2]) + wt.info[:2] + raw
    raise ValueError('Operand type clash: sql_variant cannot hold this type')


def infer_column(v):
    """A declared type for a bare Python value (sql_variant contents, literal results)."""
    if isinstance(v, bool):
        return Column(type='bit')
    if isinstance(v, int):
        return Column(type='int' if -2**31 <= v < 2**31 else 'bigint')
    if isinstance(v, float):
        return Column(type='float')
    if isinstance(v, decimal.Decimal):
        sign, digits, exp = v.as_tuple()
        scale = max(0, -exp)
        return Column(type='numeric', precision=max(len(digits), scale, 1), scale=scale)
    if isinstance(v, datetime.datetime):
        return Column(type='datetimeoffset' if v.tzinfo else 'datetime2', scale=7)
    if isinstance(v, datetime.date):
        return Column(type='date')
    if isinstance(v, datetime.time):
        return Column(type='time', scale=7)
    if isinstance(v, uuid.UUID):
        return Column(type='uniqueidentifier')
    if isinstance(v, (bytes, bytearray)):
        return Column(type='varbinary', length=max(len(v), 1) if len(v) <= 8000 else -1)
    s = str(v)
    return Column(type='nvarchar', length=max(len(s), 1) if len(s) <= 4000 else -1)


# ---------------------------------------------------------------------------------------------
# Reading what a client sends (RPC parameters, TVP rows)

class Reader:
    """Bounds-checked little-endian reader over one message."""

    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def remaining(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise WireError(f'message too short: need {n} bytes at {self.pos}, '
                            f'have {len(self.data) - self.pos}')
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack('<H', self.take(2))[0]

    def u32(self):
        return struct.unpack('<I', self.take(4))[0]

    def i32(self):
        return struct.unpack('<i', self.take(4))[0]

    def u64(self):
        return struct.unpack('<Q', self.take(8))[0]

    def b_varchar(self):
        return self.take(self.u8() * 2).decode('utf-16-le', errors='replace')

    def us_varchar(self):
        return self.take(self.u16() * 2).decode('utf-16-le', errors='replace')

    def plp(self):
        total = self.u64()
        if total == PLP_NULL:
            return None
        chunks = []
        while True:
            n = self.u32()
            if n == 0:
                break
            chunks.append(self.take(n))
        data = b''.join(chunks)
        if total != PLP_UNKNOWN and total != len(data):
            raise WireError(f'PLP value announced {total} bytes and carried {len(data)}')
        return data


@dataclass
class TypeInfo:
    tds_type: int
    size: int = 0           # declared max length (bytes) or fixed size; 0xFFFF for PLP
    precision: int = 0
    scale: int = 0
    collation: bytes = b''
    columns: list = field(default_factory=list)   # TVP
    tvp_name: str = ''


def read_type_info(r, version):
    t = r.u8()
    ti = TypeInfo(t)
    if t in FIXED_LEN:
        ti.size = FIXED_LEN[t]
    elif t in (DATEN,):
        ti.size = 3
    elif t in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        ti.scale = r.u8()
        if ti.scale > 7:
            raise WireError(f'scale {ti.scale} out of range')
    elif t in (DECIMALN, NUMERICN, DECIMAL, NUMERIC):
        ti.size, ti.precision, ti.scale = r.u8(), r.u8(), r.u8()
        if not 1 <= ti.precision <= 38 or ti.scale > ti.precision or ti.size > 17:
            raise WireError(f'bad decimal type info {ti.size},{ti.precision},{ti.scale}')
    elif t in BYTELEN_TYPES:
        ti.size = r.u8()
        if t in (CHAR, VARCHAR) and version >= TDS71:
            ti.collation = r.take(5)
    elif t in USHORTLEN_TYPES:
        ti.size = r.u16()
        if t in COLLATED and version >= TDS71:
            ti.collation = r.take(5)
    elif t in (TEXT, NTEXT, IMAGE):
        ti.size = r.u32()
        if t != IMAGE and version >= TDS71:
            ti.collation = r.take(5)
    elif t == SSVARIANT:
        ti.size = r.u32()
    elif t == XML:
        if r.u8():
            r.b_varchar(), r.b_varchar(), r.us_varchar()
        ti.size = 0xFFFF
    elif t == TVP:
        r.b_varchar()                       # database
        r.b_varchar()                       # schema
        ti.tvp_name = r.b_varchar()
        count = r.u16()
        if count != 0xFFFF:
            for _ in range(count):
                r.u32()                     # user type
                flags = r.u16()
                col = read_type_info(r, version)
                col.default = bool(flags & 0x200)
                r.b_varchar()               # column name: always empty in a TVP
                ti.columns.append(col)
        while True:                         # optional metadata: ORDER (0x10), COLUMN ORDERING (0x11)
            tok = r.u8()
            if tok == 0:
                break
            if tok not in (0x10, 0x11):
                raise WireError(f'unknown TVP metadata token {tok:#x}')
            r.take(r.u16() * (2 if tok == 0x11 else 3))
    else:
        raise WireError(f'unknown TDS type {t:#04x}')
    return ti


def read_value(r, ti, version):
    """One value in the form of `ti`, as the Python value the engine expects."""
    t = ti.tds_type
    if t == NULLTYPE:
        return None
    if t in FIXED_LEN:
        return decode_body(t, ti, r.take(ti.size))
    if t in (DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN) or t in BYTELEN_TYPES or \
            t in (DECIMALN, NUMERICN, DECIMAL, NUMERIC):
        n = r.u8()
        if n == 0 and t not in (CHAR, VARCHAR, BINARY, VARBINARY):
            return None
        return decode_body(t, ti, r.take(n))
    if t in USHORTLEN_TYPES or t == XML:
        if ti.size == 0xFFFF or t == XML:
            data = r.plp()
            return None if data is None else decode_body(t, ti, data)
        n = r.u16()
        if n == 0xFFFF:
            return None
        if n > ti.size:
            raise WireError(f'value of {n} bytes exceeds its declared {ti.size}')
        return decode_body(t, ti, r.take(n))
    if t in (TEXT, NTEXT, IMAGE):
        n = r.i32()
        if n == -1:
            return None
        return decode_body(t, ti, r.take(n))
    if t == SSVARIANT:
        n = r.u32()
        if n == 0:
            return None
        sub = Reader(r.take(n))
        base = sub.u8()
        props = sub.take(sub.u8())
        bt = TypeInfo(base)
        if base in (DECIMALN, NUMERICN):
            if len(props) < 2:
                raise WireError('sql_variant decimal without precision')
            bt.precision, bt.scale = props[0], props[1]
        elif base in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
            bt.scale = props[0] if props else 7
        return decode_body(base, bt, sub.take(sub.remaining()))
    if t == TVP:
        rows = []
        while True:
            tok = r.u8()
            if tok == 0:
                return rows
            if tok != 0x01:
                raise WireError(f'unknown TVP row token {tok:#x}')
            rows.append(tuple(None if getattr(c, 'default', False) else read_value(r, c, version)
                              for c in ti.columns))
    raise WireError(f'unknown TDS type {t:#04x}')


def decode_body(t, ti, b):
    if t in (INT1, INT2, INT4, INT8, INTN):
        if len(b) not in (1, 2, 4, 8):
            raise WireError(f'integer of {len(b)} bytes')
        return int.from_bytes(b, 'little', signed=len(b) > 1)
    if t in (BIT, BITN):
        return bool(b[0]) if b else None
    if t in (FLT4, FLT8, FLTN):
        if len(b) not in (4, 8):
            raise WireError(f'float of {len(b)} bytes')
        return struct.unpack('<f' if len(b) == 4 else '<d', b)[0]
    if t in (MONEY, MONEY4, MONEYN):
        if len(b) == 4:
            units = struct.unpack('<i', b)[0]
        elif len(b) == 8:
            hi, lo = struct.unpack('<iI', b)
            units = (hi << 32) | lo
        else:
            raise WireError(f'money of {len(b)} bytes')
        return decimal.Decimal(units).scaleb(-4, WIDE)
    if t in (DECIMALN, NUMERICN, DECIMAL, NUMERIC):
        if len(b) < 2 or len(b) > 17:
            raise WireError(f'numeric value of {len(b)} bytes')
        units = int.from_bytes(b[1:], 'little')
        return (decimal.Decimal(units) if b[0] else -decimal.Decimal(units)).scaleb(-ti.scale, WIDE)
    if t in (DATETIME, DATETIM4, DATETIMN):
        if len(b) == 8:
            days, ticks = struct.unpack('<iI', b)
            return DT1900 + datetime.timedelta(days=days, microseconds=round(ticks * 10000 / 3) * 1)
        if len(b) == 4:
            days, mins = struct.unpack('<HH', b)
            return DT1900 + datetime.timedelta(days=days, minutes=mins)
        raise WireError(f'datetime of {len(b)} bytes')
    if t == GUID:
        if len(b) != 16:
            raise WireError(f'uniqueidentifier of {len(b)} bytes')
        return uuid.UUID(bytes_le=b)
    if t == DATEN:
        return dec_date(b)
    if t == TIMEN:
        return dec_time(b, ti.scale)
    if t == DATETIME2N:
        tl = time_size(ti.scale)
        return dec_datetime(dec_date(b[tl:]), dec_time(b[:tl], ti.scale))
    if t == DATETIMEOFFSETN:
        tl = time_size(ti.scale)
        if len(b) != tl + 5:
            raise WireError(f'datetimeoffset of {len(b)} bytes')
        minutes = struct.unpack('<h', b[tl + 3:])[0]
        if abs(minutes) > 14 * 60:
            raise WireError(f'time zone offset of {minutes} minutes')
        off = datetime.timedelta(minutes=minutes)
        t = dec_time(b[:tl], ti.scale)
        local = dec_datetime(dec_date(b[tl:tl + 3]), t) + off
        return dec_datetime(local.date(), local.time(), getattr(t, 'nanos100', 0),
                            datetime.timezone(off))
    if t in (NVARCHAR, NCHAR, NTEXT, XML):
        if len(b) % 2:
            raise WireError('odd length of UTF-16 text')
        return b.decode('utf-16-le', errors='replace')
    if t in (BIGVARCHAR, BIGCHAR, TEXT, CHAR, VARCHAR):
        return b.decode(CODEPAGE, errors='replace')
    if t in (BIGVARBINARY, BIGBINARY, IMAGE, BINARY, VARBINARY):
        return bytes(b)
    raise WireError(f'unknown TDS type {t:#04x}')


def dec_time(b, scale):
    if len(b) != time_size(scale):
        raise WireError(f'time of {len(b)} bytes for scale {scale}')
    ticks = int.from_bytes(b, 'little') * 10 ** (7 - scale)
    if ticks >= 864000000000:
        raise WireError('time of day out of range')
    micro, n100 = divmod(ticks, 10)
    s, us = divmod(micro, 1000000)
    t = datetime.time(s // 3600, s // 60 % 60, s % 60, us)
    if n100:
        t7 = Time(t.hour, t.minute, t.second, t.microsecond)
        t7.nanos100 = n100
        return t7
    return t


def dec_datetime(d, t, nanos100=None, tzinfo=None):
    """date + time of day, keeping the 7th fraction digit of t (or nanos100)."""
    n100 = getattr(t, 'nanos100', 0) if nanos100 is None else nanos100
    v = datetime.datetime.combine(d, t, tzinfo)
    if not n100:
        return v
    v7 = DateTime(v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond, tzinfo)
    v7.nanos100 = n100
    return v7


def dec_date(b):
    if len(b) != 3:
        raise WireError(f'date of {len(b)} bytes')
    days = int.from_bytes(b, 'little')
    if days > 3652058:
        raise WireError('date out of range')
    return datetime.date.fromordinal(DAY0.toordinal() + days)


def column_of(ti, name=''):
    """A declared column for a type a client described (RPC parameter, TVP column)."""
    t = ti.tds_type
    if t in (INTN, INT1, INT2, INT4, INT8):
        size = ti.size if t == INTN else FIXED_LEN[t]
        return Column(name, {1: 'tinyint', 2: 'smallint', 4: 'int', 8: 'bigint'}.get(size, 'int'))
    simple = {BIT: 'bit', BITN: 'bit', GUID: 'uniqueidentifier', DATEN: 'date', XML: 'xml',
              TEXT: 'text', NTEXT: 'ntext', IMAGE: 'image', SSVARIANT: 'sql_variant',
              NULLTYPE: 'nvarchar', TVP: 'table'}
    if t == TVP:
        # a table-valued parameter: its table type's name and (unnamed) columns
        return Column(name, 'table', table=ti.tvp_name or None,
                      columns=[column_of(c) for c in ti.columns])
    if t in simple:
        return Column(name, simple[t], length=1 if t == NULLTYPE else 0)
    if t in (FLT4, FLT8, FLTN):
        return Column(name, 'real' if ti.size == 4 else 'float')
    if t in (MONEY, MONEY4, MONEYN):
        return Column(name, 'smallmoney' if ti.size == 4 else 'money')
    if t in (DATETIME, DATETIM4, DATETIMN):
        return Column(name, 'smalldatetime' if ti.size == 4 else 'datetime')
    if t in (DECIMALN, NUMERICN, DECIMAL, NUMERIC):
        return Column(name, 'decimal' if t in (DECIMALN, DECIMAL) else 'numeric',
                      precision=ti.precision, scale=ti.scale)
    if t in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        return Column(name, {TIMEN: 'time', DATETIME2N: 'datetime2',
                             DATETIMEOFFSETN: 'datetimeoffset'}[t], scale=ti.scale)
    names = {BIGVARCHAR: 'varchar', VARCHAR: 'varchar', BIGCHAR: 'char', CHAR: 'char',
             NVARCHAR: 'nvarchar', NCHAR: 'nchar', BIGVARBINARY: 'varbinary',
             VARBINARY: 'varbinary', BIGBINARY: 'binary', BINARY: 'binary'}
    if t in names:
        length = -1 if ti.size == 0xFFFF else ti.size // (2 if t in (NVARCHAR, NCHAR) else 1)
        return Column(name, names[t], length=length)
    raise WireError(f'unknown TDS type {t:#04x}')
