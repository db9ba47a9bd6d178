"""More catalog answers of the test server, in SQL Server's column layouts (schema dbo only):
the rowset procedures the metadata kinds call (sp_procedures_rowset2,
sp_procedure_params_100_rowset2, sp_indexes_rowset, sp_table_constraints_rowset) and the
catalog views applications and the library query: INFORMATION_SCHEMA.TABLES, COLUMNS,
TABLE_CONSTRAINTS, KEY_COLUMN_USAGE and SCHEMATA, sys.objects, sys.indexes, sys.schemas and
sys.databases, and the compatibility views sysobjects, sysindexes and sysdatabases.

A view is read into a temporary table of the session each time a statement names it, so it
shows the catalog as it is at that moment. Importing the module adds the procedures to the
catalog's table and schema_name() to the functions."""
import sqlengine_catalog as catalog
import sqlengine_funcs as fn
from sqlengine_catalog import PARAM_COLUMNS, _arg, _bare, _name, _tables
from sqlengine_types import Column, encode, storage_affinity

_SCHEMAS = {1: 'dbo', 2: 'guest', 3: 'INFORMATION_SCHEMA', 4: 'sys'}
_DBO = 1
_PROC_ID_BASE = 1000          # ids the engine gives procedures (Session.object_id)
_CONSTRAINT_ID_BASE = 500000  # ids of PRIMARY KEY and UNIQUE constraints: base + rowid
_CONSTRAINT_TYPES = {'pk': 'PRIMARY KEY', 'uq': 'UNIQUE'}
_SYSINDEX_UNIQUE, _SYSINDEX_PK, _SYSINDEX_UQ = 2, 0x800, 0x1000


def _q(name):
    return '"' + name.replace('"', '""') + '"'


def _c(name, type_='int', length=0, **kw):
    return Column(name=name, type=type_, length=length, **kw)


def _text(name, length):
    return _c(name, 'varchar', length)


def _schema_ok(schema):
    return schema is None or schema.lower() == 'dbo'


def _same(a, b):
    return a is None or (b is not None and a.lower() == b.lower())


# -- the catalog of one database ----------------------------------------------------------------

def _table_ids(s, db):
    return s.con.execute(f"SELECT name, id FROM {_q(db)}.__tds_objects WHERE type = 'U' ORDER BY name").fetchall()


def _constraints(s, db, table=None):
    """(rowid, name, table, kind 'pk'|'uq', [columns]) of the PRIMARY KEY and UNIQUE constraints."""
    sql = f'SELECT rowid, name, tbl, kind, cols FROM {_q(db)}.__tds_cons'
    rows = s.con.execute(sql + (' WHERE tbl = ?' if table else '') + ' ORDER BY rowid',
                         (table,) if table else ()).fetchall()
    return [(r, n, t, k, c.split('\x01')) for r, n, t, k, c in rows if k in _CONSTRAINT_TYPES]


def _indexes(s, db, table):
    """(name, primary key, unique, unique constraint, [columns]) of a table's indexes: its
    constraints' indexes, then those of CREATE INDEX."""
    out = [(n, k == 'pk', True, k == 'uq', cols) for _, n, _, k, cols in _constraints(s, db, table)]
    for name, in s.con.execute(f"SELECT name FROM {_q(db)}.sqlite_master WHERE type = 'index' AND "
                               'sql IS NOT NULL AND tbl_name = ? COLLATE NOCASE ORDER BY name', (table,)):
        cols = [r[2] for r in s.con.execute(f'PRAGMA {_q(db)}.index_info({_q(name)})')]
        out.append((name, False, False, False, cols))
    return out


def _columns(s, db, table):
    return s.con.execute(f'SELECT ord, name, type, length, prec, scale, nullable, dflt FROM {_q(db)}.__tds_columns '
                         'WHERE tbl = ? ORDER BY ord', (table,)).fetchall()


def _procedures(s):
    with s.engine.lock:
        return [(_bare(p.name), _PROC_ID_BASE + i) for i, p in enumerate(s.engine.procedures.values())]


# -- the rowset procedures -------------------------------------------------------------------

def sp_procedures_rowset2(s, args):
    """(procedure_schema, procedure_name): every procedure, named "name;1"."""
    schema, name = _arg(args, 0, '@procedure_schema'), _arg(args, 1, '@procedure_name')
    cols = [_name('PROCEDURE_CATALOG'), _name('PROCEDURE_SCHEMA'), _c('PROCEDURE_NAME', 'nvarchar', 134),
            _c('PROCEDURE_TYPE', 'smallint'), _c('PROCEDURE_DEFINITION', 'nvarchar', 1),
            _c('DESCRIPTION', 'nvarchar', 1), _c('DATE_CREATED', 'datetime'), _c('DATE_MODIFIED', 'datetime')]
    if not _schema_ok(schema):
        return cols, []
    db_procedure_type = 2  # DB_PT_PROCEDURE
    return cols, [(s.database, 'dbo', p + ';1', db_procedure_type, None, None, None, None)
                  for p, _ in sorted(_procedures(s)) if _same(name, p)]


PARAM_100_COLUMNS = PARAM_COLUMNS + [
    _name('SS_XML_SCHEMACOLLECTION_CATALOGNAME'), _name('SS_XML_SCHEMACOLLECTION_SCHEMANAME'),
    _name('SS_XML_SCHEMACOLLECTIONNAME'), _name('SS_UDT_CATALOGNAME'), _name('SS_UDT_SCHEMANAME'),
    _name('SS_UDT_NAME'), _c('SS_UDT_ASSEMBLY_TYPENAME', 'nvarchar', -1), _name('SS_TYPE_CATALOGNAME'),
    _name('SS_TYPE_SCHEMANAME'), _c('SS_DATETIME_PRECISION', 'int')]


def sp_procedure_params_100_rowset2(s, args):
    """(procedure_schema, parameter_name): the parameters of every procedure."""
    schema, param = _arg(args, 0, '@procedure_schema'), _arg(args, 1, '@parameter_name')
    if not _schema_ok(schema):
        return PARAM_100_COLUMNS, []
    _, rows = catalog.sp_procedure_params_rowset(
        s, {'#0': (None, None), '#3': (None, param)} if param is not None else {'#0': (None, None)})
    extra = (None,) * (len(PARAM_100_COLUMNS) - len(PARAM_COLUMNS))
    return PARAM_100_COLUMNS, [r + extra for r in rows]


INDEX_COLUMNS = [
    _name('TABLE_CATALOG'), _name('TABLE_SCHEMA'), _name('TABLE_NAME'), _name('INDEX_CATALOG'),
    _name('INDEX_SCHEMA'), _name('INDEX_NAME'), _c('PRIMARY_KEY', 'bit'), _c('UNIQUE', 'bit'),
    _c('CLUSTERED', 'bit'), _c('TYPE', 'smallint'), _c('FILL_FACTOR'), _c('INITIAL_SIZE'), _c('NULLS'),
    _c('SORT_BOOKMARKS', 'bit'), _c('AUTO_UPDATE', 'bit'), _c('NULL_COLLATION'), _c('ORDINAL_POSITION'),
    _name('COLUMN_NAME'), _c('COLUMN_GUID', 'uniqueidentifier'), _c('COLUMN_PROPID'),
    _c('COLLATION', 'smallint'), _c('CARDINALITY'), _c('PAGES'), _c('FILTER_CONDITION', 'nvarchar', 1),
    _c('INTEGRATED', 'bit')]
_IT_BTREE, _NC_LOW, _COLLATION_ASC = 1, 4, 1


def sp_indexes_rowset(s, args):
    """(table_name, index_name, table_schema): a row per index column."""
    table, index = _arg(args, 0, '@table_name'), _arg(args, 1, '@index_name')
    schema = _arg(args, 2, '@table_schema')
    rows = []
    for t in _tables(s, schema):
        if not _same(table, t):
            continue
        count = s.con.execute(f'SELECT count(*) FROM {_q(s.database)}.{_q(t)}').fetchone()[0]
        for name, pk, unique, _, cols in _indexes(s, s.database, t):
            if not _same(index, name):
                continue
            for i, c in enumerate(cols):
                rows.append((s.database, 'dbo', t, s.database, 'dbo', name, pk, unique, pk, _IT_BTREE, 0,
                             None, None, False, True, _NC_LOW, i + 1, c, None, None, _COLLATION_ASC,
                             count, None, None, True))
    return INDEX_COLUMNS, rows


CONSTRAINT_COLUMNS = [
    _name('CONSTRAINT_CATALOG'), _name('CONSTRAINT_SCHEMA'), _name('CONSTRAINT_NAME'), _name('TABLE_CATALOG'),
    _name('TABLE_SCHEMA'), _name('TABLE_NAME'), _c('CONSTRAINT_TYPE', 'nvarchar', 11),
    _c('IS_DEFERRABLE', 'bit'), _c('INITIALLY_DEFERRED', 'bit'), _c('DESCRIPTION', 'nvarchar', 1)]


def sp_table_constraints_rowset(s, args):
    """(table_name, table_schema, table_catalog, constraint_name, constraint_schema,
    constraint_catalog, constraint_type)."""
    table, schema, db = (_arg(args, i, n) for i, n in
                         enumerate(('@table_name', '@table_schema', '@table_catalog')))
    name, cschema, cdb, kind = (_arg(args, i, n) for i, n in enumerate(
        ('@constraint_name', '@constraint_schema', '@constraint_catalog', '@constraint_type'), 3))
    if not _schema_ok(schema) or not _schema_ok(cschema) or not _same(db, s.database) or not _same(cdb, s.database):
        return CONSTRAINT_COLUMNS, []
    rows = []
    for _, cname, t, k, _ in _constraints(s, s.database):
        text = _CONSTRAINT_TYPES[k]
        if _same(table, t) and _same(name, cname) and _same(kind, text):
            rows.append((s.database, 'dbo', cname, s.database, 'dbo', t, text, False, False, None))
    return CONSTRAINT_COLUMNS, rows


catalog.PROCS.update({
    'sp_procedures_rowset2': sp_procedures_rowset2,
    'sp_procedure_params_100_rowset2': sp_procedure_params_100_rowset2,
    'sp_indexes_rowset': sp_indexes_rowset,
    'sp_table_constraints_rowset': sp_table_constraints_rowset,
})


# -- the catalog views -----------------------------------------------------------------------

def _n(name, length=128):
    return _c(name, 'nvarchar', length)


def v_tables(s, db):
    cols = [_n('TABLE_CATALOG'), _n('TABLE_SCHEMA'), _n('TABLE_NAME'), _text('TABLE_TYPE', 10)]
    return cols, [(db, 'dbo', t, 'BASE TABLE') for t, _ in _table_ids(s, db)]


_NUMERIC_PRECISION = {'tinyint': 3, 'smallint': 5, 'int': 10, 'bigint': 19, 'real': 24, 'float': 53,
                      'money': 19, 'smallmoney': 10}
_CHAR_TYPES = ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary')
_LOB_CHARS = {'text': 2147483647, 'ntext': 1073741823, 'image': 2147483647, 'xml': -1}


def _column_row(db, table, ordinal, name, t, length, prec, scale, nullable, dflt):
    chars = octets = None
    if t in _CHAR_TYPES:
        chars = length if length and length > 0 else -1
        octets = chars * 2 if t.startswith('n') and chars > 0 else chars
    elif t in _LOB_CHARS:
        chars = _LOB_CHARS[t]
        octets = chars * 2 if t == 'ntext' else chars
    precision = radix = num_scale = dt_precision = None
    if t in ('decimal', 'numeric'):
        precision, radix, num_scale = prec, 10, scale
    elif t in _NUMERIC_PRECISION:
        precision = _NUMERIC_PRECISION[t]
        radix = 2 if t in ('real', 'float') else 10
        num_scale = None if t in ('real', 'float') else 4 if 'money' in t else 0
    elif t in ('datetime', 'smalldatetime', 'date'):
        dt_precision = {'datetime': 3, 'smalldatetime': 0, 'date': 0}[t]
    elif t in ('time', 'datetime2', 'datetimeoffset'):
        dt_precision = scale
    charset = collation = None
    if t in ('char', 'varchar', 'text'):
        charset, collation = 'iso_1', 'SQL_Latin1_General_CP1_CI_AS'
    elif t in ('nchar', 'nvarchar', 'ntext'):
        charset, collation = 'UNICODE', 'SQL_Latin1_General_CP1_CI_AS'
    return (db, 'dbo', table, name, ordinal + 1, catalog.default_definition(dflt),
            'YES' if nullable else 'NO', t, chars, octets, precision, radix, num_scale, dt_precision,
            None, None, charset, None, None, collation, None, None, None)


def v_columns(s, db):
    cols = [_n('TABLE_CATALOG'), _n('TABLE_SCHEMA'), _n('TABLE_NAME'), _n('COLUMN_NAME'), _c('ORDINAL_POSITION'),
            _n('COLUMN_DEFAULT', 4000), _text('IS_NULLABLE', 3), _n('DATA_TYPE'), _c('CHARACTER_MAXIMUM_LENGTH'),
            _c('CHARACTER_OCTET_LENGTH'), _c('NUMERIC_PRECISION', 'tinyint'),
            _c('NUMERIC_PRECISION_RADIX', 'smallint'), _c('NUMERIC_SCALE'), _c('DATETIME_PRECISION', 'smallint'),
            _n('CHARACTER_SET_CATALOG'), _n('CHARACTER_SET_SCHEMA'), _n('CHARACTER_SET_NAME'),
            _n('COLLATION_CATALOG'), _n('COLLATION_SCHEMA'), _n('COLLATION_NAME'), _n('DOMAIN_CATALOG'),
            _n('DOMAIN_SCHEMA'), _n('DOMAIN_NAME')]
    rows = [_column_row(db, t, *c) for t, _ in _table_ids(s, db) for c in _columns(s, db, t)]
    return cols, rows


def v_table_constraints(s, db):
    cols = [_n('CONSTRAINT_CATALOG'), _n('CONSTRAINT_SCHEMA'), _n('CONSTRAINT_NAME'), _n('TABLE_CATALOG'),
            _n('TABLE_SCHEMA'), _n('TABLE_NAME'), _text('CONSTRAINT_TYPE', 11), _text('IS_DEFERRABLE', 2),
            _text('INITIALLY_DEFERRED', 2)]
    return cols, [(db, 'dbo', n, db, 'dbo', t, _CONSTRAINT_TYPES[k], 'NO', 'NO')
                  for _, n, t, k, _ in _constraints(s, db)]


def v_key_column_usage(s, db):
    cols = [_n('CONSTRAINT_CATALOG'), _n('CONSTRAINT_SCHEMA'), _n('CONSTRAINT_NAME'), _n('TABLE_CATALOG'),
            _n('TABLE_SCHEMA'), _n('TABLE_NAME'), _n('COLUMN_NAME'), _c('ORDINAL_POSITION')]
    return cols, [(db, 'dbo', n, db, 'dbo', t, c, i + 1)
                  for _, n, t, _, cs in _constraints(s, db) for i, c in enumerate(cs)]


def v_schemata(s, db):
    cols = [_n('CATALOG_NAME'), _n('SCHEMA_NAME'), _n('SCHEMA_OWNER'), _text('DEFAULT_CHARACTER_SET_CATALOG', 6),
            _text('DEFAULT_CHARACTER_SET_SCHEMA', 3), _n('DEFAULT_CHARACTER_SET_NAME')]
    return cols, [(db, n, n if n != 'INFORMATION_SCHEMA' else 'dbo', None, None, 'iso_1')
                  for _, n in sorted(_SCHEMAS.items())]


def _objects(s, db):
    """(name, id, type, parent id) of every object: tables, procedures (in every database:
    the engine keeps them server-wide) and PRIMARY KEY and UNIQUE constraints."""
    ids = dict((t.lower(), i) for t, i in _table_ids(s, db))
    out = [(t, i, 'U', 0) for t, i in _table_ids(s, db)]
    out += [(p, i, 'P', 0) for p, i in _procedures(s)]
    out += [(n, _CONSTRAINT_ID_BASE + r, 'PK' if k == 'pk' else 'UQ', ids.get(t.lower(), 0))
            for r, n, t, k, _ in _constraints(s, db)]
    return out


_TYPE_DESC = {'U': 'USER_TABLE', 'P': 'SQL_STORED_PROCEDURE', 'PK': 'PRIMARY_KEY_CONSTRAINT',
              'UQ': 'UNIQUE_CONSTRAINT'}


def v_sysobjects(s, db):
    cols = [_n('name'), _c('id'), _c('xtype', 'char', 2), _c('uid', 'smallint'), _c('info', 'smallint'),
            _c('status'), _c('base_schema_ver'), _c('replinfo'), _c('parent_obj'), _c('crdate', 'datetime'),
            _c('ftcatid', 'smallint'), _c('schema_ver'), _c('stats_schema_ver'), _c('type', 'char', 2),
            _c('userstat', 'smallint'), _c('sysstat', 'smallint'), _c('indexdel', 'smallint'),
            _c('refdate', 'datetime'), _c('version'), _c('deltrig'), _c('instrig'), _c('updtrig'), _c('seltrig'),
            _c('category'), _c('cache', 'smallint')]
    return cols, [(n, i, t, _DBO, 0, 0, 0, 0, p, None, 0, 0, 0, t, 1 if t == 'U' else 0, 0, 0, None, 0, 0, 0, 0,
                   0, 0, 0) for n, i, t, p in _objects(s, db)]


def v_sys_objects(s, db):
    cols = [_n('name'), _c('object_id'), _c('principal_id'), _c('schema_id'), _c('parent_object_id'),
            _c('type', 'char', 2), _n('type_desc', 60), _c('create_date', 'datetime'),
            _c('modify_date', 'datetime'), _c('is_ms_shipped', 'bit'), _c('is_published', 'bit'),
            _c('is_schema_published', 'bit')]
    return cols, [(n, i, None, _DBO, p, t, _TYPE_DESC[t], None, None, False, False, False)
                  for n, i, t, p in _objects(s, db)]


def _index_rows(s, db):
    """(table id, index id, name, primary key, unique, unique constraint, key count)."""
    out = []
    for t, tid in _table_ids(s, db):
        for n, (name, pk, unique, uq, cols) in enumerate(_indexes(s, db, t)):
            out.append((tid, n + 1, name, pk, unique, uq, len(cols)))
    return out


def v_sysindexes(s, db):
    cols = [_c('id'), _c('status'), _c('indid', 'smallint'), _c('keycnt', 'smallint'), _c('groupid', 'smallint'),
            _c('dpages'), _c('reserved'), _c('used'), _c('rowcnt', 'bigint'), _c('rowmodctr'),
            _c('OrigFillFactor', 'tinyint'), _n('name'), _c('rows')]
    rows = []
    for tid, iid, name, pk, unique, uq, keys in _index_rows(s, db):
        status = (_SYSINDEX_UNIQUE if unique else 0) | (_SYSINDEX_PK if pk else 0) | (_SYSINDEX_UQ if uq else 0)
        rows.append((tid, status, iid, keys, 1, 0, 0, 0, 0, 0, 0, name, 0))
    return cols, rows


def v_sys_indexes(s, db):
    cols = [_c('object_id'), _n('name'), _c('index_id'), _c('type', 'tinyint'), _n('type_desc', 60),
            _c('is_unique', 'bit'), _c('data_space_id'), _c('ignore_dup_key', 'bit'), _c('is_primary_key', 'bit'),
            _c('is_unique_constraint', 'bit'), _c('fill_factor', 'tinyint'), _c('is_padded', 'bit'),
            _c('is_disabled', 'bit'), _c('is_hypothetical', 'bit'), _c('allow_row_locks', 'bit'),
            _c('allow_page_locks', 'bit'), _c('has_filter', 'bit'), _n('filter_definition', -1)]
    clustered, nonclustered = 1, 2
    return cols, [(tid, name, iid, clustered if pk else nonclustered, 'CLUSTERED' if pk else 'NONCLUSTERED',
                   unique, 1, False, pk, uq, 0, False, False, False, True, True, False, None)
                  for tid, iid, name, pk, unique, uq, _ in _index_rows(s, db)]


def v_sys_schemas(s, db):
    return [_n('name'), _c('schema_id'), _c('principal_id')], [(n, i, 1) for i, n in sorted(_SCHEMAS.items())]


def v_sysdatabases(s, db):
    cols = [_n('name'), _c('dbid', 'smallint'), _c('sid', 'varbinary', 85), _c('mode', 'smallint'), _c('status'),
            _c('status2'), _c('crdate', 'datetime'), _c('reserved', 'datetime'), _c('category'),
            _c('cmptlevel', 'tinyint'), _n('filename', 260), _c('version', 'smallint')]
    level = 150
    return cols, [(n, i + 1, b'\x01', 0, 0, 0, None, None, 0, level, None, 0)
                  for i, n in enumerate(s.engine.databases)]


def v_sys_databases(s, db):
    cols = [_n('name'), _c('database_id'), _c('source_database_id'), _c('owner_sid', 'varbinary', 85),
            _c('create_date', 'datetime'), _c('compatibility_level', 'tinyint'), _n('collation_name'),
            _c('user_access', 'tinyint'), _n('user_access_desc', 60), _c('is_read_only', 'bit'),
            _c('state', 'tinyint'), _n('state_desc', 60)]
    return cols, [(n, i + 1, None, b'\x01', None, 150, 'SQL_Latin1_General_CP1_CI_AS', 0, 'MULTI_USER', False, 0,
                   'ONLINE') for i, n in enumerate(s.engine.databases)]


# (schema or None for any, lower name) -> builder; the compatibility views answer in any
# schema (dbo.sysobjects, sys.sysobjects, sysobjects), a user table of that name first.
VIEWS = {
    ('information_schema', 'tables'): v_tables,
    ('information_schema', 'columns'): v_columns,
    ('information_schema', 'table_constraints'): v_table_constraints,
    ('information_schema', 'key_column_usage'): v_key_column_usage,
    ('information_schema', 'schemata'): v_schemata,
    ('sys', 'objects'): v_sys_objects,
    ('sys', 'indexes'): v_sys_indexes,
    ('sys', 'schemas'): v_sys_schemas,
    ('sys', 'databases'): v_sys_databases,
    (None, 'sysobjects'): v_sysobjects,
    (None, 'sysindexes'): v_sysindexes,
    (None, 'sysdatabases'): v_sysdatabases,
}


def find_view(parts):
    """The builder of the catalog view parts name ([db, schema, name] from the right)."""
    schema = parts[-2].lower() if len(parts) >= 2 and parts[-2] else None
    name = parts[-1].lower()
    if schema in ('information_schema', 'sys'):
        return VIEWS.get((schema, name))
    return VIEWS.get((None, name))


def view_table(s, db, parts, table_class):
    """The view as a temporary table of the session filled now, or None when parts name none.
    The temporary table bears the view's own name (the name a query qualifies its columns
    with); a #table can never be called so."""
    build = find_view(parts)
    if build is None:
        return None
    cols, rows = build(s, db)
    name = parts[-1]
    for c in cols:
        c.nullable, c.table, c.base_name = True, name, c.name
    s.con.execute(f'DROP TABLE IF EXISTS temp.{_q(name)}')
    s.con.execute(f'CREATE TABLE temp.{_q(name)} ({", ".join(f"{_q(c.name)} {storage_affinity(c)}" for c in cols)})')
    if rows:
        marks = ', '.join('?' for _ in cols)
        s.con.executemany(f'INSERT INTO temp.{_q(name)} VALUES ({marks})',
                          [[encode(c, v) for c, v in zip(cols, r)] for r in rows])
    return table_class('temp', name, cols, [], {}, {})


fn.FUNCS.setdefault('schema_name', (lambda ts: Column(type='nvarchar', length=128),
                                    lambda a, ts: _SCHEMAS.get(int(a[0])) if a and a[0] is not None else 'dbo'))
