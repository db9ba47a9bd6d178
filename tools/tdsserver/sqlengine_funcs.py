"""Built-in T-SQL functions of the SQL engine and the SQLite helper functions they run on."""
import datetime
import hashlib
import math
import re
import uuid

import sqlengine_types as ty
from sqlengine_types import Column, EngineError, err, decode, encode, convert, type_from_text, D, DCTX

SERVER_NAME = 'TDSTEST'
SERVER_PROPERTIES = {'productversion': '15.0.2000.5', 'productlevel': 'RTM',
                     'edition': 'Developer Edition (64-bit)', 'engineedition': 3,
                     'servername': SERVER_NAME, 'machinename': SERVER_NAME,
                     'collation': 'SQL_Latin1_General_CP1_CI_AS', 'ismirroringenabled': 0}


def printf(fmt, args):
    """RAISERROR's message formatting (%d %i %u %s %x %X %o with flags, width, precision)."""
    it = iter(args)

    def sub(m):
        flags, width, prec, conv = m.group(1), m.group(2), m.group(3), m.group(5)
        if conv == '%':
            return '%'
        if width == '*':
            width = str(next(it, 0))
        if prec == '*':
            prec = str(next(it, 0))
        v = next(it, None)
        if v is None:
            return '(null)'
        spec_ = '%' + flags + (width or '') + ('.' + prec if prec else '')
        if conv in 'diu':
            return (spec_ + 'd') % int(v)
        if conv in 'xXo':
            return (spec_ + conv) % int(v)
        return (spec_ + 's') % str(v)
    return re.sub(r'%([-+ 0#]*)(\d+|\*)?(?:\.(\d+|\*))?(h|l|I64)?([diouxXs%])', sub, fmt)


def global_var(s, name):
    n = name.lower()
    i = Column(type='int')
    table = {
        '@@rowcount': (i, s.rowcount),
        '@@trancount': (i, s.trancount),
        '@@identity': (Column(type='numeric', precision=38, scale=0),
                       None if s.last_identity is None else D(s.last_identity)),
        '@@version': (Column(type='nvarchar', length=300), __import__('sqlengine').VERSION),
        '@@spid': (Column(type='smallint'), s.spid),
        '@@servername': (Column(type='nvarchar', length=128), SERVER_NAME),
        '@@error': (i, s.error),
        '@@fetch_status': (i, -1),
        '@@language': (Column(type='nvarchar', length=128), 'us_english'),
        '@@max_precision': (Column(type='tinyint'), 38),
        '@@datefirst': (Column(type='tinyint'), 7),
        '@@textsize': (i, 2147483647),
        '@@options': (i, 5496),
        '@@dbts': (Column(type='varbinary', length=8),
                   s.engine.rowversion.get(s.database, 2000).to_bytes(8, 'big')),
        '@@procid': (i, 0),
        '@@nestlevel': (i, 1 if s.proc else 0),
    }
    if n not in table:
        raise err(137, 15, 2, f'Must declare the scalar variable "{name}".', True)
    return table[n]


def _now():
    return datetime.datetime.now()


def _dt7(v):
    out = ty.DateTime(v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond,
                      v.tzinfo)
    return out


# Context functions: evaluated once when the statement is compiled (SQL Server evaluates
# GETDATE() and friends once per statement too).
def _context(s, name, args):
    dt = Column(type='datetime')
    n128 = Column(type='nvarchar', length=128)
    if name in ('getdate', 'current_timestamp'):
        return dt, convert(_now(), Column(type='datetime2', scale=7), dt)
    if name == 'getutcdate':
        return dt, convert(datetime.datetime.utcnow(), Column(type='datetime2', scale=7), dt)
    if name == 'sysdatetime':
        return Column(type='datetime2', scale=7), _dt7(_now())
    if name == 'sysutcdatetime':
        return Column(type='datetime2', scale=7), _dt7(datetime.datetime.utcnow())
    if name == 'sysdatetimeoffset':
        return Column(type='datetimeoffset', scale=7), _dt7(
            datetime.datetime.now(datetime.timezone.utc).astimezone())
    if name == 'scope_identity':
        v = s.scope_identity
        return Column(type='numeric', precision=38, scale=0), None if v is None else D(v)
    if name in ('db_name', 'original_db_name'):
        return n128, s.database
    if name in ('user_name', 'current_user', 'session_user', 'user'):
        return n128, 'dbo'
    if name in ('suser_sname', 'suser_name', 'system_user', 'original_login'):
        return n128, s.user
    if name in ('host_name', 'app_name'):
        return n128, ''
    if name == 'xact_state':
        return Column(type='smallint'), 1 if s.trancount else 0
    if name == 'get_filestream_transaction_context':
        # 16 bytes that name the session's transaction; NULL outside one, as on SQL Server.
        context = s.spid.to_bytes(8, 'big') + s.trancount.to_bytes(8, 'big') if s.trancount else None
        return Column(type='varbinary', length=-1), context
    if name == 'db_id':
        return Column(type='smallint'), 1 + s.engine.databases.index(s.database)
    if name.startswith('error_'):
        c = getattr(s, 'caught', None)
        m = c.message if c else None
        if m is None:
            return (n128 if name in ('error_message', 'error_procedure') else Column(
                type='int')), None
        return {'error_number': (Column(type='int'), m.number),
                'error_severity': (Column(type='int'), m.cls),
                'error_state': (Column(type='int'), m.state),
                'error_line': (Column(type='int'), c.line),
                'error_procedure': (n128, c.proc or None),
                'error_message': (Column(type='nvarchar', length=4000), m.text)}[name]
    return None


CONTEXT = {'getdate', 'current_timestamp', 'getutcdate', 'sysdatetime', 'sysutcdatetime',
           'sysdatetimeoffset', 'scope_identity', 'db_name', 'original_db_name', 'user_name',
           'current_user', 'session_user', 'suser_sname', 'suser_name', 'system_user',
           'original_login', 'host_name', 'app_name', 'xact_state', 'db_id', 'error_number',
           'error_severity', 'error_state', 'error_line', 'error_procedure', 'error_message',
           'get_filestream_transaction_context'}


def _string_result(t, n=None):
    uni = ty.is_unicode(t)
    if n is None:
        n = t.length if t.type in ('char', 'varchar', 'nchar', 'nvarchar') else -1 \
            if t.type in ('text', 'ntext', 'xml') else 30
    return Column(type='nvarchar' if uni else 'varchar', length=n)


def _chars(v, t):
    return ty.to_text(v, t) if v is not None else None


UNITS = {'yy': 'year', 'yyyy': 'year', 'year': 'year', 'qq': 'quarter', 'q': 'quarter',
         'quarter': 'quarter', 'mm': 'month', 'm': 'month', 'month': 'month', 'dy': 'dayofyear',
         'y': 'dayofyear', 'dayofyear': 'dayofyear', 'dd': 'day', 'd': 'day', 'day': 'day',
         'wk': 'week', 'ww': 'week', 'week': 'week', 'dw': 'weekday', 'w': 'weekday',
         'weekday': 'weekday', 'hh': 'hour', 'hour': 'hour', 'mi': 'minute', 'n': 'minute',
         'minute': 'minute', 'ss': 'second', 's': 'second', 'second': 'second',
         'ms': 'millisecond', 'millisecond': 'millisecond', 'mcs': 'microsecond',
         'microsecond': 'microsecond', 'ns': 'nanosecond', 'nanosecond': 'nanosecond',
         'tz': 'tzoffset', 'tzoffset': 'tzoffset'}


def _unit(u):
    if u not in UNITS:
        raise err(155, 15, 1, f"'{u}' is not a recognized datepart option.", True)
    return UNITS[u]


def _as_dt(v, t):
    if t.type in ty.STRINGS:
        return ty.parse_datetime(v, Column(type='datetime2', scale=7))
    if isinstance(v, datetime.datetime):
        return v
    if isinstance(v, datetime.date):
        return datetime.datetime(v.year, v.month, v.day)
    if isinstance(v, datetime.time):
        return datetime.datetime(1900, 1, 1, v.hour, v.minute, v.second, v.microsecond)
    return convert(v, t, Column(type='datetime'))


def _datepart(unit, v):
    u = _unit(unit)
    if u == 'quarter':
        return (v.month - 1) // 3 + 1
    if u == 'dayofyear':
        return v.timetuple().tm_yday
    if u == 'week':
        jan1 = datetime.date(v.year, 1, 1)
        return (v.timetuple().tm_yday + (jan1.isoweekday() % 7) - 1) // 7 + 1
    if u == 'weekday':
        return v.isoweekday() % 7 + 1
    if u == 'millisecond':
        return v.microsecond // 1000
    if u == 'microsecond':
        return v.microsecond
    if u == 'nanosecond':
        return v.microsecond * 1000 + getattr(v, 'nanos100', 0) * 100
    if u == 'tzoffset':
        return int((v.utcoffset() or datetime.timedelta()).total_seconds() // 60)
    return getattr(v, u)


def _dateadd(unit, n, v, t):
    u = _unit(unit)
    n = int(n)
    if u in ('year', 'quarter', 'month'):
        months = n * {'year': 12, 'quarter': 3, 'month': 1}[u]
        m = v.month - 1 + months
        y, m = v.year + m // 12, m % 12 + 1
        import calendar
        d = min(v.day, calendar.monthrange(y, m)[1])
        return v.replace(year=y, month=m, day=d)
    delta = {'dayofyear': 'days', 'day': 'days', 'weekday': 'days', 'week': 'weeks',
             'hour': 'hours', 'minute': 'minutes', 'second': 'seconds',
             'millisecond': 'milliseconds', 'microsecond': 'microseconds'}.get(u)
    if delta is None:
        return v + datetime.timedelta(microseconds=n // 1000)
    return v + datetime.timedelta(**{delta: n})


def _datediff(unit, a, b):
    u = _unit(unit)
    if u == 'year':
        return b.year - a.year
    if u == 'quarter':
        return (b.year * 4 + (b.month - 1) // 3) - (a.year * 4 + (a.month - 1) // 3)
    if u == 'month':
        return (b.year * 12 + b.month) - (a.year * 12 + a.month)
    da, db = a.replace(tzinfo=None), b.replace(tzinfo=None)
    if a.tzinfo is not None:
        da = (a - a.utcoffset()).replace(tzinfo=None)
    if b.tzinfo is not None:
        db = (b - b.utcoffset()).replace(tzinfo=None)
    if u in ('day', 'dayofyear', 'weekday'):
        return (db.date() - da.date()).days
    if u == 'week':
        sa = da.date() - datetime.timedelta(days=da.isoweekday() % 7)
        sb = db.date() - datetime.timedelta(days=db.isoweekday() % 7)
        return (sb - sa).days // 7
    per = {'hour': 3600 * 10 ** 6, 'minute': 60 * 10 ** 6, 'second': 10 ** 6,
           'millisecond': 1000, 'microsecond': 1, 'nanosecond': 1}[u]
    epoch = datetime.datetime(1, 1, 1)

    def units(d):
        us = (d - epoch) // datetime.timedelta(microseconds=1)
        return us // per
    r = units(db) - units(da)
    return r * 1000 if u == 'nanosecond' else r


def _datalength(v, t):
    if t.type in ('varchar', 'char', 'text'):
        return len(v.encode('cp1252', errors='replace'))
    if t.type in ('nvarchar', 'nchar', 'ntext', 'xml'):
        return len(v.encode('utf-16-le'))
    if t.type in ty.BINARIES:
        return len(v)
    return {'bit': 1, 'tinyint': 1, 'smallint': 2, 'int': 4, 'bigint': 8, 'real': 4,
            'float': 8, 'money': 8, 'smallmoney': 4, 'datetime': 8, 'smalldatetime': 4,
            'date': 3, 'uniqueidentifier': 16}.get(t.type, len(str(v)))


def _ci_find(hay, needle, start=0):
    return hay.casefold().find(needle.casefold(), start)


def _replace(s, a, b):
    if not a:
        return s
    return re.sub(re.escape(a), lambda m: b, s, flags=re.I)


def _round(v, n, t, trunc=0):
    n = int(n)
    if isinstance(v, float):
        f = 10.0 ** n
        return (math.trunc(v * f) if trunc else round(v * f)) / f
    if isinstance(v, int) and not isinstance(v, bool):
        if n >= 0:
            return v
        f = 10 ** -n
        return int(D(v).scaleb(n).quantize(D(1), rounding='ROUND_DOWN' if trunc else
                                           'ROUND_HALF_UP').scaleb(-n))
    q = D(1).scaleb(-n)
    r = v.quantize(q, rounding='ROUND_DOWN' if trunc else 'ROUND_HALF_UP', context=DCTX)
    return r.quantize(D(1).scaleb(-t.scale if t.type in ('decimal', 'numeric') else -4),
                      context=DCTX)


def _str(v, length=10, dec=0):
    s = f'{float(v):.{int(dec)}f}'
    length = int(length)
    return s.rjust(length) if len(s) <= length else '*' * length


def _like_regex(p, esc):
    out, i = [], 0
    while i < len(p):
        ch = p[i]
        if esc and ch == esc and i + 1 < len(p):
            out.append(re.escape(p[i + 1]))
            i += 2
            continue
        if ch == '%':
            out.append('.*')
        elif ch == '_':
            out.append('.')
        elif ch == '[':
            j = p.find(']', i + 1)
            if j < 0:
                out.append(re.escape(ch))
            else:
                body = p[i + 1:j]
                neg = body.startswith('^')
                body = body[1:] if neg else body
                out.append('[' + ('^' if neg else '') + body.replace('\\', '\\\\') + ']')
                i = j
        else:
            out.append(re.escape(ch))
        i += 1
    return re.compile(''.join(out) + r'\Z', re.S | re.I)


_LIKE_CACHE = {}


def like(a, p, esc=None):
    if a is None or p is None:
        return None
    key = (p, esc)
    rx = _LIKE_CACHE.get(key)
    if rx is None:
        rx = _LIKE_CACHE[key] = _like_regex(p, esc)
    return 1 if rx.match(str(a).rstrip(' ') if not str(p).endswith(' ') else str(a)) else 0


def _isnumeric(v, t):
    if v is None:
        return 0
    if ty.is_numeric(t):
        return 1
    try:
        D(str(v).strip().replace(',', '').lstrip('$'))
        return 1
    except Exception:
        return 0


def _isdate(v, t):
    try:
        ty.parse_datetime(str(v), Column(type='datetime'))
        return 1
    except EngineError:
        return 0


def _eomonth(v, months=0):
    import calendar
    v = _dateadd('month', months or 0, v, None) if months else v
    d = v.date() if isinstance(v, datetime.datetime) else v
    return d.replace(day=calendar.monthrange(d.year, d.month)[1])


INT, BIG = Column(type='int'), Column(type='bigint')


def _same(ts):
    return Column(type=ts[0].type, length=ts[0].length, precision=ts[0].precision,
                  scale=ts[0].scale)


def _num_result(ts):
    t = ts[0]
    if t.type in ('tinyint', 'smallint', 'bit'):
        return INT
    return _same(ts)


# name -> (result type from arg types, implementation on Python values and arg types)
FUNCS = {
    'len': (lambda ts: BIG if ts[0].length < 0 else INT,
            lambda a, ts: len(_chars(a[0], ts[0]).rstrip(' '))),
    'datalength': (lambda ts: BIG if ts[0].length < 0 else INT,
                   lambda a, ts: _datalength(a[0], ts[0])),
    'upper': (lambda ts: _string_result(ts[0]), lambda a, ts: _chars(a[0], ts[0]).upper()),
    'lower': (lambda ts: _string_result(ts[0]), lambda a, ts: _chars(a[0], ts[0]).lower()),
    'ltrim': (lambda ts: _string_result(ts[0]), lambda a, ts: _chars(a[0], ts[0]).lstrip(' ')),
    'rtrim': (lambda ts: _string_result(ts[0]), lambda a, ts: _chars(a[0], ts[0]).rstrip(' ')),
    'trim': (lambda ts: _string_result(ts[0]), lambda a, ts: _chars(a[0], ts[0]).strip(' ')),
    'reverse': (lambda ts: _string_result(ts[0]), lambda a, ts: _chars(a[0], ts[0])[::-1]),
    'substring': (lambda ts: _string_result(ts[0]) if ts[0].type not in ty.BINARIES else
                  Column(type='varbinary', length=ts[0].length),
                  lambda a, ts: (a[0] if ts[0].type in ty.BINARIES else _chars(a[0], ts[0]))[
                      max(int(a[1]) - 1, 0):max(int(a[1]) - 1 + int(a[2]), 0)]),
    'left': (lambda ts: _string_result(ts[0]),
             lambda a, ts: _chars(a[0], ts[0])[:max(int(a[1]), 0)]),
    'right': (lambda ts: _string_result(ts[0]),
              lambda a, ts: _chars(a[0], ts[0])[-int(a[1]):] if int(a[1]) > 0 else ''),
    'replace': (lambda ts: _string_result(ts[0], 8000 if not ty.is_unicode(ts[0]) else 4000),
                lambda a, ts: _replace(_chars(a[0], ts[0]), _chars(a[1], ts[1]),
                                       _chars(a[2], ts[2]))),
    'replicate': (lambda ts: _string_result(ts[0], -1 if ts[0].length < 0 else 8000),
                  lambda a, ts: _chars(a[0], ts[0]) * max(int(a[1]), 0)),
    'space': (lambda ts: Column(type='varchar', length=8000), lambda a, ts: ' ' * int(a[0])),
    'charindex': (lambda ts: INT, lambda a, ts: _ci_find(
        _chars(a[1], ts[1]), _chars(a[0], ts[0]), max(int(a[2]) - 1, 0) if len(a) > 2 and
        a[2] is not None else 0) + 1),
    'ascii': (lambda ts: INT, lambda a, ts: ord(_chars(a[0], ts[0])[:1].encode(
        'cp1252', errors='replace').decode('latin-1') or '\0') if a[0] else None),
    'unicode': (lambda ts: INT, lambda a, ts: ord(a[0][0]) if a[0] else None),
    'char': (lambda ts: Column(type='char', length=1), lambda a, ts: bytes([int(a[0])]).decode(
        'cp1252', errors='replace') if 0 <= int(a[0]) < 256 else None),
    'nchar': (lambda ts: Column(type='nchar', length=1), lambda a, ts: chr(int(a[0]))),
    'str': (lambda ts: Column(type='varchar', length=10), lambda a, ts: _str(*a)),
    'abs': (_num_result, lambda a, ts: abs(a[0])),
    'sign': (_num_result, lambda a, ts: (a[0] > 0) - (a[0] < 0)),
    'ceiling': (lambda ts: _same(ts) if ts[0].type not in ty.EXACT else Column(
        type='numeric', precision=ts[0].precision or 19, scale=0),
        lambda a, ts: math.ceil(a[0]) if not isinstance(a[0], float) else float(
            math.ceil(a[0]))),
    'floor': (lambda ts: _same(ts) if ts[0].type not in ty.EXACT else Column(
        type='numeric', precision=ts[0].precision or 19, scale=0),
        lambda a, ts: math.floor(a[0]) if not isinstance(a[0], float) else float(
            math.floor(a[0]))),
    'round': (_same, lambda a, ts: _round(a[0], a[1], ts[0], a[2] if len(a) > 2 else 0)),
    'power': (lambda ts: Column(type='float') if ts[0].type in ('float', 'real') else _same(ts),
              lambda a, ts: a[0] ** a[1] if not isinstance(a[0], D) else DCTX.power(
                  a[0], D(a[1]))),
    'sqrt': (lambda ts: Column(type='float'), lambda a, ts: math.sqrt(float(a[0]))),
    'square': (lambda ts: Column(type='float'), lambda a, ts: float(a[0]) ** 2),
    'exp': (lambda ts: Column(type='float'), lambda a, ts: math.exp(float(a[0]))),
    'log': (lambda ts: Column(type='float'), lambda a, ts: math.log(float(a[0])) if len(a) < 2
            else math.log(float(a[0]), float(a[1]))),
    'log10': (lambda ts: Column(type='float'), lambda a, ts: math.log10(float(a[0]))),
    'pi': (lambda ts: Column(type='float'), lambda a, ts: math.pi),
    'datepart': (lambda ts: INT, lambda a, ts: _datepart(a[0], _as_dt(a[1], ts[1]))),
    'datename': (lambda ts: Column(type='nvarchar', length=30),
                 lambda a, ts: _as_dt(a[1], ts[1]).strftime('%B') if _unit(a[0]) == 'month'
                 else _as_dt(a[1], ts[1]).strftime('%A') if _unit(a[0]) == 'weekday'
                 else str(_datepart(a[0], _as_dt(a[1], ts[1])))),
    'year': (lambda ts: INT, lambda a, ts: _as_dt(a[0], ts[0]).year),
    'month': (lambda ts: INT, lambda a, ts: _as_dt(a[0], ts[0]).month),
    'day': (lambda ts: INT, lambda a, ts: _as_dt(a[0], ts[0]).day),
    'dateadd': (lambda ts: Column(type='datetime') if ts[2].type in ty.STRINGS else _same(ts[2:]),
                lambda a, ts: convert(_dateadd(a[0], a[1], _as_dt(a[2], ts[2]), ts[2]),
                                      Column(type='datetimeoffset' if ts[2].type ==
                                             'datetimeoffset' else 'datetime2', scale=7),
                                      Column(type='datetime') if ts[2].type in ty.STRINGS else
                                      ts[2])),
    'datediff': (lambda ts: INT, lambda a, ts: _datediff(a[0], _as_dt(a[1], ts[1]),
                                                         _as_dt(a[2], ts[2]))),
    'datediff_big': (lambda ts: BIG, lambda a, ts: _datediff(a[0], _as_dt(a[1], ts[1]),
                                                             _as_dt(a[2], ts[2]))),
    'eomonth': (lambda ts: Column(type='date'),
                lambda a, ts: _eomonth(_as_dt(a[0], ts[0]), a[1] if len(a) > 1 else 0)),
    'isnumeric': (lambda ts: INT, lambda a, ts: _isnumeric(a[0], ts[0])),
    'isdate': (lambda ts: INT, lambda a, ts: _isdate(a[0], ts[0])),
    'newid': (lambda ts: Column(type='uniqueidentifier'), lambda a, ts: uuid.uuid4()),
    'newsequentialid': (lambda ts: Column(type='uniqueidentifier'), lambda a, ts: uuid.uuid4()),
    # column.PathName() of a FILESTREAM column: a UNC path made from the value (NULL for NULL).
    'pathname': (lambda ts: Column(type='nvarchar', length=-1),
                 lambda a, ts: '\\\\KVORSRV\\MSSQLSERVER\\v02-' + hashlib.md5(a[0]).hexdigest().upper()),
    'quotename': (lambda ts: Column(type='nvarchar', length=258),
                  lambda a, ts: '[' + a[0].replace(']', ']]') + ']'),
}
NULL_PASS = {'newid', 'newsequentialid', 'pi'}


def compile_call(c, e, scope):
    """SQL and result type of a function call."""
    name = e.name
    s = c.s
    if name in CONTEXT and not e.args:
        col, v = _context(s, name, [])
        return c.const(col, v)
    if name == 'serverproperty':
        prop = str(s.scalar(e.args[0])[1]).lower()
        value = SERVER_PROPERTIES.get(prop)
        base = Column(type='int') if isinstance(value, int) else Column(
            type='nvarchar', length=max(len(str(value)), 1))
        return c.const(Column(type='sql_variant'), None if value is None else (base, value))
    if name in ('object_id', 'ident_current', 'ident_seed', 'ident_incr', 'db_name',
                'object_name', 'col_length', 'type_id'):
        vals = [s.scalar(a)[1] for a in e.args]
        return c.const(*_catalog_function(s, name, vals))
    if name in ('count', 'count_big'):
        r = INT if name == 'count' else BIG
        if e.over is not None:
            arg = '*' if e.star else c.expr(e.args[0], scope)[0]
            return f'count({arg}) {over(c, e, scope)}', r
        if e.star:
            return 'count(*)', r
        a, _ = c.expr(e.args[0], scope)
        return f"count({'DISTINCT ' if e.distinct else ''}{a})", r
    if name in ('sum', 'avg', 'min', 'max'):
        a, t = c.expr(e.args[0], scope)
        d = 'DISTINCT ' if e.distinct else ''
        ov = ' ' + over(c, e, scope) if e.over is not None else ''
        if name in ('min', 'max'):
            r = Column(type=t.type, length=t.length, precision=t.precision, scale=t.scale)
            if ty.is_string(t) and t.table is None:
                a = f'{a} COLLATE TSQLCI'
            if t.type in ty.EXACT and t.table is None:
                a = f'{a} COLLATE TSQLNUM'
            return f'{name}({d}{a}){ov}', r
        if t.type in ty.STRINGS or t.type in ty.DATES or t.type == 'uniqueidentifier':
            raise err(8117, 16, 1, f'Operand data type {t.type} is invalid for {name} '
                      'operator.', True)
        if t.type in ('decimal', 'numeric'):
            sc = t.scale if name == 'sum' else max(t.scale, 6)
            r = Column(type='numeric', precision=38, scale=sc)
            return f"tsql_d{name}({d}{a}){ov}", r
        if t.type in ('money', 'smallmoney'):
            return f"tsql_d{name}({d}{a}){ov}", Column(type='money')
        if t.type in ('float', 'real'):
            return f'{name}({d}{a}){ov}', Column(type='float')
        r = BIG if t.type == 'bigint' else INT
        if name == 'avg':
            return f'CAST(avg({d}{a}){ov} AS INTEGER)', r
        return f'sum({d}{a}){ov}', r
    if name in ('row_number', 'rank', 'dense_rank', 'ntile'):
        args = ', '.join(c.expr(a, scope)[0] for a in e.args)
        return f'{name}({args}) {over(c, e, scope)}', BIG
    if name in ('string_agg',):
        a, t = c.expr(e.args[0], scope)
        sep, _ = c.expr(e.args[1], scope)
        return f'group_concat({a}, {sep})', _string_result(t, -1 if t.length < 0 else 8000)
    if name in ('isnull', 'coalesce'):
        if name == 'isnull' and len(e.args) != 2:
            raise err(174, 15, 1, 'The isnull function requires 2 argument(s).', True)
        parts = [c.expr(a, scope) for a in e.args]
        r = parts[0][1] if name == 'isnull' else ty.common_type([t for _, t in parts])
        r = Column(type=r.type, length=r.length, precision=r.precision, scale=r.scale,
                   nullable=parts[-1][1].nullable)
        return 'coalesce(' + ', '.join(ty_coerce(sq, t, r) for sq, t in parts) + ')', r
    if name == 'nullif':
        a, ta = c.expr(e.args[0], scope)
        cond = c.compare('=', e.args[0], e.args[1], scope)
        return f'CASE WHEN {cond} THEN NULL ELSE {a} END', ta
    if name == 'iif':
        from sqlengine_parse import N
        return c.e_case(N('case', operand=None, whens=[(e.args[0], e.args[1])],
                          other=e.args[2]), scope)
    if name == 'concat':
        parts = [c.expr(a, scope) for a in e.args]
        uni = any(ty.is_unicode(t) for _, t in parts)
        r = Column(type='nvarchar' if uni else 'varchar', length=-1 if any(
            t.length < 0 for _, t in parts) else min(sum(max(t.length, 30) if not ty.is_string(t)
                                                        else t.length for _, t in parts),
                                                    4000 if uni else 8000))
        pieces = [f"coalesce({ty_coerce(sq, t, Column(type='nvarchar', length=-1))}, '')"
                  for sq, t in parts]
        return '(' + ' || '.join(pieces) + ')', r
    if name in FUNCS:
        rt, _ = FUNCS[name]
        parts = [c.expr(a, scope) for a in e.args]
        ts = [t for _, t in parts]
        try:
            r = rt(ts) if ts or name in NULL_PASS else rt([Column()])
        except IndexError:
            raise err(174, 15, 1, f'The {name} function requires more argument(s).', True)
        argtypes = ','.join(ty.type_text(t) for t in ts)
        args = ''.join(', ' + sq for sq, _ in parts)
        return f"tsql_fn('{name}', '{ty.type_text(r)}', '{argtypes}'{args})", r
    raise err(195, 15, 10, f"'{name}' is not a recognized built-in function name.", True)


def ty_coerce(sql, src, dst):
    from sqlengine_query import coerce
    return coerce(sql, src, dst)


def over(c, e, scope):
    part, order = e.over
    out = []
    if part:
        out.append('PARTITION BY ' + ', '.join(c.expr(p, scope)[0] for p in part))
    if order:
        out.append('ORDER BY ' + ', '.join(c.expr(o, scope)[0] + (' DESC' if d else '')
                                           for o, d in order))
    return 'OVER (' + ' '.join(out) + ')'


def _catalog_function(s, name, vals):
    i = Column(type='int')
    dec = Column(type='numeric', precision=38, scale=0)
    if name == 'object_id':
        return i, s.object_id(str(vals[0])) if vals and vals[0] is not None else None
    if name == 'db_name':
        dbs = s.engine.databases
        n = vals[0] if vals else None
        return Column(type='nvarchar', length=128), (
            s.database if n is None else dbs[n - 1] if 0 < n <= len(dbs) else None)
    if name == 'object_name':
        return Column(type='nvarchar', length=128), None
    if name == 'type_id':
        return i, None
    parts = [p.strip('[]"') for p in str(vals[0]).split('.')]
    t = s.table(parts, must=False)
    if name == 'col_length':
        c = t.col(str(vals[1])) if t else None
        if c is None:
            return Column(type='smallint'), None
        n = c.length
        if c.type in ('nchar', 'nvarchar'):
            n = -1 if n < 0 else n * 2
        return Column(type='smallint'), n
    if t is None or not t.idents:
        return dec, None
    seed, incr = next(iter(t.idents.values()))
    if name == 'ident_seed':
        return dec, D(seed)
    if name == 'ident_incr':
        return dec, D(incr)
    with s.engine.lock:
        cur = s.engine.identity.get((t.db, t.name.lower()))
    if cur is None:
        col = next(iter(t.idents))
        row = s.con.execute(f'SELECT max("{col}") FROM "{t.db}"."{t.name}"').fetchone()
        cur = row[0] if row and row[0] is not None else seed
    return dec, D(cur)


# ---------------------------------------------------------------------------------------------
# SQLite helper functions (registered on each session's connection)

def sqlite_functions(session):
    def guard(f):
        def run(*a):
            try:
                return f(*a)
            except EngineError as e:
                session.fn_error = e
                raise
            except (ValueError, ArithmeticError, TypeError, OverflowError) as e:
                session.fn_error = err(8115, 16, 2, f'Arithmetic overflow error: {e}')
                raise
        return run

    def cast(v, src, dst, style, try_, tbl, col):
        if v is None:
            return None
        s, d = type_from_text(src), type_from_text(dst)
        try:
            return encode(d, convert(decode(s, v), s, d, style, (tbl, col) if tbl else None))
        except EngineError:
            if try_:
                return None
            raise

    def arith(op, a, b, sa, sb, sr):
        if a is None or b is None:
            return None
        ta, tb, tr = type_from_text(sa), type_from_text(sb), type_from_text(sr)
        return encode(tr, ty.arith(op, decode(ta, a), decode(tb, b), ta, tb, tr))

    def neg(a, sa):
        if a is None:
            return None
        t = type_from_text(sa)
        v = decode(t, a)
        if t.type in ty.INTS:
            lo, _ = ty.INT_RANGE[t.type]
            if v == lo:
                raise err(8115, 16, 2, f'Arithmetic overflow error converting expression to '
                          f'data type {t.type}.')
        return encode(t, ty.DCTX.minus(v) if isinstance(v, ty.D) else -v)

    def cmp(a, b, sa, sb):
        if a is None or b is None:
            return None
        x = decode(type_from_text(sa), a)
        y = decode(type_from_text(sb), b)
        x = D(repr(x)) if isinstance(x, float) else D(x)
        y = D(repr(y)) if isinstance(y, float) else D(y)
        return (x > y) - (x < y)

    def call(name, sr, sargs, *args):
        types = [type_from_text(x) for x in sargs.split(',')] if sargs else []
        vals = [decode(t, v) for t, v in zip(types, args)]
        if any(v is None for v in vals) and name not in ('charindex', 'concat', 'round'):
            return None
        if name in ('charindex', 'round') and any(v is None for v in vals[:2]):
            return None
        r = type_from_text(sr)
        v = FUNCS[name][1](vals, types)
        if v is None:
            return None
        if r.type in ty.STRINGS and r.length > 0 and isinstance(v, str):
            v = v[:r.length]
        return encode(r, v)

    def rowversion(db):
        return session.engine.next_rowversion(db).to_bytes(8, 'big')

    return {'tsql_cast': guard(cast), 'tsql_arith': guard(arith), 'tsql_neg': guard(neg),
            'tsql_cmp': guard(cmp), 'tsql_fn': guard(call), 'tsql_like': guard(like),
            'tsql_rv': guard(rowversion)}
