"""RPC requests: ALL_HEADERS, procedure name or id, parameters; parameter declarations."""
import copy
import re
import threading
from dataclasses import dataclass, field

from tdstypes import TDS72, Column, Reader, WireError, column_of, read_type_info, read_value

PROC_IDS = {1: 'sp_cursor', 2: 'sp_cursoropen', 3: 'sp_cursorprepare', 4: 'sp_cursorexecute',
            5: 'sp_cursorprepexec', 6: 'sp_cursorunprepare', 7: 'sp_cursorfetch',
            8: 'sp_cursoroption', 9: 'sp_cursorclose', 10: 'sp_executesql', 11: 'sp_prepare',
            12: 'sp_execute', 13: 'sp_prepexec', 14: 'sp_prepexecrpc', 15: 'sp_unprepare'}


@dataclass
class Param:
    name: str
    output: bool
    default: bool
    type_info: object
    column: Column
    value: object
    ordinal: int = 0


@dataclass
class RpcCall:
    name: str
    proc_id: int = 0
    flags: int = 0
    params: list = field(default_factory=list)


# The query notification header of the request being read, for the SQL engine (broker.py).
_notification = threading.local()


def take_notification_header():
    """(notify id, SSB deployment, time-out in seconds or 0) of the current request's query
    notification header, once; None without one."""
    h = getattr(_notification, 'header', None)
    _notification.header = None
    return h


def _notification_header(body):
    r = Reader(body)
    notify_id = r.take(r.u16()).decode('utf-16-le', errors='replace')
    deployment = r.take(r.u16()).decode('utf-16-le', errors='replace')
    timeout = r.u32() if r.remaining() >= 4 else 0
    return notify_id, deployment, timeout


def read_all_headers(r, version):
    """Skips ALL_HEADERS (TDS 7.2 on); returns the transaction descriptor it carries, or None.
    A query notification header is kept for take_notification_header."""
    _notification.header = None
    if version < TDS72:
        return None
    start = r.pos
    total = r.u32()
    if total < 4 or start + total > len(r.data):
        raise WireError(f'ALL_HEADERS length {total} is outside the message')
    descriptor = None
    while r.pos < start + total:
        hlen = r.u32()
        hstart = r.pos - 4
        if hlen < 6 or hstart + hlen > start + total:
            raise WireError(f'header of length {hlen} is outside ALL_HEADERS')
        htype = r.u16()
        body = r.take(hlen - 6)
        if htype == 2 and len(body) >= 8:
            descriptor = body[:8]
        elif htype == 1:
            _notification.header = _notification_header(body)
    return descriptor


def parse_rpc(payload, version):
    r = Reader(payload)
    descriptor = read_all_headers(r, version)
    calls = []
    while r.remaining():
        n = r.u16()
        if n == 0xFFFF:
            pid = r.u16()
            call = RpcCall(PROC_IDS.get(pid, f'#{pid}'), proc_id=pid)
        else:
            call = RpcCall(r.take(n * 2).decode('utf-16-le', errors='replace'))
        call.flags = r.u16()
        ordinal = 0
        while r.remaining():
            b = r.data[r.pos]
            if b in (0x80, 0xFF) if version >= TDS72 else b == 0x80:
                r.pos += 1
                break
            name = r.b_varchar()
            status = r.u8()
            ti = read_type_info(r, version)
            value = read_value(r, ti, version)
            call.params.append(Param(name, bool(status & 1), bool(status & 2), ti,
                                     column_of(ti, name), value, ordinal))
            ordinal += 1
        calls.append(call)
    return descriptor, calls


_TYPE_RE = re.compile(r'^\s*(@[\w@#$]+)\s+(?:AS\s+)?([\w.\[\]]+)\s*(?:\(([^)]*)\))?\s*(.*)$', re.I | re.S)


def split_declaration(text):
    parts, depth, cur = [], 0, []
    for ch in text or '':
        if ch == '(':
            depth += 1
        elif ch == ')':
            depth -= 1
        if ch == ',' and depth == 0:
            parts.append(''.join(cur))
            cur = []
        else:
            cur.append(ch)
    if ''.join(cur).strip():
        parts.append(''.join(cur))
    return parts


_DECLARATIONS = {}


def parse_declaration(text):
    """'@a int, @s nvarchar(10) OUTPUT' -> [(name, Column, is_output)]. A long text (the
    declaration of a prepared multi-row statement, sent with every execute) is parsed once;
    each call gets Columns of its own."""
    kept = _DECLARATIONS.get(text)
    if kept is None:
        kept = _parse_declaration(text)
        if len(text or '') > 1000:
            if len(_DECLARATIONS) >= 16:
                _DECLARATIONS.clear()
            _DECLARATIONS[text] = kept
    return [(name, copy.copy(col), out) for name, col, out in kept]


def _parse_declaration(text):
    out = []
    for part in split_declaration(text):
        m = _TYPE_RE.match(part)
        if not m:
            raise WireError(f"Incorrect syntax near '{part.strip()}'.")
        name, tname, args, rest = m.groups()
        tname = tname.strip('[]').lower().split('.')[-1]
        col = Column(name=name, type=tname)
        if args:
            nums = [a.strip() for a in args.split(',')]
            if tname in ('decimal', 'numeric'):
                col.precision = int(nums[0])
                col.scale = int(nums[1]) if len(nums) > 1 else 0
            elif tname in ('time', 'datetime2', 'datetimeoffset'):
                col.scale = int(nums[0])
            elif tname in ('float',):
                col.precision = int(nums[0])
            else:
                col.length = -1 if nums[0].lower() == 'max' else int(nums[0])
        else:
            if tname in ('time', 'datetime2', 'datetimeoffset'):
                col.scale = 7
            elif tname in ('decimal', 'numeric'):
                col.precision = 18
            elif tname in ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary'):
                col.length = 1
        words = rest.upper().split()
        out.append((name, col, 'OUTPUT' in words or 'OUT' in words))
    return out


def bind(params, declared):
    """Binds RPC parameters (named or positional) to declared names.

    Returns ({name: (Column, value)}, [output names], [(name, ordinal, Column)] of outputs)."""
    bound, outputs, out_info = {}, [], []
    by_name = {d[0].lower(): d for d in declared}
    for i, p in enumerate(params):
        if p.name:
            d = by_name.get(p.name.lower() if p.name.startswith('@') else '@' + p.name.lower())
            if d is None:
                raise WireError(f"'{p.name}' is not a parameter for procedure.")
        elif i < len(declared):
            d = declared[i]
        else:
            raise WireError('Too many arguments were supplied.')
        name, col, is_out = d
        if p.column.type == 'table':        # the TVP's own columns, declared by the client
            col = p.column
        bound[name] = (col, None if p.default else p.value)
        if p.output:
            outputs.append(name)
            out_info.append((name, p.ordinal, col))
    for name, col, _ in declared:
        bound.setdefault(name, (col, None))
    return bound, outputs, out_info
