"""Catalog procedures of the test server: sp_databases, sp_tables_rowset2 and
sp_columns_rowset, answered from the engine's own catalog tables with the result columns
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


PROCS = {'sp_databases': sp_databases, 'sp_tables_rowset2': sp_tables_rowset2,
         'sp_columns_rowset': sp_columns_rowset}
