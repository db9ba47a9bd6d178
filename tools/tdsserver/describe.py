"""sp_describe_undeclared_parameters: the types of the parameters a statement uses without
declaring them, deduced from the columns they meet in the statement's table: a comparison or
assignment with a column (`col = @p`, `@p < col`, `SET col = @p`), or a place in the VALUES
list of an INSERT. A parameter met nowhere fails as SQL Server fails one it cannot deduce."""
import re

from sqlengine_types import Column, EngineError
from tdstypes import wire_type

_TABLE = re.compile(r'\b(?:FROM|UPDATE|INSERT\s+(?:INTO\s+)?)\s*((?:\[[^\]]+\]|[\w#]+)'
                    r'(?:\s*\.\s*(?:\[[^\]]+\]|\w+))*)', re.I)
_NAME = r'(?:\[([^\]]+)\]|([A-Za-z_]\w*))'
_OPS = r'(?:=|<>|!=|<=|>=|<|>|\bLIKE\b)'
_PARAM = re.compile(r'(?<![@\w])@([A-Za-z_]\w*)')
_INSERT = re.compile(r'\bINSERT\s+(?:INTO\s+)?\S+\s*(?:\(([^)]*)\))?\s*VALUES\s*\(([^)]*)\)', re.I)
_TEMPORAL_LENGTHS = {'date': 3, 'time': 5, 'datetime2': 8, 'datetimeoffset': 10}

RESULT_COLUMNS = [
    Column('parameter_ordinal', 'int', nullable=False), Column('name', 'nvarchar', 128, nullable=False),
    Column('suggested_system_type_id', 'int'), Column('suggested_system_type_name', 'nvarchar', 256),
    Column('suggested_max_length', 'smallint'), Column('suggested_precision', 'tinyint'),
    Column('suggested_scale', 'tinyint'), Column('suggested_is_input', 'bit'),
    Column('suggested_is_output', 'bit'), Column('formal_parameter_name', 'nvarchar', 128),
    Column('suggested_tds_type_id', 'int'), Column('suggested_tds_length', 'int')]

SYSTEM_TYPE_IDS = {'int': 56, 'bigint': 127, 'smallint': 52, 'tinyint': 48, 'bit': 104,
                   'nvarchar': 231, 'varchar': 167, 'nchar': 239, 'char': 175, 'float': 62,
                   'real': 59, 'decimal': 106, 'numeric': 108, 'money': 60, 'datetime': 61,
                   'date': 40, 'time': 41, 'datetime2': 42, 'datetimeoffset': 43,
                   'varbinary': 165, 'binary': 173, 'uniqueidentifier': 36}


def _unquote(m):
    return m.group(1) or m.group(2)


def type_name(c):
    t = c.type.lower()
    if t in ('nvarchar', 'varchar', 'nchar', 'char', 'varbinary', 'binary'):
        return f'{t}({"max" if c.length < 0 else c.length})'
    if t in ('decimal', 'numeric'):
        return f'{t}({c.precision},{c.scale})'
    return t


def tds_length(c, version):
    wt = wire_type(c, version)
    if c.type.lower() in _TEMPORAL_LENGTHS:
        return _TEMPORAL_LENGTHS[c.type.lower()]
    if wt.kind == 'plp':
        return 0xFFFF
    if wt.kind == 'short':
        return wt.maxlen
    return wt.info[0] if wt.info else 0


def deduce(tsql, columns):
    """{parameter name: Column} for each undeclared parameter of tsql, in order of use."""
    by_name = {c.name.lower(): c for c in columns}
    found = {}
    m = _INSERT.search(tsql)
    if m:
        names = [n.strip().strip('[]') for n in m.group(1).split(',')] if m.group(1) else \
            [c.name for c in columns]
        for name, expr in zip(names, m.group(2).split(',')):
            p = _PARAM.fullmatch(expr.strip())
            if p and name.lower() in by_name:
                found.setdefault(p.group(1).lower(), by_name[name.lower()])
    for p in _PARAM.finditer(tsql):
        key = p.group(1).lower()
        if key in found:
            continue
        before = re.search(_NAME + r'\s*' + _OPS + r'\s*$', tsql[:p.start()], re.I)
        after = re.match(r'\s*' + _OPS + r'\s*(?:\w+\s*\.\s*)?' + _NAME, tsql[p.end():], re.I)
        for hit in (before, after):
            if hit and _unquote(hit).lower() in by_name:
                found[key] = by_name[_unquote(hit).lower()]
                break
    return found


def describe_undeclared(request, params):
    """(status, outputs) of the RPC; the result set goes straight to the response."""
    if not params or not isinstance(params[0].value, str):
        request.error(214, 2, 16, "Procedure expects parameter '@tsql' of type 'ntext/nchar/nvarchar'.")
        return 0, []
    tsql = params[0].value
    m = _TABLE.search(tsql)
    columns = []
    if m:
        parts = [x.strip().strip('[]') for x in m.group(1).split('.')]
        session = request.conn.session
        with request.conn.engine_lock:
            try:
                table = session.table(parts, must=False)
            except EngineError:
                table = None
        columns = table.columns if table else []
    used = []
    for p in _PARAM.finditer(tsql):
        if p.group(1).lower() not in [u.lower() for u in used]:
            used.append(p.group(1))
    found = deduce(tsql, columns)
    rows = []
    for i, name in enumerate(used, 1):
        c = found.get(name.lower())
        if c is None:
            request.error(11508, 1, 16, f"The undeclared parameter '@{name}' cannot be deduced "
                          'from the statement.', 'sp_describe_undeclared_parameters')
            return 0, []
        c = Column(type=c.type, length=c.length, precision=c.precision, scale=c.scale)
        wt = wire_type(c, request.version)
        rows.append([i, '@' + name, SYSTEM_TYPE_IDS.get(c.type.lower()), type_name(c),
                     tds_length(c, request.version), c.precision, c.scale, True, False, '',
                     wt.tds_type, tds_length(c, request.version)])
    request.result_rows(RESULT_COLUMNS, rows)
    return 0, []
