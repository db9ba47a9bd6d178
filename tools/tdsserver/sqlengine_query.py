"""Compiling T-SQL expressions and queries to SQLite SQL, with SQL Server's result types."""
import sqlengine_types as ty
from sqlengine_types import Column, err, type_text, decode, convert
from sqlengine_parse import N
import sqlengine_funcs as fn


def q(name):
    return '"' + name.replace('"', '""') + '"'


def family(c):
    t = c.type
    if t in ty.INTS or t == 'bit':
        return 'int'
    if t in ('float', 'real'):
        return 'float'
    if t in ty.EXACT:
        return 'dec'
    if t in ty.STRINGS:
        return 'str'
    if t in ty.BINARIES:
        return 'bin'
    if t in ('datetime', 'smalldatetime', 'datetime2'):
        return 'dt'
    return t


def key_sql(t, alias):
    """The expressions that key a row of `t` for its locks: its primary key, else its rowid."""
    pk = next((cols for _, kind, cols in t.cons if kind == 'pk'), None)
    return [f'{q(alias)}.{q(c)}' for c in pk] if pk else [f'{q(alias)}.rowid']


def lit_sql(s):
    return "'" + s.replace("'", "''") + "'"


def cast_sql(sql, src, dst, style=0, try_=False, assign=None):
    a = assign or ('', '')
    return (f"tsql_cast({sql}, '{type_text(src)}', '{type_text(dst)}', {int(style or 0)}, "
            f"{1 if try_ else 0}, {lit_sql(a[0])}, {lit_sql(a[1])})")


def coerce(sql, src, dst):
    """SQL for a value of type src as type dst (no call when the storage already fits)."""
    fs, fd = family(src), family(dst)
    if fs == fd and not (fd == 'str' and dst.type in ('char', 'nchar') and
                         src.length != dst.length):
        return sql
    if fs == 'int' and fd in ('float', 'dec'):
        return sql
    if src.type == 'int' and sql == 'NULL':
        return sql
    return cast_sql(sql, src, dst)


class Scope:
    def __init__(self, parent=None):
        self.sources = []            # (alias, Table or None, [Column])
        self.parent = parent

    def add(self, alias, table, columns):
        self.sources.append((alias, table, columns))

    def find(self, parts):
        name = parts[-1].lower()
        qual = parts[-2].lower() if len(parts) > 1 else None
        hits = []
        for alias, table, cols in self.sources:
            if qual and alias.lower() != qual and not (table and table.name.lower() == qual):
                continue
            for c in cols:
                if c.name.lower() == name:
                    hits.append((alias, c))
        return hits


class Compiler:
    def __init__(self, session):
        self.s = session
        self.params = {}
        self.n = 0
        self.ctes = {}
        self.locks = []             # (check, take) row-lock terms of the sources compiled

    def row_locks(self, t, alias, hints):
        """The row-lock terms for a table a query reads: a check that waits for rows another
        session has changed (none under NOLOCK), and the lock the hints keep (UPDLOCK, XLOCK,
        HOLDLOCK), as the session's isolation level asks."""
        if t.db not in self.s.engine.databases:
            return                  # #temp tables and the system views are the session's own
        hints = set(hints or ())
        iso = self.s.options.get('isolation', '')
        keep = ('X' if hints & {'xlock', 'tablockx'} else 'U' if 'updlock' in hints else
                'S' if hints & {'holdlock', 'serializable', 'repeatableread', 'tablock'} or
                iso in ('repeatable read', 'serializable') else None)
        if keep is None and (hints & {'nolock', 'readuncommitted'} or iso == 'read uncommitted'):
            return
        if keep and hints & {'tablock', 'tablockx'} and not self.s.compile_only:
            self.s.lock_table(t.db, t.name, keep)
        names = f'{lit_sql(t.db.lower())}, {lit_sql(t.name.lower())}'
        args = f'{names}, ' + ', '.join(key_sql(t, alias))
        self.locks.append((f"(tsql_locked({names}) = 0 OR tsql_rowlock('R', {args}))",
                           keep and f"tsql_rowlock('{keep}', {args})"))

    def where_with_locks(self, locks, cond):
        """A WHERE text: lock checks first (a scan waits on every locked row it passes, as SQL
        Server's does), then the condition, then the locks kept on the rows that qualify."""
        terms = [c for c, _ in locks] + ([f'({cond})'] if cond else []) + \
            [k for _, k in locks if k]
        return ' AND '.join(terms)

    def param(self, v):
        self.n += 1
        name = f'p{self.n}'
        self.params[name] = v
        return ':' + name

    def const(self, col, value):
        if value is None:
            return 'NULL', col
        return self.param(ty.encode(col, value)), col

    # -- expressions -----------------------------------------------------------------------
    def expr(self, e, scope):
        return getattr(self, 'e_' + e.kind)(e, scope)

    def e_lit(self, e, scope):
        col = Column(type=e.col.type, length=e.col.length, precision=e.col.precision,
                     scale=e.col.scale, nullable=e.value is None)
        return self.const(col, e.value)

    def e_default(self, e, scope):
        raise err(102, 15, 1, "Incorrect syntax near the keyword 'DEFAULT'.", True)

    def e_var(self, e, scope):
        col, v = self.s.var(e.name)
        c = Column(type=col.type, length=col.length, precision=col.precision, scale=col.scale)
        return self.const(c, v)

    def e_gvar(self, e, scope):
        col, v = fn.global_var(self.s, e.name)
        return self.const(col, v)

    def e_col(self, e, scope):
        sc = scope
        while sc is not None:
            hits = sc.find(e.parts)
            if len(hits) > 1:
                raise err(209, 16, 1, f"Ambiguous column name '{e.parts[-1]}'.", True)
            if hits:
                alias, c = hits[0]
                out = Column(name=c.name, type=c.type, length=c.length, precision=c.precision,
                             scale=c.scale, nullable=c.nullable, identity=c.identity,
                             table=c.table, base_name=c.base_name, key=c.key)
                return f'{q(alias)}.{q(c.name)}', out
            sc = sc.parent
        if len(e.parts) > 1:
            known = any(a.lower() == e.parts[-2].lower() or (t and t.name.lower() ==
                                                             e.parts[-2].lower())
                        for a, t, _ in scope.sources)
            if not known:
                raise err(4104, 16, 1, f'The multi-part identifier "{".".join(e.parts)}" could '
                          'not be bound.', True)
        raise err(207, 16, 1, f"Invalid column name '{e.parts[-1]}'.", True)

    def e_bin(self, e, scope):
        a, ta = self.expr(e.a, scope)
        b, tb = self.expr(e.b, scope)
        if e.op in '&|^':
            r = ty.common_type([ta, tb]) if ty.is_numeric(ta) and ty.is_numeric(tb) else ta
            if e.op == '^':
                return f'(({a}) | ({b})) - (({a}) & ({b}))', r
            return f'(({a}) {e.op} ({b}))', r
        r = ty.arith_type(e.op, ta, tb)
        if e.op == '+' and ty.is_string(r):
            return f'({coerce(a, ta, r)} || {coerce(b, tb, r)})', r
        return f"tsql_arith('{e.op}', {a}, {b}, '{type_text(ta)}', '{type_text(tb)}', '{type_text(r)}')", r

    def e_neg(self, e, scope):
        a, ta = self.expr(e.a, scope)
        return f"tsql_neg({a}, '{type_text(ta)}')", ta

    def e_bitnot(self, e, scope):
        a, ta = self.expr(e.a, scope)
        return f'(~({a}))', ta

    def e_subq(self, e, scope):
        sql, cols, _ = self.query(e.q, scope)
        c = cols[0]
        c = Column(type=c.type, length=c.length, precision=c.precision, scale=c.scale)
        return f'({sql})', c

    def e_cast(self, e, scope):
        a, ta = self.expr(e.e, scope)
        style = 0
        if e.style is not None:
            _, style = self.s.scalar(e.style)
        dst = e.col
        if ta.type == 'int' and a == 'NULL':
            return 'NULL', dst
        return cast_sql(a, ta, dst, style, e.try_), Column(
            type=dst.type, length=dst.length, precision=dst.precision, scale=dst.scale)

    def e_case(self, e, scope):
        results = [self.expr(v, scope) for _, v in e.whens]
        other = self.expr(e.other, scope) if e.other is not None else None
        r = ty.common_type([t for _, t in results] + ([other[1]] if other else []))
        parts = ['CASE']
        for (c, _), (vs, vt) in zip(e.whens, results):
            cond = self.cond(N('cmp', op='=', a=e.operand, b=c) if e.operand is not None else c,
                             scope)
            parts.append(f'WHEN {cond} THEN {coerce(vs, vt, r)}')
        if other:
            parts.append(f'ELSE {coerce(other[0], other[1], r)}')
        parts.append('END')
        return ' '.join(parts), r

    def e_func(self, e, scope):
        return fn.compile_call(self, e, scope)

    def e_star(self, e, scope):
        raise err(102, 15, 1, "Incorrect syntax near '*'.", True)

    def e_percent(self, e, scope):
        return self.expr(e.e, scope)

    # -- conditions --------------------------------------------------------------------------
    def cond(self, e, scope):
        k = e.kind
        if k == 'and':
            return f'({self.cond(e.a, scope)} AND {self.cond(e.b, scope)})'
        if k == 'or':
            return f'({self.cond(e.a, scope)} OR {self.cond(e.b, scope)})'
        if k == 'not':
            return f'(NOT {self.cond(e.a, scope)})'
        if k == 'cmp':
            return self.compare(e.op, e.a, e.b, scope)
        if k == 'isnull':
            a, _ = self.expr(e.a, scope)
            return f"({a} IS {'NOT ' if e.neg else ''}NULL)"
        if k == 'between':
            c = f'({self.compare(">=", e.a, e.lo, scope)} AND {self.compare("<=", e.a, e.hi, scope)})'
            return f'(NOT {c})' if e.neg else c
        if k == 'in':
            if e.q is not None:
                a, ta = self.expr(e.a, scope)
                sql, cols, _ = self.query(e.q, scope)
                coll = ' COLLATE TSQLCI' if ty.is_string(ta) else ''
                return f"({a}{coll} {'NOT ' if e.neg else ''}IN ({sql}))"
            c = '(' + ' OR '.join(self.compare('=', e.a, x, scope) for x in e.items) + ')'
            return f'(NOT {c})' if e.neg else c
        if k == 'like':
            a, ta = self.expr(e.a, scope)
            p, tp = self.expr(e.pat, scope)
            esc = self.expr(e.esc, scope)[0] if e.esc is not None else 'NULL'
            if not ty.is_string(ta):
                a = cast_sql(a, ta, Column(type='nvarchar', length=4000))
            c = f'tsql_like({a}, {p}, {esc})'
            return f'(NOT {c})' if e.neg else f'({c})'
        if k == 'exists':
            sql, _, _ = self.query(e.q, scope)
            return f'EXISTS ({sql})'
        raise err(4145, 15, 1, 'An expression of non-boolean type specified in a context where a '
                  'condition is expected.', True)

    def compare(self, op, ea, eb, scope):
        a, ta = self.expr(ea, scope)
        b, tb = self.expr(eb, scope)
        fa, fb = family(ta), family(tb)
        if fa != fb:
            hi = ta if ty.rank(ta) <= ty.rank(tb) else tb
            if {fa, fb} <= {'int', 'float'}:
                pass
            elif {fa, fb} <= {'int', 'float', 'dec'}:
                return f"(tsql_cmp({a}, {b}, '{type_text(ta)}', '{type_text(tb)}') {op} 0)"
            elif hi is ta:
                b, tb = cast_sql(b, tb, ta), ta
            else:
                a, ta = cast_sql(a, ta, tb), tb
            fa = fb = family(ta)
        if fa == 'dec':
            return f"(tsql_cmp({a}, {b}, '{type_text(ta)}', '{type_text(tb)}') {op} 0)"
        if fa == 'str':
            return f'({a} {op} {b} COLLATE TSQLCI)'
        return f'({a} {op} {b})'

    # -- queries -----------------------------------------------------------------------------
    def query(self, qn, parent=None, top_level=False):
        """-> (sql, result columns, info) where info has the first core's assignments/into."""
        with_sql = ''
        if qn.ctes:
            parts = []
            for name, cols, cq in qn.ctes:
                anchor = cq.parts[0] if cq.kind == 'query' else cq
                _, acols, _ = self.core_or_query(anchor, parent)
                acols = [Column(name=(cols[i] if cols else c.name), type=c.type,
                                length=c.length, precision=c.precision, scale=c.scale)
                         for i, c in enumerate(acols)]
                self.ctes[name.lower()] = (name, acols)
                sql, rcols, _ = self.query(cq, parent)
                names = ', '.join(q(c.name) for c in acols)
                parts.append(f'{q(name)}({names}) AS ({sql})')
            with_sql = 'WITH RECURSIVE ' + ', '.join(parts) + ' '
        compiled = [self.core_or_query(p, parent) for p in qn.parts]
        cols = compiled[0][1]
        if len(compiled) > 1:
            for _, other, _ in compiled[1:]:
                if len(other) != len(cols):
                    raise err(205, 16, 1, 'All queries combined using a UNION, INTERSECT or '
                              'EXCEPT operator must have an equal number of expressions in their '
                              'target lists.', True)
            merged = []
            for i, c in enumerate(cols):
                m = ty.common_type([cc[1][i] for cc in compiled])
                m.name = c.name
                merged.append(m)
            cols = merged
        sql_parts = []
        for i, (sql, _, info) in enumerate(compiled):
            if info.get('limit') and len(compiled) > 1:
                sql = f'SELECT * FROM ({sql})'
            sql_parts.append(sql)
            if i < len(qn.ops):
                sql_parts.append(qn.ops[i].upper())
        sql = ' '.join(sql_parts)
        info = compiled[0][2]
        order = []
        for e, desc in qn.order:
            order.append(self.order_item(e, cols, info, len(compiled) == 1) +
                         (' DESC' if desc else ''))
        numbers = [self.order_number(e, cols) for e, _ in qn.order]
        info = dict(info, order_by=numbers if None not in numbers else [])
        if order:
            sql += ' ORDER BY ' + ', '.join(order)
        limit = info.get('limit') if len(compiled) == 1 else None
        if qn.fetch is not None or qn.offset is not None:
            n = self.s.scalar(qn.fetch)[1] if qn.fetch is not None else -1
            off = self.s.scalar(qn.offset)[1] if qn.offset is not None else 0
            sql += f' LIMIT {int(n)} OFFSET {int(off)}'
        elif limit is not None:
            sql += f' LIMIT {limit}'
        return with_sql + sql, cols, info

    @staticmethod
    def order_number(e, cols):
        """1-based number of the selected column an ORDER BY item names, or None."""
        if e.kind == 'lit' and isinstance(e.value, int):
            return e.value if 1 <= e.value <= len(cols) else None
        if e.kind == 'col' and len(e.parts) == 1:
            for i, c in enumerate(cols):
                if c.name and c.name.lower() == e.parts[0].lower():
                    return i + 1
        return None

    def order_item(self, e, cols, info, single):
        if e.kind == 'lit' and isinstance(e.value, int):
            return str(e.value)
        if e.kind == 'col' and len(e.parts) == 1:
            for i, c in enumerate(cols):
                if c.name and c.name.lower() == e.parts[0].lower():
                    name = info['names'][i] if info.get('names') else c.name
                    ref = q(name)
                    if family(c) == 'dec' and c.table is None:
                        ref = f'CAST({ref} AS REAL)'
                    return ref
        if not single:
            raise err(104, 16, 1, 'ORDER BY items must appear in the select list if the '
                      'statement contains a UNION, INTERSECT or EXCEPT operator.', True)
        sql, c = self.expr(e, info['scope'])
        if family(c) == 'dec' and c.table is None:
            sql = f'CAST({sql} AS REAL)'
        elif family(c) == 'str' and c.table is None:
            sql = f'{sql} COLLATE TSQLCI'
        return sql

    def core_or_query(self, p, parent):
        if p.kind == 'query':
            sql, cols, info = self.query(p, parent)
            return f'SELECT * FROM ({sql})', cols, info
        return self.core(p, parent)

    def source(self, src, scope):
        if src.kind == 'join':
            left = self.source(src.left, scope)
            right = self.source(src.right, scope)
            if src.jt == 'cross':
                return f'{left} CROSS JOIN {right}'
            jt = {'inner': 'JOIN', 'left': 'LEFT JOIN', 'right': 'RIGHT JOIN',
                  'full': 'FULL JOIN'}[src.jt]
            return f'{left} {jt} {right} ON {self.cond(src.on, scope)}'
        if src.kind == 'derived':
            sql, cols, _ = self.query(src.q, scope.parent)
            cols = [Column(name=(src.cols[i] if src.cols else c.name), type=c.type,
                           length=c.length, precision=c.precision, scale=c.scale,
                           nullable=c.nullable, table=c.table, base_name=c.base_name)
                    for i, c in enumerate(cols)]
            for c in cols:
                if not c.name:
                    raise err(8155, 16, 2, f"No column name was specified for column of "
                              f"'{src.alias}'.", True)
            scope.add(src.alias, None, cols)
            names = ', '.join(q(c.name) for c in cols)
            return f'(SELECT * FROM ({sql})) AS {q(src.alias)}' if not src.cols else \
                f'(WITH __d({names}) AS ({sql}) SELECT * FROM __d) AS {q(src.alias)}'
        parts = src.parts
        if len(parts) == 1 and parts[0].lower() in self.ctes:
            name, cols = self.ctes[parts[0].lower()]
            alias = src.alias or name
            scope.add(alias, None, cols)
            return f'{q(name)} AS {q(alias)}'
        t = self.s.table(parts)
        alias = src.alias or t.name
        scope.add(alias, t, t.columns)
        self.row_locks(t, alias, getattr(src, 'hints', None))
        return f'{q(t.db)}.{q(t.name)} AS {q(alias)}'

    def core(self, c, parent):
        scope = Scope(parent)
        outer, self.locks = self.locks, []
        try:
            frm = [self.source(s, scope) for s in c.frm]
        finally:
            locks, self.locks = self.locks, outer
        items, cols, names, assigns = [], [], [], []
        for i, it in enumerate(c.items):
            if it.kind == 'star':
                if not scope.sources:
                    raise err(263, 16, 1, 'Must specify table to select from.', True)
                found = False
                for alias, t, tcols in scope.sources:
                    if it.qual and it.qual.lower() != alias.lower() and not (
                            t and t.name.lower() == it.qual.lower()):
                        continue
                    found = True
                    for tc in tcols:
                        sql, col = self.e_col(N('col', parts=[alias, tc.name]), scope)
                        items.append(sql)
                        cols.append(col)
                if not found:
                    raise err(4104, 16, 1, f'The multi-part identifier "{it.qual}" could not be '
                              'bound.', True)
                continue
            if it.kind == 'assign':
                sql, col = self.expr(it.e, scope)
                assigns.append((it.var, it.op, len(items), col))
                items.append(sql)
                cols.append(col)
                continue
            sql, col = self.expr(it.e, scope)
            if it.alias is not None:
                col.name = it.alias
            elif it.e.kind != 'col':
                col.name = ''
            if it.e.kind != 'col':
                col.table = col.base_name = None
            items.append(sql)
            cols.append(col)
        if assigns and len(assigns) != len(items):
            raise err(141, 15, 1, 'A SELECT statement that assigns a value to a variable must '
                      'not be combined with data-retrieval operations.', True)
        out = []
        for i, (sql, col) in enumerate(zip(items, cols)):
            name = col.name if col.name and col.name.lower() not in [n.lower() for n in names] \
                else f'__c{i}'
            names.append(name)
            out.append(f'{sql} AS {q(name)}')
        sql = 'SELECT ' + ('DISTINCT ' if c.distinct else '') + ', '.join(out)
        if frm:
            sql += ' FROM ' + ', '.join(frm)
        where = self.where_with_locks(locks, None if c.where is None else
                                      self.cond(c.where, scope))
        if where:
            sql += ' WHERE ' + where
        if c.group:
            sql += ' GROUP BY ' + ', '.join(self.group_item(g, scope) for g in c.group)
        if c.having is not None:
            sql += ' HAVING ' + self.cond(c.having, scope)
        info = {'scope': scope, 'assigns': assigns, 'into': c.into, 'names': names,
                'limit': None}
        if c.top is not None:
            n = self.s.scalar(c.top.e if c.top.kind == 'percent' else c.top)[1]
            info['limit'] = int(n)
        return sql, cols, info

    def group_item(self, g, scope):
        sql, col = self.expr(g, scope)
        if family(col) == 'str':
            return f'{sql} COLLATE TSQLCI'
        return sql


def run_query(session, qn):
    """Compile and run a query: (columns, rows of Python values, info)."""
    comp = Compiler(session)
    sql, cols, info = comp.query(qn, None, True)
    rows = session.sql(sql, comp.params).fetchall()
    out = [tuple(decode(c, v) for c, v in zip(cols, r)) for r in rows]
    return cols, out, info


def run_select(session, s):
    if s.q.parts and s.q.parts[0].kind == 'core' and s.q.parts[0].into:
        from sqlengine_dml import select_into
        select_into(session, s)
        return
    cols, rows, info = run_query(session, s.q)
    session.rowcount = len(rows)
    if info.get('assigns') and len(s.q.parts) == 1:
        for r in rows:
            for var, op, idx, col in info['assigns']:
                slot = session.var(var)
                value = r[idx]
                if op != '=':
                    rt = ty.arith_type(op[0], slot[0], col)
                    value = ty.arith(op[0], slot[1], value, slot[0], col, rt)
                    col = rt
                slot[1] = convert(value, col, slot[0])
        return
    from sqlengine import ResultSet
    session.emit(ResultSet(cols, rows, info.get('order_by', [])))
