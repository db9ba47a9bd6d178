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


# sp_table_type_columns_100: (ODBC DATA_TYPE, SS_DATA_TYPE, PRECISION, LENGTH) by column type;
# the text and binary precisions and lengths come from the declared length.
_CATALOG_TYPES = {
    'int': (4, 0x26, 10, 4), 'bigint': (-5, 0x26, 19, 8), 'smallint': (5, 0x26, 5, 2),
    'tinyint': (-6, 0x26, 3, 1), 'bit': (-7, 0x32, 1, 1), 'float': (6, 0x6D, 15, 8),
    'real': (7, 0x6D, 7, 4), 'decimal': (3, 0x6A, None, None), 'numeric': (2, 0x6C, None, None),
    'money': (3, 0x6E, 19, 21), 'smallmoney': (3, 0x6E, 10, 12), 'datetime': (11, 0x6F, 23, 16), 'uniqueidentifier': (-11, 0x25, 36, 16),
    'nvarchar': (-9, 0x27, None, None), 'nchar': (-8, 0x27, None, None),
    'varchar': (12, 0x27, None, None), 'char': (1, 0x27, None, None),
    'varbinary': (-3, 0x25, None, None), 'binary': (-2, 0x25, None, None),
}
CATALOG_COLUMNS = [
    Column('TABLE_QUALIFIER', 'nvarchar', 128), Column('TABLE_OWNER', 'nvarchar', 128),
    Column('TABLE_NAME', 'nvarchar', 128), Column('COLUMN_NAME', 'nvarchar', 128),
    Column('DATA_TYPE', 'smallint'), Column('TYPE_NAME', 'nvarchar', 128),
    Column('PRECISION', 'int'), Column('LENGTH', 'int'), Column('SCALE', 'smallint'),
    Column('NULLABLE', 'smallint'), Column('CHAR_OCTET_LENGTH', 'int'),
    Column('ORDINAL_POSITION', 'int'), Column('SS_DATA_TYPE', 'tinyint')]


def table_type_columns(request, params):
    """(status, outputs) of sp_table_type_columns_100 @table_name, @table_owner: the columns
    of a table type made by CREATE TYPE ... AS TABLE."""
    args = {(p.name or '').lstrip('@').lower(): p.value for p in params}
    name = args.get('table_name') or (params[0].value if params else None)
    if not isinstance(name, str):
        request.error(201, 4, 16, "Procedure or function 'sp_table_type_columns_100' expects "
                      "parameter '@table_name', which was not supplied.")
        return 0, []
    engine = request.conn.server.engine
    with engine.lock:
        columns = list(getattr(engine, 'table_types', {}).get(name.lower(), []))
    database = getattr(request.conn.session, 'database', '')
    rows = []
    for i, c in enumerate(columns, 1):
        t = c.type.lower()
        odbc, ss, precision, length = _CATALOG_TYPES.get(t, (None, None, None, None))
        if odbc is None:
            request.error(50000, 1, 16, f"Table type columns of type '{t}' are not catalogued.")
            return 0, []
        octets = None
        if t in ('nvarchar', 'nchar', 'varchar', 'char', 'varbinary', 'binary'):
            chars = c.length if c.length > 0 else 1
            octets = chars * 2 if t.startswith('n') else chars
            precision, length = chars, octets
        if t in ('decimal', 'numeric'):
            precision, length = c.precision or 18, (c.precision or 18) + 2
        scale = c.scale if t in ('decimal', 'numeric') else 0 if ss in (0x26, 0x32) else None
        rows.append([database, args.get('table_owner') or 'dbo', name, c.name, odbc, t, precision,
                     length, scale, 1 if c.nullable else 0, octets, i, ss])
    request.result_rows(CATALOG_COLUMNS, rows)
    return 0, []
