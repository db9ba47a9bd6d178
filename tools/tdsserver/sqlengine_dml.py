"""CREATE TABLE, INSERT, UPDATE, DELETE and SELECT INTO for the SQL engine."""
import hashlib
import re
import sqlite3

import sqlengine_types as ty
from sqlengine_types import Column, err, convert, encode, decode
from sqlengine_parse import Parser, N
from sqlengine_query import Compiler, Scope, cast_sql, run_query, q, key_sql
import sqlengine_locks as locks


def auto_name(kind, table):
    h = hashlib.sha1(f'{kind}{table}'.encode()).hexdigest()[:16].upper()
    return f'{kind.upper()}__{table[:8]}__{h}'


def create_table(s, st):
    db, name = s.resolve_name(st.target)
    cols = [d.col for d in st.cols]
    make_table(s, db, name, cols, st.cons, {d.col.name.lower(): (d.default_text, d.seed, d.incr)
                                            for d in st.cols})


def make_table(s, db, name, cols, cons, extra):
    if (s.temp.get(name.lower()) if db == 'temp' else s.load_table(db, name)) is not None:
        raise err(2714, 16, 6, f"There is already an object named '{name}' in the database.")
    seen = set()
    for c in cols:
        if c.name.lower() in seen:
            raise err(2705, 16, 3, f"Column names in each table must be unique. Column name "
                      f"'{c.name}' in table '{name}' is specified more than once.")
        seen.add(c.name.lower())
    constraints = []
    for cn in cons:
        if cn.kind == 'other':
            continue
        for cc in cn.cols:
            if cc.lower() not in seen:
                raise err(1911, 16, 1, f"Column name '{cc}' does not exist in the target table "
                          "or view.")
        cname = cn.name or auto_name(cn.kind, name)
        if cn.kind == 'pk':
            for c in cols:
                if c.name.lower() in [x.lower() for x in cn.cols]:
                    c.nullable = False
                    c.key = True
        constraints.append((cname, cn.kind, cn.cols))
    defs = []
    for c in cols:
        defs.append(f'{q(c.name)} {ty.storage_affinity(c)}' + ('' if c.nullable else ' NOT NULL'))
    for cname, kind, ccols in constraints:
        defs.append(f"CONSTRAINT {q(cname)} {'PRIMARY KEY' if kind == 'pk' else 'UNIQUE'} "
                    f"({', '.join(map(q, ccols))})")

    def work():
        s.sql(f'CREATE TABLE {q(db)}.{q(name)} ({", ".join(defs)})')
        if db == 'temp':
            return
        for i, c in enumerate(cols):
            dflt, seed, incr = extra.get(c.name.lower(), (None, 1, 1))
            s.sql(f'INSERT INTO {q(db)}.__tds_columns VALUES (:t, :o, :n, :ty, :l, :p, :s, '
                  ':nu, :id, :seed, :incr, :d)',
                  dict(t=name, o=i, n=c.name, ty=c.type, l=c.length, p=c.precision, s=c.scale,
                       nu=int(c.nullable), id=int(c.identity), seed=seed, incr=incr, d=dflt))
        for cname, kind, ccols in constraints:
            s.sql(f'INSERT INTO {q(db)}.__tds_cons VALUES (?, ?, ?, ?)',
                  [cname, name, kind, '\x01'.join(ccols)])
        s.sql(f'INSERT INTO {q(db)}.__tds_objects (name, type) VALUES (?, ?)', [name, 'U'])
    s.atomic(lambda: (work(), s.log_undo(('table', db, name, None))))
    if db == 'temp':
        for c in cols:
            c.table, c.base_name = name, c.name
        defaults = {k: v[0] for k, v in extra.items() if v[0] is not None}
        idents = {c.name.lower(): extra.get(c.name.lower(), (None, 1, 1))[1:]
                  for c in cols if c.identity}
        s.temp[name.lower()] = s_table(db, name, cols, constraints, defaults, idents)


def s_table(db, name, cols, cons, defaults, idents):
    from sqlengine import Table
    return Table(db, name, cols, cons, defaults, idents)


def alter_add(s, st):
    t = s.table(st.target)
    for d in st.cols:
        c = d.col
        if t.col(c.name):
            raise err(2705, 16, 4, f"Column names in each table must be unique. Column name "
                      f"'{c.name}' in table '{t.name}' is specified more than once.")

        def work():
            s.sql(f'ALTER TABLE {q(t.db)}.{q(t.name)} ADD COLUMN {q(c.name)} '
                  f'{ty.storage_affinity(c)}')
            if t.db != 'temp':
                n = len(t.columns)
                s.sql(f'INSERT INTO {q(t.db)}.__tds_columns VALUES (:t, :o, :n, :ty, :l, :p, :s,'
                      ' :nu, :id, :seed, :incr, :d)',
                      dict(t=t.name, o=n, n=c.name, ty=c.type, l=c.length, p=c.precision,
                           s=c.scale, nu=int(c.nullable), id=int(c.identity), seed=d.seed,
                           incr=d.incr, d=d.default_text))
        s.atomic(lambda: (before_ddl(s, t.db, t.name), work()))
        t.columns.append(c)


def display(s, t):
    return f'{s.database if t.db == "temp" else t.db}.dbo.{t.name}'


def identity_value(s, t, cname):
    seed, incr = t.idents[cname.lower()]
    key = (t.db, t.name.lower())
    with s.engine.lock:
        known = key in s.engine.identity
    cur = None
    if not known:
        row = s.con.execute(f'SELECT max({q(cname)}) FROM {q(t.db)}.{q(t.name)}').fetchone()
        cur = row[0]
    return s.engine.next_identity(key, seed, incr, cur)


def source_rows(s, st, t):
    """The rows an INSERT supplies: (types, rows of Python values)."""
    if st.default:
        return [], [()]
    if st.rows is not None:
        types, rows = [], []
        for row in st.rows:
            comp = Compiler(s)
            sqls, ts = [], []
            for e in row:
                if e.kind == 'default':
                    sqls.append('NULL')
                    ts.append(None)
                    continue
                sql, col = comp.expr(e, Scope())
                sqls.append(sql)
                ts.append(col)
            r = s.sql('SELECT ' + ', '.join(sqls), comp.params).fetchone()
            rows.append(tuple((ty.decode(c, v) if c is not None else DEFAULT)
                              for c, v in zip(ts, r)))
            types.append(ts)
        return types, rows
    if st.exec is not None:
        mark = len(s.events)
        s.do_exec(st.exec)
        produced = s.events[mark:]
        del s.events[mark:]
        from sqlengine import ResultSet
        rows, types = [], []
        for ev in produced:
            if isinstance(ev, ResultSet):
                rows.extend(ev.rows)
                types.extend([[c for c in ev.columns]] * len(ev.rows))
            elif not type(ev).__name__ == 'ReturnStatus':
                s.events.append(ev)
        return types, rows
    cols, rows, _ = run_query(s, st.q)
    return [cols] * len(rows), rows


DEFAULT = object()


def before_ddl(s, db, name):
    """Before DDL on a table: it waits for every other session's locks on the table and keeps
    it to itself (as SQL Server's schema lock); inside a transaction the whole table is kept
    for a ROLLBACK."""
    if db != 'temp':
        s.lock_table(db, name, locks.EXCLUSIVE)
    if s.trancount:
        s.log_undo(('table', db, name, locks.snapshot_table(s, db, name)))


def key_columns(t):
    return next((cols for _, kind, cols in t.cons if kind == 'pk'), [])


def target_rows(s, t, alias, frm, where, comp):
    """The rows an UPDATE or DELETE is about to change, each X-locked: (column names,
    {rowid: (key, values as stored)}); None for a #temp table outside a transaction."""
    if t.db == 'temp' and not s.trancount:
        return None
    keys = key_sql(t, alias)
    own = Compiler(s)
    own.row_locks(t, alias, None)
    cond = comp.where_with_locks(own.locks + comp.locks, where)
    values = f', {q(alias)}.*' if s.trancount else ''      # kept for the undo log only
    sql = (f'SELECT {q(alias)}.rowid, {", ".join(keys)}{values} FROM {q(t.db)}.{q(t.name)} '
           f'AS {q(alias)}' + ''.join(', ' + f for f in frm) + (f' WHERE {cond}' if cond else ''))
    cur = s.sql(sql, comp.params)
    n = len(keys)
    cols = [d[0] for d in cur.description[1 + n:]]
    rows = {}
    for r in cur.fetchall():
        rows.setdefault(r[0], (r[1:1 + n], r[1 + n:]))
    for key, _ in rows.values():
        s.lock_row(t.db, t.name, key)
    return cols, rows


def log_change(s, t, verb, before, changed):
    """Record in the undo log what an UPDATE or DELETE did to the rows `before` held; `changed`
    are the (rowid, key...) it reported."""
    if not s.trancount or before is None:
        return
    cols, rows = before
    now = [r[0] for r in changed]
    if verb == 'delete':
        gone = set(now)
        s.log_undo(('insert', t.db, t.name, cols,
                    [(rid, vals) for rid, (_, vals) in rows.items() if rid in gone]))
    elif set(now) <= set(rows):
        s.log_undo(('update', t.db, t.name, cols, [(rid, rows[rid][1]) for rid in now]))
    else:                       # a key that is the rowid changed: back as the rows were
        s.log_undo(('insert', t.db, t.name, cols, [(rid, v) for rid, (_, v) in rows.items()]))
        s.log_undo(('delete', t.db, t.name, now))


def do_insert(s, st):
    t = s.table(st.target)
    if st.default:
        targets = []
    elif st.cols is None:
        targets = [c for c in t.columns if not c.identity and c.type != 'timestamp']
    else:
        targets = []
        for name in st.cols:
            c = t.col(name)
            if c is None:
                raise err(207, 16, 1, f"Invalid column name '{name}'.", True)
            targets.append(c)
    ident_on = s.options.get('identity_insert:' + t.name.lower()) == 'on'
    for c in targets:
        if c.identity and not ident_on:
            raise err(544, 16, 1, f"Cannot insert explicit value for identity column in table "
                      f"'{t.name}' when IDENTITY_INSERT is set to OFF.")
        if c.type == 'timestamp':
            raise err(273, 16, 1, 'Cannot insert an explicit value into a timestamp column. Use '
                      'INSERT with a column list to exclude the timestamp column, or insert a '
                      'DEFAULT into the timestamp column.')
    if id(st) not in s.source_rows:          # run again after a lock wait: the procedure ran
        mark = len(s.events)
        s.source_rows[id(st)] = source_rows(s, st, t), s.events[mark:]
    else:
        s.events.extend(s.source_rows[id(st)][1])
    types, rows = s.source_rows[id(st)][0]
    for r in rows:
        if len(r) != len(targets) and not st.default:
            if len(r) > len(targets):
                raise err(110, 15, 1, 'There are fewer columns in the INSERT statement than '
                          'values specified in the VALUES clause. The number of values in the '
                          'VALUES clause must match the number of columns specified in the '
                          'INSERT statement.', True)
            raise err(109, 15, 1, 'There are more columns in the INSERT statement than values '
                      'specified in the VALUES clause. The number of values in the VALUES clause '
                      'must match the number of columns specified in the INSERT statement.', True)
    where = display(s, t)
    explicit = {c.name.lower() for c in targets}
    full_rows = []
    last_identity = None

    def build():
        nonlocal last_identity
        for ri, r in enumerate(rows):
            vals = {}
            for i, c in enumerate(targets):
                v = r[i]
                if v is DEFAULT:
                    v = column_default(s, t, c)
                else:
                    v = convert(v, types[ri][i], c, assign=(where, c.name))
                vals[c.name.lower()] = v
            for c in t.columns:
                key = c.name.lower()
                if key in explicit:
                    continue
                if c.identity:
                    vals[key] = identity_value(s, t, c.name)
                    last_identity = vals[key]
                elif c.type == 'timestamp':
                    vals[key] = s.engine.next_rowversion(t.db).to_bytes(8, 'big')
                else:
                    vals[key] = column_default(s, t, c)
            for c in t.columns:
                if vals[c.name.lower()] is None and not c.nullable:
                    raise err(515, 16, 2, f"Cannot insert the value NULL into column '{c.name}', "
                              f"table '{where}'; column does not allow nulls. INSERT fails.")
            full_rows.append(vals)
            names = ', '.join(q(c.name) for c in t.columns)
            marks = ', '.join('?' for _ in t.columns)
            try:
                (rid, *key), = s.sql(f'INSERT INTO {q(t.db)}.{q(t.name)} ({names}) VALUES '
                                     f'({marks}) RETURNING {returned}',
                                     [encode(c, vals[c.name.lower()]) for c in t.columns]
                                     ).fetchall()
            except sqlite3.IntegrityError as e:
                raise integrity_error(s, t, e, vals, 'INSERT')
            s.lock_row(t.db, t.name, key or [rid])
            inserted.append(rid)
        s.log_undo(('delete', t.db, t.name, inserted))
    returned = ', '.join(['rowid'] + [q(k) for k in key_columns(t)])
    inserted = []
    s.atomic(build)
    if last_identity is not None:
        s.scope_identity = s.last_identity = last_identity
    s.rowcount = len(full_rows)
    if st.output:
        output_rows(s, t, st.output, full_rows)
    from sqlengine import RowCount
    s.emit(RowCount(len(full_rows), 'insert'))


def column_default(s, t, c):
    text = t.defaults.get(c.name.lower())
    if text is None:
        return None
    p = Parser(text)
    e = p.expr()
    col, v = s.scalar(e)
    return convert(v, col, c)


def integrity_error(s, t, e, vals, verb):
    text = str(e)
    m = re.match(r'NOT NULL constraint failed: [^.]+\.(.+)', text)
    where = display(s, t)
    if m:
        return err(515, 16, 2, f"Cannot insert the value NULL into column '{m.group(1)}', table "
                   f"'{where}'; column does not allow nulls. {verb} fails.")
    m = re.match(r'UNIQUE constraint failed: (.+)', text)
    if m:
        cols = [x.split('.', 1)[-1].lower() for x in m.group(1).split(', ')]
        for cname, kind, ccols in t.cons:
            if [c.lower() for c in ccols] == cols:
                break
        else:
            cname, kind, ccols = auto_name('pk', t.name), 'pk', cols
        shown = []
        for cc in ccols:
            c = t.col(cc)
            v = vals.get(cc.lower()) if vals else None
            shown.append('<NULL>' if v is None else ty.to_text(v, c))
        label = 'PRIMARY KEY' if kind == 'pk' else 'UNIQUE KEY'
        return err(2627, 14, 1, f"Violation of {label} constraint '{cname}'. Cannot insert "
                   f"duplicate key in object 'dbo.{t.name}'. The duplicate key value is "
                   f"({', '.join(shown)}).")
    return err(547, 16, 0, f'The {verb} statement conflicted with a constraint: {text}')


def output_rows(s, t, items, rows, prefix=('inserted',)):
    from sqlengine import ResultSet
    cols, picks = [], []
    for it in items:
        if it.kind == 'star':
            for c in t.columns:
                cols.append(c)
                picks.append(c.name.lower())
            continue
        if it.kind != 'item' or it.e.kind != 'col':
            raise err(102, 15, 1, "Incorrect syntax near 'OUTPUT'.", True)
        c = t.col(it.e.parts[-1])
        if c is None:
            raise err(207, 16, 1, f"Invalid column name '{it.e.parts[-1]}'.", True)
        out = Column(name=it.alias or c.name, type=c.type, length=c.length,
                     precision=c.precision, scale=c.scale, nullable=c.nullable,
                     identity=c.identity)
        cols.append(out)
        picks.append(c.name.lower())
    s.emit(ResultSet(cols, [tuple(r[p] for p in picks) for r in rows]))


def target_scope(s, st):
    t = s.table(st.target.parts)
    alias = st.target.alias or t.name
    scope = Scope()
    scope.add(alias, t, t.columns)
    return t, alias, scope


def do_update(s, st):
    t, alias, scope = target_scope(s, st)
    comp = Compiler(s)
    frm = [comp.source(x, scope) for x in st.frm]
    assigns = []                       # (column, value as SQL)
    where = display(s, t)
    for a in st.sets:
        if a.kind != 'setcol':
            raise err(102, 15, 1, "Incorrect syntax near '='.", True)
        c = t.col(a.col)
        if c is None:
            raise err(207, 16, 1, f"Invalid column name '{a.col}'.", True)
        if c.identity:
            raise err(8102, 16, 1, f"Cannot update identity column '{c.name}'.")
        e = a.e
        if e.kind == 'default':
            text = t.defaults.get(c.name.lower())
            assigns.append((c, comp_default(comp, text, c) if text else 'NULL'))
            continue
        if a.op != '=':
            e = N('bin', op=a.op[0], a=N('col', parts=[alias, c.name]), b=e)
        sql, col = comp.expr(e, scope)
        assigns.append((c, cast_sql(sql, col, c, assign=(where, c.name))))
    for c in t.columns:
        if c.type == 'timestamp':
            assigns.append((c, f"tsql_rv('{t.db}')"))
    sql = f'UPDATE {q(t.db)}.{q(t.name)} AS {q(alias)} SET ' + \
        ', '.join(f'{q(c.name)} = {v}' for c, v in assigns)
    if frm:
        sql += ' FROM ' + ', '.join(frm)
    where = None if st.where is None else comp.cond(st.where, scope)
    if where is not None:
        sql += ' WHERE ' + where

    def as_a_whole(returning):
        return update_as_a_whole(s, t, alias, frm, where, comp, assigns, returning)
    run_dml(s, t, sql, comp, st.output, 'update',
            lambda: target_rows(s, t, alias, frm, where, comp), as_a_whole)


def update_as_a_whole(s, t, alias, frm, where, comp, assigns, returning):
    """An UPDATE whose rows, changed one by one, met a unique key on the way (ids 1 and 2
    becoming 2 and 1): SQL Server checks the keys on the statement's result, so the rows go
    and come back changed, each under its rowid unless its key is the rowid. A key that is
    still duplicated then is a real violation. Returns the rows as RETURNING `returning`."""
    target = f'{q(t.db)}.{q(t.name)}'
    new = {}
    sql = (f'SELECT {q(alias)}.rowid, ' + ', '.join(v for _, v in assigns) +
           f' FROM {target} AS {q(alias)}' + ''.join(', ' + f for f in frm) +
           (f' WHERE {where}' if where is not None else ''))
    for rid, *values in s.sql(sql, comp.params).fetchall():
        new.setdefault(rid, values)        # several FROM matches: one of them, as SQL Server
    if not new:
        return []
    names = [c.name for c in t.columns]
    marks = ', '.join('?' for _ in new)
    old = {r[0]: list(r[1:]) for r in s.sql(
        f'SELECT rowid, {", ".join(map(q, names))} FROM {target} WHERE rowid IN ({marks})',
        list(new)).fetchall()}
    s.sql(f'DELETE FROM {target} WHERE rowid IN ({marks})', list(new))
    keys = key_columns(t)
    rowid_key = len(keys) == 1 and ty.storage_affinity(t.col(keys[0])) == 'INTEGER'
    at = {n.lower(): i for i, n in enumerate(names)}
    columns = ([] if rowid_key else ['rowid']) + [q(n) for n in names]
    insert = (f'INSERT INTO {target} ({", ".join(columns)}) VALUES '
              f'({", ".join("?" for _ in columns)}) RETURNING {returning}')
    got = []
    for rid, values in new.items():
        row = old[rid]
        for (c, _), v in zip(assigns, values):
            row[at[c.name.lower()]] = v
        try:
            got.extend(s.sql(insert, ([] if rowid_key else [rid]) + row).fetchall())
        except sqlite3.IntegrityError as e:
            shown = {n.lower(): decode(c, v) for n, c, v in zip(names, t.columns, row)}
            raise integrity_error(s, t, e, shown, 'UPDATE')
    return got


def comp_default(comp, text, c):
    e = Parser(text).expr()
    sql, col = comp.expr(e, Scope())
    return cast_sql(sql, col, c)


def run_dml(s, t, sql, comp, output, verb, before=lambda: None, as_a_whole=None):
    """Run an UPDATE or DELETE: `before()` locks and keeps the rows it is about to change;
    `as_a_whole(returning)` does the statement again when a unique key stopped it midway."""
    picks = []
    if output:
        for it in output:
            if it.kind == 'star':
                picks.extend(t.columns)
                continue
            c = t.col(it.e.parts[-1]) if it.kind == 'item' and it.e.kind == 'col' else None
            if c is None:
                raise err(102, 15, 1, "Incorrect syntax near 'OUTPUT'.", True)
            picks.append(Column(name=it.alias or c.name, type=c.type, length=c.length,
                                precision=c.precision, scale=c.scale, base_name=c.name))
    returned = ['rowid'] + [q(k) for k in key_columns(t)]
    returning = ', '.join(returned + [q(c.base_name or c.name) for c in picks])
    sql += ' RETURNING ' + returning

    def work():
        old = before()
        try:
            got = s.sql(sql, comp.params).fetchall()
        except sqlite3.IntegrityError as e:
            # SQLite checks keys row by row, SQL Server on the statement's result.
            if as_a_whole is None or not str(e).startswith('UNIQUE constraint failed'):
                raise integrity_error(s, t, e, {}, verb.upper())
            got = as_a_whole(returning)
        n = len(returned)
        changed = [r[:n] for r in got]
        for rid, *key in changed:
            s.lock_row(t.db, t.name, key or [rid])     # a changed key is locked too
        log_change(s, t, verb, old, changed)
        return len(got), [r[n:] for r in got]
    n, rows = s.atomic(work)
    s.rowcount = n
    from sqlengine import ResultSet, RowCount
    if picks:
        s.emit(ResultSet(picks, [tuple(decode(c, v) for c, v in zip(picks, r)) for r in rows]))
    s.emit(RowCount(n, verb))


def do_delete(s, st):
    t, alias, scope = target_scope(s, st)
    comp = Compiler(s)
    if st.frm:
        raise err(102, 15, 1, "Incorrect syntax near 'FROM'.", True)
    sql = f'DELETE FROM {q(t.db)}.{q(t.name)} AS {q(alias)}'
    where = None if st.where is None else comp.cond(st.where, scope)
    if where is not None:
        sql += ' WHERE ' + where
    if st.top is not None:
        n = s.scalar(st.top)[1]
        inner = f'SELECT rowid FROM {q(t.db)}.{q(t.name)} AS {q(alias)}'
        if where is not None:
            inner += ' WHERE ' + where
        sql = f'DELETE FROM {q(t.db)}.{q(t.name)} WHERE rowid IN ({inner} LIMIT {int(n)})'
    run_dml(s, t, sql, comp, st.output, 'delete', lambda: target_rows(s, t, alias, [], where, comp))


def truncate(s, t):
    """TRUNCATE TABLE: every row goes, as a DELETE would take them (and a ROLLBACK give them
    back)."""
    alias = t.name

    def work():
        if t.db != 'temp':
            s.lock_table(t.db, t.name, locks.EXCLUSIVE)
        old = target_rows(s, t, alias, [], None, Compiler(s))
        gone = s.sql(f'DELETE FROM {q(t.db)}.{q(t.name)} RETURNING rowid').fetchall()
        log_change(s, t, 'delete', old, gone)
    s.atomic(work)


def select_into(s, st):
    core = st.q.parts[0]
    into = core.into
    core.into = None
    cols, rows, _ = run_query(s, st.q)
    db, name = s.resolve_name(into)
    new_cols = []
    for c in cols:
        if not c.name:
            raise err(1038, 15, 5, 'An object or column name is missing or empty. For SELECT '
                      'INTO statements, verify each column has a name.', True)
        new_cols.append(Column(name=c.name, type=c.type, length=c.length, precision=c.precision,
                               scale=c.scale, nullable=True))
    make_table(s, db, name, new_cols, [], {})
    t = s.table(into)

    def work():
        names = ', '.join(q(c.name) for c in t.columns)
        marks = ', '.join('?' for _ in t.columns)
        for r in rows:
            s.sql(f'INSERT INTO {q(t.db)}.{q(t.name)} ({names}) VALUES ({marks})',
                  [encode(c, v) for c, v in zip(t.columns, r)])
    s.atomic(work)
    s.rowcount = len(rows)
    from sqlengine import RowCount
    s.emit(RowCount(len(rows), 'select'))
