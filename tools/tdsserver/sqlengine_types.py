"""SQL Server data types for the SQL engine: declared types, SQLite storage, conversions.

Every value lives in SQLite in a storage form chosen by its declared type (integers as INTEGER,
float as REAL, decimal/money as canonical text, dates as fixed-width ISO text with 7 fraction
digits, binary as BLOB, uniqueidentifier as upper-case text). `decode` turns storage into the
Python value the protocol side sends, `encode` the reverse, `convert` applies SQL Server's
conversion rules (rounding, padding, range checks and its error messages).
"""
import datetime
import decimal
import re
import struct
import uuid
from dataclasses import dataclass, field

D = decimal.Decimal
DCTX = decimal.Context(prec=90, rounding=decimal.ROUND_HALF_UP)
# decimal(38) holds 38 digits: plain Decimal arithmetic anywhere in the server (in any
# thread, which copies the default context) must not round at the module's 28.
decimal.DefaultContext.prec = DCTX.prec
decimal.getcontext().prec = DCTX.prec


@dataclass
class Column:
    """One result or table column (or variable / parameter) with its declared SQL Server type."""
    name: str = ''
    type: str = 'int'
    length: int = 0
    precision: int = 0
    scale: int = 0
    nullable: bool = True
    identity: bool = False
    table: str | None = None
    base_name: str | None = None
    key: bool = False
    columns: list = field(default_factory=list)
    hidden: bool = False


@dataclass
class Message:
    number: int
    state: int
    cls: int
    text: str
    line: int = 1
    procedure: str = ''


class EngineError(Exception):
    def __init__(self, message, batch_abort=False):
        super().__init__(message.text)
        self.message = message
        self.batch_abort = batch_abort


def err(number, cls, state, text, batch_abort=False):
    return EngineError(Message(number, state, cls, text), batch_abort)


class Time(datetime.time):
    """time with a 7th fraction digit (`nanos100`, 0-9 hundreds of nanoseconds)."""
    nanos100 = 0


class DateTime(datetime.datetime):
    """datetime with a 7th fraction digit (`nanos100`)."""
    nanos100 = 0


INT_RANGE = {'bit': (0, 1), 'tinyint': (0, 255), 'smallint': (-2 ** 15, 2 ** 15 - 1),
             'int': (-2 ** 31, 2 ** 31 - 1), 'bigint': (-2 ** 63, 2 ** 63 - 1)}
INTS = ('tinyint', 'smallint', 'int', 'bigint')
MONEY_RANGE = {'money': (D('-922337203685477.5808'), D('922337203685477.5807')),
               'smallmoney': (D('-214748.3648'), D('214748.3647'))}


def money_ok(t, q):
    lo, hi = MONEY_RANGE[t]
    return lo <= q <= hi
STRINGS = ('char', 'varchar', 'nchar', 'nvarchar', 'text', 'ntext', 'xml')
BINARIES = ('binary', 'varbinary', 'image', 'timestamp', 'rowversion')
DATES = ('date', 'time', 'datetime', 'smalldatetime', 'datetime2', 'datetimeoffset')
EXACT = ('decimal', 'numeric', 'money', 'smallmoney')
# Highest first.
PRECEDENCE = ['sql_variant', 'xml', 'datetimeoffset', 'datetime2', 'datetime', 'smalldatetime',
              'date', 'time', 'float', 'real', 'decimal', 'numeric', 'money', 'smallmoney',
              'bigint', 'int', 'smallint', 'tinyint', 'bit', 'ntext', 'text', 'image', 'timestamp',
              'rowversion', 'uniqueidentifier', 'nvarchar', 'nchar', 'varchar', 'char',
              'varbinary', 'binary']
KNOWN = set(PRECEDENCE)
ALIASES = {'integer': 'int', 'dec': 'decimal', 'double precision': 'float', 'sysname': 'nvarchar',
           'character': 'char', 'national': 'nchar'}


def is_string(c):
    return c.type in STRINGS


def is_unicode(c):
    return c.type in ('nchar', 'nvarchar', 'ntext', 'xml')


def is_numeric(c):
    return c.type in INTS or c.type in EXACT or c.type in ('bit', 'real', 'float')


def make_type(name, args=(), for_cast=False):
    """The Column for a type name with its (length | precision, scale) arguments."""
    t = ALIASES.get(name.lower(), name.lower())
    if t == 'rowversion':
        t = 'timestamp'
    if t not in KNOWN:
        raise err(2715, 16, 6, f"Column, parameter, or variable #1: Cannot find data type {name}.")
    c = Column(type=t)
    if t in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary'):
        if args:
            c.length = -1 if args[0] == 'max' else int(args[0])
        else:
            c.length = 30 if for_cast else 1
        if name.lower() == 'sysname':
            c.length = 128
        limit = 4000 if t.startswith('n') else 8000
        if c.length == 0 or c.length > limit:
            raise err(131, 15, 2, f"The size ({c.length}) given to the type '{t}' exceeds the "
                      f"maximum allowed for any data type ({limit}).")
    elif t in ('decimal', 'numeric'):
        c.precision = int(args[0]) if args else 18
        c.scale = int(args[1]) if len(args) > 1 else 0
        if not 1 <= c.precision <= 38 or c.scale > c.precision:
            raise err(2750, 16, 1, f"Column or parameter #1: Specified column precision "
                      f"{c.precision} is greater than the maximum precision of 38.")
    elif t in ('time', 'datetime2', 'datetimeoffset'):
        c.scale = int(args[0]) if args else 7
    elif t == 'float':
        c.precision = int(args[0]) if args else 53
        if c.precision <= 24:
            c.type, c.precision = 'real', 0
        else:
            c.precision = 0
    elif t == 'timestamp':
        c.length = 8
    return c


def type_name(c):
    """T-SQL spelling of a declared type, e.g. 'decimal(10,2)', 'varchar(max)'."""
    if c.type in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary'):
        return f"{c.type}({'max' if c.length < 0 else c.length})"
    if c.type in ('decimal', 'numeric'):
        return f'{c.type}({c.precision},{c.scale})'
    if c.type in ('time', 'datetime2', 'datetimeoffset'):
        return f'{c.type}({c.scale})'
    return c.type


_TYPE_TEXT_CACHE = {}


def type_text(c):
    """Compact text of a type for passing to SQLite functions."""
    return f'{c.type}:{c.length}:{c.precision}:{c.scale}'


def type_from_text(s):
    c = _TYPE_TEXT_CACHE.get(s)
    if c is None:
        t, n, p, sc = s.split(':')
        c = _TYPE_TEXT_CACHE[s] = Column(type=t, length=int(n), precision=int(p), scale=int(sc))
    return c


def storage_affinity(c):
    if c.type in INTS or c.type == 'bit':
        return 'INTEGER'
    if c.type in ('real', 'float'):
        return 'REAL'
    if c.type in BINARIES:
        return 'BLOB'
    if c.type in EXACT:
        return 'TEXT COLLATE TSQLNUM'
    if c.type in STRINGS and c.type != 'xml':
        return 'TEXT COLLATE TSQLCI'
    return 'TEXT'


# ---------------------------------------------------------------------------------------------
# Storage <-> Python

def _frac7(us, n100):
    return f'{us * 10 + n100:07d}'


def _n100(v):
    return getattr(v, 'nanos100', 0)


def fmt_time(t):
    return f'{t.hour:02d}:{t.minute:02d}:{t.second:02d}.' + _frac7(t.microsecond, _n100(t))


def fmt_datetime(v):
    s = f'{v.year:04d}-{v.month:02d}-{v.day:02d} ' + fmt_time(v)
    if v.tzinfo is not None:
        off = int(v.utcoffset().total_seconds() // 60)
        s += f" {'-' if off < 0 else '+'}{abs(off) // 60:02d}:{abs(off) % 60:02d}"
    return s


def encode(c, v):
    """Python value of type c -> SQLite storage value."""
    if v is None:
        return None
    t = c.type
    if t == 'bit':
        return 1 if v else 0
    if t in INTS:
        return int(v)
    if t in ('real', 'float'):
        return float(v)
    if t in EXACT:
        return str(v)
    if t in BINARIES:
        return bytes(v)
    if t == 'date':
        return v.isoformat() if not isinstance(v, datetime.datetime) else v.date().isoformat()
    if t == 'time':
        return fmt_time(v)
    if t in DATES:
        return fmt_datetime(v)
    if t == 'uniqueidentifier':
        return str(v).upper()
    if t == 'sql_variant':
        # A plain value (a variable of another type stored into the column) carries its own type.
        base, value = v if isinstance(v, tuple) else (infer_value_type(v), v)
        return '\x01' + type_text(base) + '\x01' + str(encode(base, value) if not isinstance(
            value, bytes) else value.hex())
    return str(v)


_DT_RE = re.compile(r'(\d{4})-(\d\d)-(\d\d)(?:[ T](\d\d):(\d\d)(?::(\d\d)(?:\.(\d*))?)?)?'
                    r'(?:\s*(Z|[+-]\d\d:\d\d))?$')
_TIME_RE = re.compile(r'(\d{1,2}):(\d\d)(?::(\d\d)(?:[.:](\d*))?)?\s*(AM|PM)?$', re.I)


def _mk_time(h, mi, s, frac7):
    t = Time(h, mi, s, frac7 // 10)
    t.nanos100 = frac7 % 10
    return t


def _mk_dt(y, mo, d, h, mi, s, frac7, tz=None):
    v = DateTime(y, mo, d, h, mi, s, frac7 // 10, tz)
    v.nanos100 = frac7 % 10
    return v


def _frac_digits(f):
    """'1234' -> hundreds of nanoseconds, and whether digits beyond the 7th were dropped."""
    f = (f or '')
    return int((f + '0000000')[:7]), f[7:8]


def decode(c, v):
    """SQLite storage value -> Python value of type c (tolerant of other storage forms)."""
    if v is None:
        return None
    t = c.type
    if t == 'bit':
        return bool(int(v)) if not isinstance(v, str) else v.strip().lower() in ('1', 'true')
    if t in INTS:
        return int(v) if not isinstance(v, str) else int(D(v))
    if t in ('real', 'float'):
        return float(v)
    if t in EXACT:
        d = D(str(v)) if not isinstance(v, float) else D(repr(v))
        return d.quantize(D(1).scaleb(-(4 if t in ('money', 'smallmoney') else c.scale)),
                          context=DCTX)
    if t in BINARIES:
        return bytes(v) if not isinstance(v, str) else v.encode('utf-8')
    if t in ('char', 'nchar') and c.length > 0:
        return str(v).ljust(c.length)
    if t in STRINGS:
        return v if isinstance(v, str) else str(v)
    if t == 'uniqueidentifier':
        return uuid.UUID(v)
    if t == 'sql_variant':
        if isinstance(v, str) and v.startswith('\x01'):
            _, s, raw = v.split('\x01', 2)
            base = type_from_text(s)
            return (base, decode(base, bytes.fromhex(raw) if base.type in BINARIES else raw))
        return (infer_value_type(v), v)
    if t in DATES:
        return parse_datetime(str(v), c)
    return v


def infer_value_type(v):
    if isinstance(v, int):
        return Column(type='int' if -2 ** 31 <= v < 2 ** 31 else 'bigint')
    if isinstance(v, float):
        return Column(type='float')
    if isinstance(v, bytes):
        return Column(type='varbinary', length=max(1, len(v)))
    return Column(type='nvarchar', length=max(1, len(str(v))))


def parse_datetime(s, c):
    """Text -> date/time value of declared type c, rounded as SQL Server does."""
    s = s.strip()
    t = c.type
    m = _DT_RE.match(s)
    if not m and re.fullmatch(r'\d{8}', s):
        m = _DT_RE.match(f'{s[:4]}-{s[4:6]}-{s[6:]}')
    tz = None
    try:
        if m:
            y, mo, d = int(m[1]), int(m[2]), int(m[3])
            h, mi, sec = int(m[4] or 0), int(m[5] or 0), int(m[6] or 0)
            frac, more = _frac_digits(m[7])
            if m[8]:
                if m[8] == 'Z':
                    tz = datetime.timezone.utc
                else:
                    sign = -1 if m[8][0] == '-' else 1
                    tz = datetime.timezone(sign * datetime.timedelta(
                        hours=int(m[8][1:3]), minutes=int(m[8][4:6])))
            base = datetime.datetime(y, mo, d, h, mi, sec)
        else:
            tm = _TIME_RE.match(s)
            if not tm:
                raise ValueError(s)
            h, mi, sec = int(tm[1]), int(tm[2]), int(tm[3] or 0)
            if tm[5]:
                h = h % 12 + (12 if tm[5].upper() == 'PM' else 0)
            frac, more = _frac_digits(tm[4])
            base = datetime.datetime(1900, 1, 1, h, mi, sec)
    except ValueError:
        raise err(241, 16, 1, 'Conversion failed when converting date and/or time from '
                  'character string.', True)
    if more and more >= '5':
        frac += 1
    return round_datetime(base, frac, tz, c)


def round_datetime(base, frac7, tz, c):
    """A datetime (whole seconds) plus 100ns units -> the value type c holds."""
    t = c.type
    if t == 'date':
        return base.date()
    if t == 'datetime':
        ticks = (frac7 * 3 + 50000) // 100000          # 1/300 s
        v = base + datetime.timedelta(microseconds=ticks * 10000 // 3)
        us = (ticks * 10000 % 3)
        if us * 2 >= 3:
            v += datetime.timedelta(microseconds=1)
        if not datetime.datetime(1753, 1, 1) <= v:
            raise err(242, 16, 3, 'The conversion of a varchar data type to a datetime data type '
                      'resulted in an out-of-range value.')
        return v
    if t == 'smalldatetime':
        v = base.replace(second=0)
        if base.second * 10 ** 7 + frac7 >= 299990000:
            v += datetime.timedelta(minutes=1)
        if not datetime.datetime(1900, 1, 1) <= v <= datetime.datetime(2079, 6, 6, 23, 59):
            raise err(242, 16, 3, 'The conversion of a varchar data type to a smalldatetime data '
                      'type resulted in an out-of-range value.')
        return v
    scale = c.scale if c.scale is not None else 7
    unit = 10 ** (7 - scale)
    frac7 = (frac7 + unit // 2) // unit * unit
    if frac7 >= 10 ** 7:
        frac7 -= 10 ** 7
        base += datetime.timedelta(seconds=1)
    if t == 'time':
        return _mk_time(base.hour, base.minute, base.second, frac7)
    if t == 'datetimeoffset' and tz is None:
        tz = datetime.timezone.utc
    return _mk_dt(base.year, base.month, base.day, base.hour, base.minute, base.second, frac7,
                  tz if t == 'datetimeoffset' else None)


# ---------------------------------------------------------------------------------------------
# Conversion

def _value_kind(c):
    return 'nvarchar' if is_unicode(c) else 'varchar'


def _fail_conv(v, src, dst):
    return err(245, 16, 1, f"Conversion failed when converting the {_value_kind(src)} value "
               f"'{v}' to data type {dst.type}.", True)


def _overflow(src, dst, v=None):
    if dst.type in INTS and src.type in INTS + ('bit',):
        return err(220, 16, 2, f'Arithmetic overflow error for data type {dst.type}, '
                   f'value = {v}.')
    what = 'expression' if src.type in INTS or src.type in ('float', 'real', 'bit') else (
        'numeric' if src.type in ('decimal', 'numeric') else src.type)
    return err(8115, 16, 2, f'Arithmetic overflow error converting {what} to data type '
               f'{dst.type}.')


def format_float(v):
    """CAST(float AS varchar): up to 6 significant digits, exponent as e+006."""
    if v == 0:
        return '0'
    s = f'{v:.6g}'
    if 'e' in s:
        mant, ex = s.split('e')
        s = f"{mant}e{ex[0]}{int(ex[1:]):03d}"
    return s


def _dec_text(d, c):
    s = c.scale if c.type in ('decimal', 'numeric') else 4
    return str(d.quantize(D(1).scaleb(-s), context=DCTX))


def datetime_text(v, c, style=0):
    """Text of a date/time value (CAST / CONVERT with styles 0, 20/120, 21/121, 23, 126...)."""
    t = c.type
    if t == 'date':
        if style in (0, 23, 120, 121, 126, 127, 20, 21):
            return v.isoformat()
    if style == 112:
        return v.strftime('%Y%m%d')
    if style == 101:
        return v.strftime('%m/%d/%Y')
    if style == 103:
        return v.strftime('%d/%m/%Y')
    if style == 108:
        return v.strftime('%H:%M:%S')
    if t == 'date':
        return v.isoformat()
    if t in ('datetime', 'smalldatetime') and style in (0, 100):
        return (f"{v.strftime('%b')} {v.day:2d} {v.year} {(v.hour % 12) or 12:2d}:{v.minute:02d}"
                f"{'AM' if v.hour < 12 else 'PM'}")
    if t in ('datetime', 'smalldatetime'):
        base = v.strftime('%Y-%m-%d %H:%M:%S')
        if style in (20, 120):
            return base
        ms = (v.microsecond + 500) // 1000
        if t == 'smalldatetime':
            ms = 0
        base = base if style not in (126, 127) else base.replace(' ', 'T')
        return f'{base}.{ms:03d}' if style not in (126, 127) or ms else base
    scale = c.scale if c.scale is not None else 7
    frac = '' if scale == 0 else '.' + _frac7(v.microsecond, _n100(v))[:scale]
    if t == 'time':
        return v.strftime('%H:%M:%S') + frac
    s = fmt_datetime(v)
    date_part = s[:19] if style not in (126, 127) else s[:19].replace(' ', 'T')
    if style in (20, 120):
        frac = ''
    out = date_part + frac
    if t == 'datetimeoffset':
        out += s[27:]
    return out


def to_text(v, src, style=0):
    """Any value -> its T-SQL text (style 0 unless given)."""
    t = src.type
    if t == 'bit':
        return '1' if v else '0'
    if t in INTS:
        return str(v)
    if t in ('decimal', 'numeric'):
        return _dec_text(v, src)
    if t in ('money', 'smallmoney'):
        q = v.quantize(D('0.01'), context=DCTX) if style == 0 else _dec_text(v, src)
        return str(q)
    if t in ('float', 'real'):
        return format_float(v) if style == 0 else repr(v)
    if t in DATES:
        return datetime_text(v, src, style)
    if t == 'uniqueidentifier':
        return str(v).upper()
    if t in BINARIES:
        if style == 1:
            return '0x' + v.hex().upper()
        if style == 2:
            return v.hex().upper()
        return v.decode('cp1252', errors='replace')
    if t == 'sql_variant':
        return to_text(v[1], v[0], style)
    return v


def convert(v, src, dst, style=0, assign=None):
    """Convert a Python value of type src to type dst as SQL Server does.

    assign: (table, column) when storing into a column: over-long strings are an error there
    (a CAST truncates silently)."""
    if v is None:
        return None
    s, t = src.type, dst.type
    if t == 'sql_variant':
        if s == 'sql_variant':
            return v
        base = Column(type=src.type, length=src.length, precision=src.precision, scale=src.scale)
        if base.type in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary') and \
                base.length <= 0:
            base.length = max(1, len(v))
        return (base, v)
    if s == 'sql_variant':
        return convert(v[1], v[0], dst, style, assign)
    if t in STRINGS:
        text = to_text(v, src, style) if s not in STRINGS else v
        if t == 'xml':
            return text
        if dst.length > 0 and len(text) > dst.length:
            if assign and len(text.rstrip(' ')) > dst.length:
                raise err(2628, 16, 1, f"String or binary data would be truncated in table "
                          f"'{assign[0]}', column '{assign[1]}'. Truncated value: "
                          f"'{text[:dst.length]}'.")
            if s not in STRINGS and s not in BINARIES and s != 'uniqueidentifier' and \
                    t in ('char', 'varchar', 'nchar', 'nvarchar'):
                if s in INTS or s == 'bit':
                    raise err(8115, 16, 2, f'Arithmetic overflow error converting expression '
                              f'to data type {t}.')
            text = text[:dst.length]
        if t in ('char', 'nchar') and dst.length > 0:
            text = text.ljust(dst.length)
        if not is_unicode(dst):
            text = text.encode('cp1252', errors='replace').decode('cp1252')
        return text
    if t in BINARIES:
        if s in STRINGS:
            data = v.encode('utf-16-le' if is_unicode(src) else 'cp1252', errors='replace')
            if style in (1, 2):
                try:
                    data = bytes.fromhex(v[2:] if style == 1 else v)
                except ValueError:
                    raise err(8114, 16, 5, f'Error converting data type {s} to {t}.')
        elif s in INTS or s == 'bit':
            size = {'bit': 1, 'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8}[s]
            data = (v & (2 ** (8 * size) - 1)).to_bytes(size, 'big')
        elif s in BINARIES:
            data = bytes(v)
        elif s == 'uniqueidentifier':
            data = v.bytes_le
        elif s in ('decimal', 'numeric'):
            units = int(v.scaleb(src.scale))
            data = bytes([src.precision, src.scale, 1 if units >= 0 else 0, 0]) + \
                abs(units).to_bytes(16, 'little').rstrip(b'\x00')
        elif s in ('float', 'real'):
            data = struct.pack('>d' if s == 'float' else '>f', v)
        else:
            data = to_text(v, src).encode('cp1252')
        n = dst.length
        if t == 'timestamp':
            n = 8
        if n > 0 and len(data) > n:
            if assign:
                raise err(2628, 16, 1, f"String or binary data would be truncated in table "
                          f"'{assign[0]}', column '{assign[1]}'. Truncated value: ''.")
            data = data[:n]
        if t in ('binary', 'timestamp') and n > 0:
            data = data.ljust(n, b'\x00')
        return data
    if t in INTS or t == 'bit':
        if s in STRINGS:
            text = v.strip()
            if t == 'bit' and text.lower() in ('true', 'false'):
                return text.lower() == 'true'
            if not re.fullmatch(r'[+-]?\d+', text):
                raise _fail_conv(v, src, dst)
            n = int(text)
            lo, hi = INT_RANGE[t]
            if t == 'bit':
                return n != 0
            if not lo <= n <= hi:
                raise err(248, 16, 1, f"The conversion of the {_value_kind(src)} value '{v}' "
                          f"overflowed an int column.")
            return n
        if s in BINARIES:
            size = {'bit': 1, 'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8}[t]
            n = int.from_bytes(v[-size:], 'big', signed=t not in ('tinyint', 'bit'))
            return bool(n) if t == 'bit' else n
        if s in DATES:
            if s not in ('datetime', 'smalldatetime'):
                raise err(529, 16, 2, f'Explicit conversion from data type {s} to {t} is not '
                          f'allowed.')
            days = (v - datetime.datetime(1900, 1, 1)).total_seconds() / 86400
            n = int(D(days).quantize(D(1), context=DCTX))
        elif s == 'uniqueidentifier':
            raise err(529, 16, 2, f'Explicit conversion from data type uniqueidentifier to {t} '
                      f'is not allowed.')
        elif s in ('float', 'real', 'decimal', 'numeric'):
            n = int(v)                                      # truncates toward zero
        elif s in ('money', 'smallmoney'):
            n = int(v.quantize(D(1), context=DCTX))        # money rounds
        else:
            n = int(v)
        if t == 'bit':
            return n != 0
        lo, hi = INT_RANGE[t]
        if not lo <= n <= hi:
            raise _overflow(src, dst, n)
        return n
    if t in ('float', 'real'):
        if s in STRINGS:
            try:
                return float(v.strip())
            except ValueError:
                raise err(8114, 16, 5, f'Error converting data type {s} to float.')
        if s in DATES:
            return (v - datetime.datetime(1900, 1, 1)).total_seconds() / 86400
        if s in BINARIES:
            return struct.unpack('>d', v[-8:].rjust(8, b'\x00'))[0]
        f = float(v)
        if t == 'real':
            f = struct.unpack('<f', struct.pack('<f', f))[0] if abs(f) < 3.5e38 else f
        return f
    if t in EXACT:
        if s in STRINGS:
            text = v.strip()
            if t in ('money', 'smallmoney'):
                text = text.replace(',', '').lstrip('$')
            try:
                d = D(text)
                if not d.is_finite():
                    raise decimal.InvalidOperation
            except decimal.InvalidOperation:
                raise err(8114, 16, 5, f"Error converting data type {s} to "
                          f"{'numeric' if t in ('decimal', 'numeric') else t}.")
        elif s in ('float', 'real'):
            d = D(repr(v))
        elif s == 'bit':
            d = D(int(v))
        elif s in DATES or s == 'uniqueidentifier' or s in BINARIES:
            raise err(529, 16, 2, f'Explicit conversion from data type {s} to {t} is not '
                      f'allowed.')
        else:
            d = D(v)
        if t in ('money', 'smallmoney'):
            q = d.quantize(D('0.0001'), context=DCTX)
            if not money_ok(t, q):
                raise _overflow(src, dst)
            return q
        q = d.quantize(D(1).scaleb(-dst.scale), context=DCTX)
        if len(q.as_tuple().digits) > dst.precision and q != 0 or \
                q.adjusted() >= dst.precision - dst.scale:
            raise _overflow(src, dst)
        return q
    if t in DATES:
        if s in STRINGS:
            return parse_datetime(v, dst)
        if s in DATES:
            if s == 'time':
                if t == 'date':
                    raise err(529, 16, 2, 'Explicit conversion from data type time to date is '
                              'not allowed.')
                base = datetime.datetime(1900, 1, 1, v.hour, v.minute, v.second)
                return round_datetime(base, v.microsecond * 10 + _n100(v), None, dst)
            if s == 'date':
                if t == 'time':
                    raise err(529, 16, 2, 'Explicit conversion from data type date to time is '
                              'not allowed.')
                base = datetime.datetime(v.year, v.month, v.day)
                return round_datetime(base, 0, datetime.timezone.utc, dst)
            tz = v.tzinfo
            base = datetime.datetime(v.year, v.month, v.day, v.hour, v.minute, v.second)
            if t == 'datetimeoffset' and tz is None:
                tz = datetime.timezone.utc
            return round_datetime(base, v.microsecond * 10 + _n100(v), tz, dst)
        if s in INTS or s in ('float', 'real', 'decimal', 'numeric', 'money', 'smallmoney',
                              'bit') and t in ('datetime', 'smalldatetime'):
            if t not in ('datetime', 'smalldatetime'):
                raise err(529, 16, 2, f'Explicit conversion from data type {s} to {t} is not '
                          f'allowed.')
            v = datetime.datetime(1900, 1, 1) + datetime.timedelta(days=float(v))
            return round_datetime(v.replace(microsecond=0), v.microsecond * 10, None, dst)
        raise err(529, 16, 2, f'Explicit conversion from data type {s} to {t} is not allowed.')
    if t == 'uniqueidentifier':
        if s in STRINGS:
            text = v.strip()
            if text.startswith('{') and text.endswith('}'):
                text = text[1:-1]
            if not re.fullmatch(r'[0-9a-fA-F]{8}-([0-9a-fA-F]{4}-){3}[0-9a-fA-F]{12}', text[:36]):
                raise err(8169, 16, 2, 'Conversion failed when converting from a character '
                          'string to uniqueidentifier.', True)
            return uuid.UUID(text[:36])
        if s in BINARIES:
            return uuid.UUID(bytes_le=bytes(v[:16]).ljust(16, b'\x00'))
        if s == 'uniqueidentifier':
            return v
        raise err(529, 16, 2, f'Explicit conversion from data type {s} to uniqueidentifier is '
                  f'not allowed.')
    return v


# ---------------------------------------------------------------------------------------------
# Result types of expressions

def rank(c):
    return PRECEDENCE.index(c.type) if c.type in KNOWN else len(PRECEDENCE)


def as_decimal(c):
    """Precision and scale of a type taking part in decimal arithmetic."""
    if c.type in ('decimal', 'numeric'):
        return c.precision, c.scale
    return {'bit': (1, 0), 'tinyint': (3, 0), 'smallint': (5, 0), 'int': (10, 0),
            'bigint': (19, 0), 'money': (19, 4), 'smallmoney': (10, 4)}.get(c.type, (38, 0))


def _cap(p, s):
    if p > 38:
        s = max(min(s, 6), s - (p - 38))
        p = 38
    return p, s


def arith_type(op, a, b):
    """Result type of a op b (op in + - * / %)."""
    if op == '+' and (is_string(a) or is_string(b)) and not (
            is_numeric(a) or is_numeric(b) or a.type in DATES or b.type in DATES):
        if is_string(a) and is_string(b):
            uni = is_unicode(a) or is_unicode(b)
            if a.length < 0 or b.length < 0:
                n = -1
            else:
                n = a.length + b.length
                if n > (4000 if uni else 8000):
                    n = -1
            return Column(type='nvarchar' if uni else 'varchar', length=n)
    if op == '+' and a.type in BINARIES and b.type in BINARIES:
        n = -1 if a.length < 0 or b.length < 0 else a.length + b.length
        return Column(type='varbinary', length=n if n <= 8000 else -1)
    hi = a if rank(a) <= rank(b) else b
    if hi.type in STRINGS:
        hi = Column(type='int')
    if hi.type in DATES:
        return Column(type=hi.type, scale=hi.scale)
    if hi.type in ('float', 'real'):
        return Column(type=hi.type)
    if hi.type in ('money', 'smallmoney'):
        return Column(type='money')
    if hi.type in ('decimal', 'numeric'):
        p1, s1 = as_decimal(a)
        p2, s2 = as_decimal(b)
        if op in '+-':
            s = max(s1, s2)
            p = s + max(p1 - s1, p2 - s2) + 1
        elif op == '*':
            p, s = p1 + p2 + 1, s1 + s2
        elif op == '/':
            s = max(6, s1 + p2 + 1)
            p = p1 - s1 + s2 + s
        else:
            s = max(s1, s2)
            p = min(p1 - s1, p2 - s2) + s
        p, s = _cap(p, s)
        return Column(type='numeric', precision=p, scale=s)
    return Column(type='bigint' if hi.type == 'bigint' else 'int')


def common_type(types):
    """Type of CASE / COALESCE / UNION results: highest precedence, widest length."""
    types = [t for t in types if t is not None]
    if not types:
        return Column(type='int')
    hi = min(types, key=rank)
    out = Column(type=hi.type, length=hi.length, precision=hi.precision, scale=hi.scale)
    if out.type in ('decimal', 'numeric'):
        ints = max(as_decimal(t)[0] - as_decimal(t)[1] for t in types if is_numeric(t))
        sc = max(as_decimal(t)[1] for t in types if is_numeric(t))
        out.precision, out.scale = _cap(ints + sc, sc)
    elif out.type in STRINGS or out.type in BINARIES:
        same = [t for t in types if (t.type in STRINGS) == (out.type in STRINGS)]
        if any(t.length < 0 for t in same):
            out.length = -1
        else:
            out.length = max(max(t.length, 1) for t in same)
        if out.type == 'char' and any(t.type == 'varchar' for t in types):
            out.type = 'varchar'
        if out.type == 'nchar' and any(t.type == 'nvarchar' for t in types):
            out.type = 'nvarchar'
    elif out.type in ('time', 'datetime2', 'datetimeoffset'):
        out.scale = max(t.scale for t in types if t.type == out.type)
    return out


def literal_number_type(text):
    if re.fullmatch(r'\d+', text):
        n = int(text)
        if n <= 2 ** 31 - 1:
            return Column(type='int'), n
        return Column(type='numeric', precision=max(len(text.lstrip('0')), 1), scale=0), D(n)
    if 'e' in text.lower():
        return Column(type='float'), float(text)
    whole, _, frac = text.partition('.')
    whole = whole.lstrip('0')
    p = max(len(whole) + len(frac), 1)
    return Column(type='numeric', precision=max(p, len(frac)), scale=len(frac)), D(text)


def arith(op, a, b, ta, tb, tr):
    """a op b on Python values of types ta, tb giving type tr; SQL Server's errors."""
    if a is None or b is None:
        return None
    r = tr.type
    if r in STRINGS:
        return to_text(a, ta) + to_text(b, tb)
    if r in BINARIES:
        return a + b
    if r in DATES:
        if ta.type in DATES:
            days = float(b) if not isinstance(b, datetime.datetime) else \
                (b - datetime.datetime(1900, 1, 1)).total_seconds() / 86400
            base = a
        else:
            days, base = float(a), b
        delta = datetime.timedelta(days=days)
        v = base + delta if op == '+' else base - delta
        return convert(v, Column(type='datetime2', scale=7), tr)
    if r in INTS:
        a, b = convert(a, ta, tr), convert(b, tb, tr)
        if op == '+':
            v = a + b
        elif op == '-':
            v = a - b
        elif op == '*':
            v = a * b
        else:
            if b == 0:
                raise err(8134, 16, 1, 'Divide by zero error encountered.')
            q = abs(a) // abs(b)
            q = q if (a >= 0) == (b >= 0) else -q
            v = q if op == '/' else a - q * b
        lo, hi = INT_RANGE[r]
        if not lo <= v <= hi:
            raise err(8115, 16, 2, f'Arithmetic overflow error converting expression to data '
                      f'type {r}.')
        return v
    if r in ('float', 'real'):
        a, b = float(convert(a, ta, tr)), float(convert(b, tb, tr))
        if op in '/%' and b == 0:
            raise err(8134, 16, 1, 'Divide by zero error encountered.')
        v = {'+': a + b, '-': a - b, '*': a * b, '/': a / b if b else 0,
             '%': __import__('math').fmod(a, b) if b else 0}[op]
        if v in (float('inf'), float('-inf')):
            raise err(8115, 16, 2, f'Arithmetic overflow error converting expression to data '
                      f'type {r}.')
        return v
    # decimal / money
    da = D(a) if not isinstance(a, float) else D(repr(a))
    db = D(b) if not isinstance(b, float) else D(repr(b))
    if ta.type == 'bit':
        da = D(int(a))
    if tb.type == 'bit':
        db = D(int(b))
    if op in '/%' and db == 0:
        raise err(8134, 16, 1, 'Divide by zero error encountered.')
    v = {'+': lambda: DCTX.add(da, db), '-': lambda: DCTX.subtract(da, db),
         '*': lambda: DCTX.multiply(da, db), '/': lambda: DCTX.divide(da, db),
         '%': lambda: DCTX.remainder(da, db)}[op]()
    if r in ('money', 'smallmoney'):
        q = v.quantize(D('0.0001'), context=DCTX)
        if not money_ok(r, q):
            raise err(8115, 16, 2, 'Arithmetic overflow error converting expression to data '
                      'type money.')
        return q
    q = v.quantize(D(1).scaleb(-tr.scale), context=DCTX)
    if q != 0 and q.adjusted() >= tr.precision - tr.scale:
        raise err(8115, 16, 2, 'Arithmetic overflow error converting expression to data type '
                  'numeric.')
    return q
