"""API server cursors: sp_cursoropen, sp_cursorfetch, sp_cursoroption, sp_cursor and
sp_cursorclose over the SQL engine's tables.

A cursor runs its SELECT through the engine. A static cursor keeps the rows it read at open;
a keyset cursor keeps the key values of those rows and reads each row again at every fetch
(a row gone since then comes back with ROWSTAT 2 and NULL values; rows inserted through the
cursor join the keyset at its end); a dynamic cursor runs the
SELECT again at every fetch. A dynamic cursor over a SELECT with ORDER BY becomes a keyset one
when the client accepts that (as SQL Server does for an order no index serves). Rows carry
the hidden column ROWSTAT last (1 fetched, 2 deleted). Positioned changes (sp_cursor) name a
row of the last fetch buffer; updates and deletes are checked against the values fetched
(optimistic concurrency by values): a row changed since fails with the informational
message 16934 and return status 1.
"""
from dataclasses import dataclass, field, replace

import tokens as T
from sqlengine_types import Column

KEYSET, DYNAMIC, FORWARD_ONLY, STATIC = 0x1, 0x2, 0x4, 0x8
KEYSET_ACCEPTABLE, DYNAMIC_ACCEPTABLE, STATIC_ACCEPTABLE = 0x10000, 0x20000, 0x80000
READ_ONLY, OPTIMISTIC_VALUES = 0x1, 0x4
FETCH_FIRST, FETCH_NEXT, FETCH_PREV, FETCH_LAST = 0x1, 0x2, 0x4, 0x8
FETCH_ABSOLUTE, FETCH_RELATIVE, FETCH_REFRESH, FETCH_INFO = 0x10, 0x20, 0x80, 0x100
FETCH_PREV_NOADJUST = 0x200
OP_UPDATE, OP_DELETE, OP_INSERT, OP_REFRESH = 0x1, 0x2, 0x4, 0x8
ROW_FETCHED, ROW_DELETED = 1, 2
NO_METADATA = 0x2
CONCURRENCY_TEXT = 'Optimistic concurrency check failed. The row was modified outside of this cursor.'


@dataclass
class Cursor:
    sql: str
    params: dict
    kind: int
    concurrency: int
    columns: list                 # the result's columns, ROWSTAT not included
    keys: list                    # indexes of the columns that identify a row
    snapshot: list                # static: the rows; keyset: the rows at open (for their keys)
    start: int = 0                # first row of the fetch buffer (1-based; 0 before the first)
    buffer: list = field(default_factory=list)   # [(position, values)] of the last fetch

    @property
    def table(self):
        for c in self.columns:
            if c.table:
                return c.table
        return None


def _value(p):
    return None if p is None else p.value


class CursorProcedures:
    """The cursor procedures of one request; cursors live with the connection."""

    def __init__(self, request):
        self.req = request
        self.conn = request.conn
        if not hasattr(self.conn, 'cursors'):
            self.conn.cursors = {}
            self.conn.next_cursor = 180150003

    # -- helpers
    def run(self, sql, params):
        """The engine's events of a statement, its messages sent to the client; None after
        an error."""
        events = self.req.execute(lambda s: s.execute(sql, params))
        for ev in events:
            if type(ev).__name__ == 'Message':
                self.req.resp.token(self.conn.message_token(ev))
                if ev.cls >= 11:
                    self.req.resp.error = True
                    return None
        return events

    def select(self, sql, params):
        """The first result of a query, or None after an error."""
        events = self.run(sql, params)
        return next((ev for ev in events if type(ev).__name__ == 'ResultSet'), None) \
            if events is not None else None

    def change(self, sql, params):
        """The row count of a statement, or None after an error."""
        events = self.run(sql, params)
        return None if events is None else \
            sum(ev.count for ev in events if type(ev).__name__ == 'RowCount')

    def cursor(self, params):
        h = _value(params[0]) if params else None
        c = self.conn.cursors.get(h)
        if c is None:
            self.req.error(16916, 1, 16, 'A cursor with the name \'%s\' does not exist.' % h)
        return c

    def metadata(self, c):
        rowstat = Column(name='ROWSTAT', type='int', nullable=True, hidden=True)
        return T.ResultEncoder(c.columns + [rowstat], self.req.version, self.conn.collation)

    def rows(self, c):
        """[(values, status)] of the cursor's rows as a fetch now sees them."""
        if c.kind == STATIC:
            return [(list(r), ROW_FETCHED) for r in c.snapshot]
        current = self.select(c.sql, c.params)
        if current is None:
            return []
        if c.kind == DYNAMIC:
            return [(list(r), ROW_FETCHED) for r in current.rows]
        by_key = {tuple(r[i] for i in c.keys): r for r in current.rows}
        out = []
        for r in c.snapshot:
            now = by_key.get(tuple(r[i] for i in c.keys))
            out.append((list(now), ROW_FETCHED) if now is not None else
                       ([None] * len(c.columns), ROW_DELETED))
        return out

    # -- procedures: each returns (status, outputs)
    def sp_cursoropen(self, params, flags):
        if len(params) < 2 or not isinstance(params[1].value, str):
            self.req.error(16902, 1, 16, 'sp_cursoropen: The statement parameter is missing.')
            return 0, []
        out = {i: p for i, p in enumerate(params)}
        scroll = _value(out.get(2)) or STATIC
        cc = _value(out.get(3)) or READ_ONLY
        extra = {'@' + p.name.lstrip('@'): (p.column, p.value) for p in params[5:] if p.name}
        sql = params[1].value
        result = self.select(sql, extra)
        if result is None:
            return 0, []
        kind = next((k for k in (KEYSET, DYNAMIC, FORWARD_ONLY, STATIC) if scroll & k), STATIC)
        if kind == FORWARD_ONLY:
            kind = DYNAMIC
        if kind == DYNAMIC and result.order_by and scroll & KEYSET_ACCEPTABLE:
            kind = KEYSET
        keys = [i for i, col in enumerate(result.columns) if col.key] or \
            list(range(len(result.columns)))
        with self.conn.engine_lock:
            h = self.conn.next_cursor
            self.conn.next_cursor += 1
        c = Cursor(sql, extra, kind, READ_ONLY if cc & READ_ONLY else OPTIMISTIC_VALUES,
                   list(result.columns), keys, [tuple(r) for r in result.rows])
        self.conn.cursors[h] = c
        self.req.resp.token(self.metadata(c).colmetadata())
        count = -1 if kind == DYNAMIC else len(c.snapshot)
        outputs = []
        for i, value in ((0, h), (2, kind), (3, c.concurrency), (4, count)):
            p = out.get(i)
            if p is not None and p.output:
                outputs.append((p.ordinal, p.name, Column(p.name, 'int'), value))
        return 0, outputs

    def sp_cursorclose(self, params, flags):
        c = self.cursor(params)
        if c is not None:
            self.conn.cursors.pop(params[0].value, None)
        return 0, []

    def sp_cursoroption(self, params, flags):
        self.cursor(params)
        return 0, []

    def sp_cursorfetch(self, params, flags):
        c = self.cursor(params)
        if c is None:
            return 0, []
        vals = [_value(p) for p in params] + [None] * 4
        ftype = vals[1] or FETCH_NEXT
        rownum = vals[2] or 0
        nrows = vals[3] if vals[3] is not None else 20
        rows = self.rows(c)
        n = len(rows)
        if ftype & FETCH_INFO:
            outputs = []
            for i, value in ((2, c.start), (3, -1 if c.kind == DYNAMIC else n)):
                p = params[i] if i < len(params) else None
                if p is not None and p.output:
                    outputs.append((p.ordinal, p.name, Column(p.name, 'int'), value))
            return 0, outputs
        size = max(len(c.buffer), 1)
        base = ftype & 0xFF
        if base == FETCH_FIRST:
            start = 1
        elif base == FETCH_NEXT:
            start = c.start + size if c.start > 0 else 1
        elif base == FETCH_PREV:
            start = c.start - nrows if c.start > 0 else n - nrows + 1
        elif base == FETCH_LAST:
            start = n - nrows + 1
        elif base == FETCH_ABSOLUTE:
            start = rownum if rownum >= 0 else n + rownum + 1
        elif base == FETCH_RELATIVE:
            start = c.start + rownum
        elif base == FETCH_REFRESH:
            start = c.start
        elif ftype & FETCH_PREV_NOADJUST:
            start = (c.start if c.start > 0 else n + 1) - nrows
        else:
            self.req.error(16903, 1, 16, f'sp_cursorfetch: The fetch type {ftype} is not valid.')
            return 0, []
        lo = max(start, 1)
        hi = min(start + nrows - 1, n)
        c.start = min(max(start, 0), n + 1)
        c.buffer = [(i, rows[i - 1][0]) for i in range(lo, hi + 1)]
        if c.buffer:
            c.start = c.buffer[0][0]
        enc = self.metadata(c)
        self.req.resp.token(b'\x81\xff\xff' if flags & NO_METADATA else enc.colmetadata())
        for i, values in c.buffer:
            self.req.resp.token(enc.row(values + [rows[i - 1][1]]))
        self.req.resp.done(T.DONE_COUNT, T.CMD_SELECT, len(c.buffer), 0xFF)
        return 0, []

    def sp_cursor(self, params, flags):
        c = self.cursor(params)
        if c is None:
            return 0, []
        vals = [_value(p) for p in params[:4]] + [None] * 4
        optype, rownum, table = vals[1] or 0, vals[2] or 0, vals[3] or c.table
        values = {p.name.lstrip('@').lower(): p for p in params[4:] if p.name}
        if c.concurrency == READ_ONLY and optype & (OP_UPDATE | OP_DELETE | OP_INSERT):
            self.req.error(16929, 1, 16, 'The cursor is READ ONLY.', 'sp_cursor')
            return 0, []
        if optype & OP_INSERT:
            names = [n for n in values]
            cols = ', '.join(f'[{n}]' for n in names)
            marks = ', '.join(f'@v{i}' for i in range(len(names)))
            args = {f'@v{i}': (values[n].column, values[n].value) for i, n in enumerate(names)}
            ok = self.change(f'INSERT INTO {table} ({cols}) VALUES ({marks})', args)
            if ok and c.kind == KEYSET:
                self.add_to_keyset(c)
            return (0 if ok else 1), []
        if not 1 <= rownum <= len(c.buffer):
            self.req.error(16931, 1, 16, 'There are no rows in the current fetch buffer.',
                           'sp_cursor')
            return 0, []
        pos, fetched = c.buffer[rownum - 1]
        if optype & OP_REFRESH:
            current = dict((p, v) for p, (v, st) in enumerate(self.rows(c), 1))
            if pos in current:
                c.buffer[rownum - 1] = (pos, current[pos])
            return 0, []
        where, args = self.row_match(c, fetched)
        if optype & OP_UPDATE:
            sets = []
            for i, (n, p) in enumerate(values.items()):
                sets.append(f'[{n}] = @s{i}')
                args[f'@s{i}'] = (p.column, p.value)
            if not sets:
                return 0, []
            sql = f'UPDATE {table} SET {", ".join(sets)} WHERE {where}'
        elif optype & OP_DELETE:
            sql = f'DELETE FROM {table} WHERE {where}'
        else:
            self.req.error(16903, 1, 16, f'sp_cursor: The operation {optype} is not valid.')
            return 0, []
        count = self.change(sql, args)
        if count is None:
            return 1, []
        if count == 0:
            self.req.error(16934, 1, 10, CONCURRENCY_TEXT, 'sp_cursor')
            return 1, []
        if optype & OP_UPDATE:
            # the cursor's own change is what the row holds now
            names = [(col.base_name or col.name).lower() for col in c.columns]
            now = list(fetched)
            for n, p in values.items():
                if n in names:
                    now[names.index(n)] = p.value
            c.buffer[rownum - 1] = (pos, now)
        return 0, []

    def add_to_keyset(self, c):
        """Rows inserted through a keyset cursor join its keyset at the end, as SQL Server
        shows them."""
        current = self.select(c.sql, c.params)
        if current is None:
            return
        known = {tuple(r[i] for i in c.keys) for r in c.snapshot}
        for r in current.rows:
            if tuple(r[i] for i in c.keys) not in known:
                c.snapshot.append(tuple(r))

    def row_match(self, c, fetched):
        """A WHERE clause that finds the fetched row only while it still holds the values
        fetched (every comparable column)."""
        terms, args = [], {}
        for i, col in enumerate(c.columns):
            if col.type.lower() in ('text', 'ntext', 'image', 'xml') or col.length == -1:
                continue
            name = col.base_name or col.name
            if fetched[i] is None:
                terms.append(f'[{name}] IS NULL')
            else:
                terms.append(f'[{name}] = @w{i}')
                args[f'@w{i}'] = (replace(col, name=f'@w{i}', key=False), fetched[i])
        return ' AND '.join(terms) or '1 = 1', args
