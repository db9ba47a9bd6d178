"""Catalog procedures of the test server: sp_databases, sp_tables_rowset2,
sp_columns_rowset and sp_procedure_params_rowset, answered from the engine's own catalog tables with the result columns
SQL Server documents for them (only user tables in schema dbo)."""
from sqlengine_types import Column

# OLE DB type codes of the declared types (DBTYPE_*).
OLEDB = {'int': 3, 'smallint': 2, 'tinyint': 17, 'bigint': 20, 'bit': 11, 'float': 5, 'real': 4,
         'money': 6, 'decimal': 131, 'numeric': 131, 'datetime': 135, 'date': 133,
         'varchar': 129, 'char': 129, 'nvarchar': 130, 'nchar': 130, 'varbinary': 128,
         'binary': 128, 'timestamp': 128, 'uniqueidentifier': 72}


def _name(n):
    return Column(name=n, type='nvarchar', length=128)


def _arg(args, i):
    v = args.get(f'#{i}')
    return None if v is None else v[1]


def _tables(s, schema):
    if schema is not None and schema.lower() != 'dbo':
        return []
    return [r[0] for r in s.con.execute(f'SELECT name FROM "{s.database}".__tds_objects '
                                        "WHERE type = 'U' ORDER BY name")]


def sp_databases(s, args):
    cols = [_name('DATABASE_NAME'), Column(name='DATABASE_SIZE'), Column(name='REMARKS', type='varchar', length=254)]
    return cols, [(db, 0, None) for db in s.engine.databases]


def sp_tables_rowset2(s, args):
    schema, kind = _arg(args, 0), _arg(args, 1)
    cols = [_name('TABLE_CATALOG'), _name('TABLE_SCHEMA'), _name('TABLE_NAME'),
            _name('TABLE_TYPE'), Column(name='TABLE_GUID', type='uniqueidentifier'),
            Column(name='DESCRIPTION', type='nvarchar', length=1), Column(name='TABLE_PROPID'),
            Column(name='DATE_CREATED', type='datetime'), Column(name='DATE_MODIFIED', type='datetime')]
    if kind is not None and kind.upper() not in [t.strip() for t in 'TABLE'.split(',')]:
        return cols, []
    return cols, [(s.database, 'dbo', t, 'TABLE', None, None, None, None, None) for t in _tables(s, schema)]


def sp_columns_rowset(s, args):
    table, schema, column = _arg(args, 0), _arg(args, 1), _arg(args, 2)
    names = ['TABLE_CATALOG', 'TABLE_SCHEMA', 'TABLE_NAME', 'COLUMN_NAME', 'COLUMN_GUID', 'COLUMN_PROPID',
             'ORDINAL_POSITION', 'COLUMN_HASDEFAULT', 'COLUMN_DEFAULT', 'COLUMN_FLAGS', 'IS_NULLABLE',
             'DATA_TYPE', 'TYPE_GUID', 'CHARACTER_MAXIMUM_LENGTH', 'CHARACTER_OCTET_LENGTH',
             'NUMERIC_PRECISION', 'NUMERIC_SCALE']
    types = {'COLUMN_GUID': 'uniqueidentifier', 'TYPE_GUID': 'uniqueidentifier', 'COLUMN_HASDEFAULT': 'bit',
             'IS_NULLABLE': 'bit', 'DATA_TYPE': 'smallint', 'COLUMN_DEFAULT': 'nvarchar'}
    cols = [_name(n) if n in names[:4] else Column(name=n, type=types.get(n, 'int'),
                                                    length=4000 if n == 'COLUMN_DEFAULT' else 0)
            for n in names]
    rows = []
    for t in _tables(s, schema):
        if table is not None and t.lower() != table.lower():
            continue
        for ordinal, name, ty, length, prec, scale, nullable, dflt in s.con.execute(
                f'SELECT ord, name, type, length, prec, scale, nullable, dflt FROM "{s.database}".__tds_columns '
                'WHERE tbl = ? ORDER BY ord', (t,)):
            if column is not None and name.lower() != column.lower():
                continue
            chars = length if ty in ('varchar', 'char', 'nvarchar', 'nchar') else None
            rows.append((s.database, 'dbo', t, name, None, None, ordinal + 1, dflt is not None, dflt, 0,
                         bool(nullable), OLEDB.get(ty, 0), None, chars,
                         chars * 2 if chars and ty.startswith('n') else chars, prec or None, scale or None))
    return cols, rows


def sp_procedure_params_rowset(s, args):
    """(procedure_name, group_number, procedure_schema, parameter_name): the return value
    (ordinal 0, PARAMETER_TYPE 4), then each parameter (1 input, 2 input-output for OUTPUT)."""
    proc_name, schema, param = _arg(args, 0), _arg(args, 2), _arg(args, 3)
    names = ['PROCEDURE_CATALOG', 'PROCEDURE_SCHEMA', 'PROCEDURE_NAME', 'PARAMETER_NAME', 'ORDINAL_POSITION',
             'PARAMETER_TYPE', 'PARAMETER_HASDEFAULT', 'PARAMETER_DEFAULT', 'IS_NULLABLE', 'DATA_TYPE',
             'CHARACTER_MAXIMUM_LENGTH', 'CHARACTER_OCTET_LENGTH', 'NUMERIC_PRECISION', 'NUMERIC_SCALE',
             'DESCRIPTION', 'TYPE_NAME', 'LOCAL_TYPE_NAME']
    types = {'ORDINAL_POSITION': 'smallint', 'PARAMETER_TYPE': 'smallint', 'PARAMETER_HASDEFAULT': 'bit',
             'IS_NULLABLE': 'bit', 'DATA_TYPE': 'smallint', 'NUMERIC_PRECISION': 'smallint',
             'NUMERIC_SCALE': 'smallint', 'CHARACTER_MAXIMUM_LENGTH': 'int', 'CHARACTER_OCTET_LENGTH': 'int'}
    cols = [Column(name=n, type=types.get(n, 'nvarchar'), length=0 if n in types else 128) for n in names]
    rows = []
    if schema is not None and schema.lower() != 'dbo':
        return cols, rows
    with s.engine.lock:
        procs = [p for p in s.engine.procedures.values()
                 if proc_name is None or p.name.split('.')[-1].strip('[]').lower() == proc_name.lower()]
    for p in procs:
        pname = p.name.split('.')[-1].strip('[]')
        entries = [('@RETURN_VALUE', Column(name='', type='int'), 4, False)]
        entries += [(n, c, 2 if out else 1, d is not None) for n, c, out, d in p.params]
        for ordinal, (n, c, kind, has_default) in enumerate(entries):
            if param is not None and n.lower() != param.lower():
                continue
            chars = c.length if c.type in ('varchar', 'char', 'nvarchar', 'nchar') else None
            rows.append((s.database, 'dbo', pname + ';1', n, ordinal, kind, has_default, None, True,
                         OLEDB.get(c.type, 0), chars, chars * 2 if chars and c.type.startswith('n') else chars,
                         c.precision or None, c.scale or None, None, c.type, c.type))
    return cols, rows


PROCS = {'sp_databases': sp_databases, 'sp_tables_rowset2': sp_tables_rowset2,
         'sp_columns_rowset': sp_columns_rowset, 'sp_procedure_params_rowset': sp_procedure_params_rowset}
