"""Row locks and undo logs: how transactions of several sessions share one set of databases.

Every statement writes through to the SQLite files at once, in a short SQLite transaction of its
own; a T-SQL transaction is the set of row locks its writes took plus an undo log that puts the
rows back on ROLLBACK. Locks follow SQL Server under READ COMMITTED (locking): writes take
exclusive (X) row locks held to the end of the transaction, UPDLOCK takes update (U) locks, HOLDLOCK
shared (S) ones, and a plain read only waits while another session holds an X lock on a row it
visits. A row is keyed by its table and its primary key (or its rowid in a table without one);
TABLOCK and TABLOCKX lock the whole table, which every row lock of it meets.

A statement that meets a lock another session holds is undone and waits outside any SQLite
transaction, then runs again: nothing of it is seen while it waits.
"""
import copy
import re
import sqlite3
import threading
import time

SHARED, UPDATE, EXCLUSIVE = 'S', 'U', 'X'
READ = 'R'                  # a READ COMMITTED read: waits for X locks, keeps nothing
_RANK = {SHARED: 1, UPDATE: 2, EXCLUSIVE: 3}
_CONFLICTS = {(READ, EXCLUSIVE), (SHARED, EXCLUSIVE), (UPDATE, UPDATE), (UPDATE, EXCLUSIVE),
              (EXCLUSIVE, SHARED), (EXCLUSIVE, UPDATE), (EXCLUSIVE, EXCLUSIVE)}
POLL_SECONDS = 0.05         # how often a waiting session looks for a cancel
DEFAULT_WAIT_LIMIT = 60.0   # the longest wait of LOCK_TIMEOUT -1 (SQL Server: for ever)

TIMEOUT, DEADLOCK, CANCELLED = 'timeout', 'deadlock', 'cancelled'


class Blocked(Exception):
    """A row another session holds in a conflicting mode: the statement waits and runs again."""

    def __init__(self, key, mode):
        super().__init__(key, mode)
        self.key = key
        self.mode = mode


def table_key(db, table):
    """The lock key of a whole table (TABLOCK, TABLOCKX)."""
    return db.lower(), table.lower(), None


def row_key(db, table, values):
    """The lock key of a row: names without case, strings as the server compares them."""
    norm = []
    for v in values:
        if isinstance(v, str):
            v = v.rstrip(' ').casefold()
        elif isinstance(v, float) and v.is_integer():
            v = int(v)
        norm.append(v)
    return db.lower(), table.lower(), tuple(norm)


class LockTable:
    """The row locks of one server, shared by its sessions (keyed by spid)."""

    def __init__(self, wait_limit=DEFAULT_WAIT_LIMIT):
        self.cond = threading.Condition()
        self.granted = {}           # key -> {spid: mode}
        self.held = {}              # spid -> set of keys
        self.waits = {}             # spid -> (key, mode) it waits for
        self.busy = {}              # (db, table) -> keys granted in it: reads of others skip
        self.wait_limit = wait_limit

    def _blockers(self, spid, key, mode):
        def against(owners):
            return [o for o, m in owners.items() if o != spid and (mode, m) in _CONFLICTS]
        found = against(self.granted.get(key, {}))
        if key[2] is None:              # a table lock meets every row lock of the table
            for k, owners in self.granted.items():
                if k[2] is not None and k[:2] == key[:2]:
                    found += against(owners)
        else:
            found += against(self.granted.get(key[:2] + (None,), {}))
        return found

    def _grant(self, spid, key, mode):
        owners = self.granted.setdefault(key, {})
        old = owners.get(spid)
        if old is None:
            self.busy[key[:2]] = self.busy.get(key[:2], 0) + 1
        if old is None or _RANK[mode] > _RANK[old]:
            owners[spid] = mode
        self.held.setdefault(spid, set()).add(key)

    def take(self, spid, key, mode):
        """Take (or for READ only check) a lock at once, or raise Blocked."""
        with self.cond:
            if self._blockers(spid, key, mode):
                raise Blocked(key, mode)
            if mode != READ:
                self._grant(spid, key, mode)

    def wait(self, spid, key, mode, deadline, cancelled):
        """Wait for a lock until it is free (and take it), the deadline passes, waiting would
        close a cycle (the caller is the deadlock victim) or `cancelled()` says so. None when
        the lock is had, else TIMEOUT, DEADLOCK or CANCELLED."""
        with self.cond:
            self.waits[spid] = (key, mode)
            try:
                while True:
                    if not self._blockers(spid, key, mode):
                        if mode != READ:
                            self._grant(spid, key, mode)
                        return None
                    if self._closes_cycle(spid):
                        return DEADLOCK
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return TIMEOUT
                    self.cond.wait(min(POLL_SECONDS, left))
                    if cancelled():
                        return CANCELLED
            finally:
                self.waits.pop(spid, None)

    def _closes_cycle(self, start):
        seen, todo = set(), [start]
        while todo:
            spid = todo.pop()
            want = self.waits.get(spid)
            if want is None:
                continue
            for other in self._blockers(spid, *want):
                if other == start:
                    return True
                if other not in seen:
                    seen.add(other)
                    todo.append(other)
        return False

    def release_all(self, spid):
        with self.cond:
            for key in self.held.pop(spid, ()):
                owners = self.granted.get(key)
                if owners is not None and owners.pop(spid, None) is not None:
                    n = self.busy[key[:2]] - 1
                    if n:
                        self.busy[key[:2]] = n
                    else:
                        del self.busy[key[:2]]
                    if not owners:
                        del self.granted[key]
            self.cond.notify_all()

    def holders(self, key):
        with self.cond:
            return dict(self.granted.get(key, {}))


# -- undo log --------------------------------------------------------------------------------
# Entries, applied newest first on ROLLBACK:
#   ('delete', db, table, [rowid])                    rows a statement inserted
#   ('insert', db, table, columns, [(rowid, values)]) rows a statement deleted
#   ('update', db, table, columns, [(rowid, values)]) rows as they were before an UPDATE
#   ('table', db, table, snapshot or None)            a table as it was before DDL

def _q(name):
    return '"' + name.replace('"', '""') + '"'


def apply_undo(session, entries):
    """Put back what `entries` record, newest first, in one SQLite transaction."""
    con = session.con
    moved = {}                  # (db, table, old rowid) -> rowid a row came back under
    con.execute('BEGIN IMMEDIATE')
    try:
        for entry in reversed(entries):
            try:
                _undo_one(session, entry, moved)
            except sqlite3.Error:
                pass            # its table is gone: the other entries still go back
        con.execute('COMMIT')
    except BaseException:
        con.execute('ROLLBACK')
        raise


def _undo_one(session, entry, moved):
    con = session.con
    kind, db, table = entry[:3]
    where = f'{_q(db)}.{_q(table)}'

    def rid(r):
        return moved.get((db, table.lower(), r), r)
    if kind == 'delete':
        con.executemany(f'DELETE FROM {where} WHERE rowid = ?',
                        [(rid(r),) for r in entry[3]])
    elif kind == 'update':
        cols, rows = entry[3], entry[4]
        sets = ', '.join(f'{_q(c)} = ?' for c in cols)
        con.executemany(f'UPDATE {where} SET {sets} WHERE rowid = ?',
                        [(*vals, rid(r)) for r, vals in rows])
    elif kind == 'insert':
        cols, rows = entry[3], entry[4]
        names = ', '.join(_q(c) for c in cols)
        marks = ', '.join('?' for _ in cols)
        for r, vals in rows:
            try:
                con.execute(f'INSERT INTO {where} (rowid, {names}) VALUES (?, {marks})',
                            (r, *vals))
            except sqlite3.IntegrityError:
                # its rowid went to a row another session inserted since: a new one
                cur = con.execute(f'INSERT INTO {where} ({names}) VALUES ({marks})',
                                  vals)
                moved[(db, table.lower(), r)] = cur.lastrowid
    elif kind == 'table':
        restore_table(session, db, table, entry[3])


def snapshot_table(session, db, table):
    """All of a table (schema, catalog rows, data) to put it back after DDL; None if absent."""
    con = session.con
    master = 'sqlite_temp_master' if db == 'temp' else f'{_q(db)}.sqlite_master'
    sqls = con.execute(f"SELECT type, sql FROM {master} WHERE tbl_name = ? COLLATE NOCASE AND "
                       "sql IS NOT NULL ORDER BY type = 'index'", (table,)).fetchall()
    if not sqls or sqls[0][0] != 'table':
        return None
    meta = {}
    if db != 'temp':
        for m, col in (('__tds_columns', 'tbl'), ('__tds_cons', 'tbl'),
                       ('__tds_objects', 'name')):
            meta[m] = con.execute(f'SELECT * FROM {_q(db)}.{m} WHERE {col} = ?',
                                  (table,)).fetchall()
    cur = con.execute(f'SELECT rowid, * FROM {_q(db)}.{_q(table)}')
    cols = [d[0] for d in cur.description[1:]]
    rows = cur.fetchall()
    temp = session.temp.get(table.lower()) if db == 'temp' else None
    return {'sqls': [s for _, s in sqls], 'meta': meta, 'cols': cols, 'rows': rows,
            'temp': temp and _copy_table(temp)}


def _copy_table(t):
    return copy.deepcopy(t)


def restore_table(session, db, table, snap):
    con = session.con
    master = 'sqlite_temp_master' if db == 'temp' else f'{_q(db)}.sqlite_master'
    real = con.execute(f"SELECT name FROM {master} WHERE type = 'table' AND name = ? "
                       "COLLATE NOCASE", (table,)).fetchone()
    if real:
        con.execute(f'DROP TABLE {_q(db)}.{_q(real[0])}')
    if db != 'temp':
        for m, col in (('__tds_columns', 'tbl'), ('__tds_cons', 'tbl'),
                       ('__tds_objects', 'name')):
            con.execute(f'DELETE FROM {_q(db)}.{m} WHERE {col} = ?', (table,))
    else:
        session.temp.pop(table.lower(), None)
    if snap is None:
        return
    for sql in snap['sqls']:
        # the stored text names no schema: create it in the table's own database
        con.execute(_in_schema(sql, db))
    for m, rows in snap['meta'].items():
        for r in rows:
            con.execute(f'INSERT INTO {_q(db)}.{m} VALUES ({", ".join("?" for _ in r)})', r)
    names = ', '.join(_q(c) for c in snap['cols'])
    marks = ', '.join('?' for _ in snap['cols'])
    con.executemany(f'INSERT INTO {_q(db)}.{_q(table)} (rowid, {names}) VALUES (?, {marks})',
                    snap['rows'])
    if db == 'temp' and snap['temp'] is not None:
        session.temp[table.lower()] = snap['temp']


_CREATE = re.compile(r'CREATE\s+(TABLE|INDEX|UNIQUE\s+INDEX)\s+("(?:[^"]|"")*"|\[[^\]]*\]|\S+)',
                     re.I)


def _in_schema(sql, db):
    """CREATE text as SQLite keeps it (no schema) -> the same in schema `db`."""
    m = _CREATE.match(sql)
    if not m:
        return sql
    return f'CREATE {m.group(1)} {_q(db)}.{m.group(2)}{sql[m.end():]}'
