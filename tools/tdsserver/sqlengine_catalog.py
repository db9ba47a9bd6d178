"""Catalog procedures of the test server: sp_databases, sp_tables_rowset2, sp_columns_rowset
and sp_procedure_params_rowset (and _managed), answered from the engine's own catalog tables
with the result columns SQL Server documents for them (only schema dbo). They serve EXEC in a
batch and RPC calls alike."""
from sqlengine_parse import N, tokenize
from sqlengine_types import Column, err

# OLE DB type codes of the declared types (DBTYPE_*).
OLEDB = {'int': 3, 'bigint': 20, 'smallint': 2, 'tinyint': 17, 'bit': 11, 'float': 5, 'real': 4,
         'decimal': 131, 'numeric': 131, 'money': 6, 'smallmoney': 6, 'datetime': 135,
         'smalldatetime': 135, 'datetime2': 135, 'datetimeoffset': 146, 'date': 133, 'time': 145,
         'nvarchar': 130, 'nchar': 130, 'ntext': 130, 'varchar': 129, 'char': 129, 'text': 129,
         'varbinary': 128, 'binary': 128, 'image': 128, 'timestamp': 128, 'uniqueidentifier': 72,
         'xml': 141, 'sql_variant': 12}
_DBTYPE_VARIANT = 12
_TEXT_TYPES = ('nvarchar', 'nchar', 'varchar', 'char', 'varbinary', 'binary')


def default_definition(text):
    """A column default as SQL Server keeps its definition: in parentheses, a lone number
    in two ("((5))"), built-in function names in lower case ("(newsequentialid())"), no
    blanks around parentheses and commas ("('x')", "(N'a b')")."""
    if text is None:
        return None
    toks = [t for t in tokenize(text) if t.text]
    while len(toks) >= 2 and toks[0].text == '(' and toks[-1].text == ')':
        toks = toks[1:-1]
    out, prev = '', None
    for i, t in enumerate(toks):
        piece = t.text
        if t.kind == 'name' and i + 1 < len(toks) and toks[i + 1].text == '(':
            piece = piece.lower()
        unary = prev is not None and prev.text == '-' and (i == 1 or toks[i - 2].text in ('(', ','))
        if out and not unary and prev.text not in ('(', ',', '.') and piece not in ('(', ')', ',', '.'):
            out += ' '
        out += piece
        prev = t
    if len(toks) == 1 and toks[0].kind == 'num' or \
            len(toks) == 2 and toks[0].text == '-' and toks[1].kind == 'num':
        out = f'({out})'
    return f'({out})'


def _name(n):
    return Column(name=n, type='nvarchar', length=128)


def _given(args, i, name=None):
    """(Column, value) of argument i of a catalog procedure, given by place or by name; None
    when it is not given."""
    return args.get(f'#{i}') or next((x for k, x in args.items() if name and k.lower() == name), None)


def _arg(args, i, name=None):
    v = _given(args, i, name)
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
            rows.append((s.database, 'dbo', t, name, None, None, ordinal + 1, dflt is not None,
                         default_definition(dflt), 0,
                         bool(nullable), OLEDB.get(ty, 0), None, chars,
                         chars * 2 if chars and ty.startswith('n') else chars, prec or None, scale or None))
    return cols, rows


# PARAMETER_TYPE of the OLE DB procedure parameter rowset: DBPARAMTYPE_INPUT, _INPUTOUTPUT, _RETURNVALUE.
_PARAM_IN, _PARAM_IN_OUT, _PARAM_RETURN = 1, 2, 4
PARAM_COLUMNS = [
    _name('PROCEDURE_CATALOG'), _name('PROCEDURE_SCHEMA'), _name('PROCEDURE_NAME'), _name('PARAMETER_NAME'),
    Column(name='ORDINAL_POSITION', type='smallint'), Column(name='PARAMETER_TYPE', type='smallint'),
    Column(name='PARAMETER_HASDEFAULT', type='bit'),
    Column(name='PARAMETER_DEFAULT', type='nvarchar', length=255), Column(name='IS_NULLABLE', type='bit'),
    Column(name='DATA_TYPE', type='smallint'), Column(name='CHARACTER_MAXIMUM_LENGTH', type='int'),
    Column(name='CHARACTER_OCTET_LENGTH', type='int'), Column(name='NUMERIC_PRECISION', type='smallint'),
    Column(name='NUMERIC_SCALE', type='smallint'), Column(name='DESCRIPTION', type='nvarchar', length=1),
    _name('TYPE_NAME'), _name('LOCAL_TYPE_NAME')]


def _default_text(default):
    """The text of a parameter's default: a literal's value (a configured default is one),
    None for NULL or an expression."""
    if isinstance(default, N):
        value = getattr(default, 'value', None) if default.kind == 'lit' else None
    else:
        value = default
    return None if value is None else str(value)


def _param_row(s, proc_name, ordinal, pname, col, kind, default):
    t = col.type.lower()
    chars = octets = None
    if t in _TEXT_TYPES:
        wide = t.startswith('n')
        chars = col.length if col.length > 0 else 1073741823 if wide else 2147483647
        octets = chars * 2 if wide and col.length > 0 else chars
    text = _default_text(default)
    return (s.database, 'dbo', proc_name + ';1', pname, ordinal, kind, default is not None, text, True,
            OLEDB.get(t, _DBTYPE_VARIANT), chars, octets, col.precision or None,
            col.scale if t in ('decimal', 'numeric') else None, None, t, t)


def sp_procedure_params_rowset(s, args, called='sp_procedure_params_rowset'):
    """(procedure_name, group_number, procedure_schema, parameter_name): the return value
    (ordinal 0), then each parameter; a NULL name asks for every procedure."""
    if _given(args, 0, '@procedure_name') is None:
        raise err(201, 16, 4, f"Procedure or function '{called}' expects parameter "
                  "'@procedure_name', which was not supplied.")
    proc_name, group = _arg(args, 0, '@procedure_name'), _arg(args, 1, '@group_number')
    schema, param = _arg(args, 2, '@procedure_schema'), _arg(args, 3, '@parameter_name')
    if (schema is not None and schema.lower() != 'dbo') or (group is not None and group != 1):
        return PARAM_COLUMNS, []
    with s.engine.lock:
        procs = [p for p in s.engine.procedures.values()
                 if proc_name is None or _bare(p.name).lower() == proc_name.lower()]
    rows = []
    for p in procs:
        entries = [('@RETURN_VALUE', Column(name='', type='int'), _PARAM_RETURN, None)]
        entries += [(n, c, _PARAM_IN_OUT if out else _PARAM_IN, d) for n, c, out, d in p.params]
        rows += [_param_row(s, _bare(p.name), ordinal, *e) for ordinal, e in enumerate(entries)
                 if param is None or e[0].lower() == param.lower()]
    return PARAM_COLUMNS, rows


def _bare(name):
    return name.split('.')[-1].strip('[]')


PROCS = {'sp_databases': sp_databases, 'sp_tables_rowset2': sp_tables_rowset2,
         'sp_columns_rowset': sp_columns_rowset, 'sp_procedure_params_rowset': sp_procedure_params_rowset,
         'sp_procedure_params_managed':
             lambda s, args: sp_procedure_params_rowset(s, args, 'sp_procedure_params_managed')}
