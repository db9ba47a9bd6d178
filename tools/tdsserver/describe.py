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
    'money': (3, 0x6E, 19, 21), 'datetime': (11, 0x6F, 23, 16), 'uniqueidentifier': (-11, 0x25, 36, 16),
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


# sp_procedure_params_rowset (and _managed): OLE DB type codes of the parameter types.
_OLEDB_TYPES = {'int': 3, 'bigint': 20, 'smallint': 2, 'tinyint': 17, 'bit': 11, 'float': 5,
                'real': 4, 'decimal': 131, 'numeric': 131, 'money': 6, 'smallmoney': 6,
                'datetime': 135, 'smalldatetime': 135, 'datetime2': 135, 'datetimeoffset': 146,
                'date': 133, 'time': 145, 'nvarchar': 130, 'nchar': 130, 'ntext': 130,
                'varchar': 129, 'char': 129, 'text': 129, 'varbinary': 128, 'binary': 128,
                'image': 128, 'uniqueidentifier': 72, 'xml': 141, 'sql_variant': 12}
PARAM_COLUMNS = [
    Column('PROCEDURE_CATALOG', 'nvarchar', 128), Column('PROCEDURE_SCHEMA', 'nvarchar', 128),
    Column('PROCEDURE_NAME', 'nvarchar', 128), Column('PARAMETER_NAME', 'nvarchar', 128),
    Column('ORDINAL_POSITION', 'smallint'), Column('PARAMETER_TYPE', 'smallint'),
    Column('PARAMETER_HASDEFAULT', 'bit'), Column('PARAMETER_DEFAULT', 'nvarchar', 255),
    Column('IS_NULLABLE', 'bit'), Column('DATA_TYPE', 'smallint'),
    Column('CHARACTER_MAXIMUM_LENGTH', 'int'), Column('CHARACTER_OCTET_LENGTH', 'int'),
    Column('NUMERIC_PRECISION', 'smallint'), Column('NUMERIC_SCALE', 'smallint'),
    Column('DESCRIPTION', 'nvarchar', 1), Column('TYPE_NAME', 'nvarchar', 128),
    Column('LOCAL_TYPE_NAME', 'nvarchar', 128)]


def _default_text(default):
    """The text of a parameter's default (a literal), or None."""
    if default is None:
        return None
    value = getattr(default, 'value', None)
    if value is None and isinstance(default, dict):
        value = default.get('value')
    return None if value is None else str(value)


def procedure_params(request, params):
    """(status, outputs) of sp_procedure_params_rowset @procedure_name, @group_number,
    @procedure_schema, @parameter_name: @RETURN_VALUE, then the declared parameters."""
    values = [p.value for p in params] + [None] * 4
    name = values[0]
    if not isinstance(name, str):
        request.error(201, 4, 16, "Procedure or function 'sp_procedure_params_rowset' expects "
                      "parameter '@procedure_name', which was not supplied.")
        return 0, []
    declared = request.declared_params(name)
    database = getattr(request.conn.session, 'database', '')
    rows = []
    if declared is not None:
        entries = [('@RETURN_VALUE', Column(type='int'), 4, None)] + \
            [(d[0], d[1], 2 if d[2] else 1, d[3] if len(d) > 3 else None) for d in declared]
        for i, (pname, col, kind, default) in enumerate(entries):
            t = col.type.lower()
            chars = octets = None
            if t in ('nvarchar', 'nchar', 'varchar', 'char', 'varbinary', 'binary'):
                chars = col.length if col.length > 0 else 1073741823 if t.startswith('n') else 2147483647
                octets = chars * 2 if t.startswith('n') and col.length > 0 else chars
            text = _default_text(default)
            rows.append([database, values[2] or 'dbo', name, pname, i, kind, text is not None, text,
                         True, _OLEDB_TYPES.get(t, 12), chars, octets,
                         col.precision or None, col.scale if t in ('decimal', 'numeric') else None,
                         None, t, t])
    request.result_rows(PARAM_COLUMNS, rows)
    return 0, []
