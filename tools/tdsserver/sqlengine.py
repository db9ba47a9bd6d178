"""A thin T-SQL layer over SQLite: the SQL side of the test server.

One SQLite file per database in the work directory (WAL mode); one sqlite3 connection per session
with every database attached under its own name, so db.dbo.table names work; #temp tables live in
the connection's temp schema. Each statement commits to SQLite at once; T-SQL transactions are
row locks and undo logs shared through the engine (sqlengine_locks). The declared SQL Server
types of table columns are kept in a catalog table in each database (__tds_columns), since SQLite
alone would lose them. Expressions are compiled to SQLite SQL with typed helper functions
(tsql_*) doing SQL Server's arithmetic and conversions; result columns carry the types SQL Server
infers.
"""
import datetime
import decimal
import os
import re
import sqlite3
import threading
import time
from dataclasses import dataclass, field

import sqlengine_types as ty
from sqlengine_types import Column, Message, EngineError, err, D, DCTX, convert, decode
from sqlengine_parse import parse_batch, parse_batch_cached, Parser, N
import sqlengine_funcs as fn
import sqlengine_catalog as catalog
import sqlengine_rowsets as rowsets
import sqlengine_locks as locks

__all__ = ['Column', 'Message', 'EngineError', 'ResultSet', 'RowCount', 'ReturnStatus', 'Delay',
           'EnvChange', 'ProcedureStart', 'Engine', 'Session']

VERSION = ('Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64) \n\tSep 24 2019 13:48:23 \n\t'
           'Copyright (C) 2019 Microsoft Corporation\n\tDeveloper Edition (64-bit) on Linux '
           '(Debian GNU/Linux 12) <X64>')
ISOLATION_LEVELS = {1: 'read uncommitted', 2: 'read committed', 3: 'repeatable read',
                    4: 'serializable', 5: 'snapshot'}
COMPOUND = ('block', 'if', 'while', 'try')      # statements that run others (each waits alone)
WRITES = ('insert', 'update', 'delete', 'create_table', 'drop', 'truncate', 'alter_add',
          'create_index', 'select_into')


@dataclass
class ResultSet:
    columns: list
    rows: list
    order_by: list = field(default_factory=list)


@dataclass
class RowCount:
    count: int
    statement: str = 'insert'


@dataclass
class ReturnStatus:
    value: int


@dataclass
class ProcedureStart:
    """EXEC of a procedure at the top level of a batch begins; its events follow, up to the
    ReturnStatus that ends it (nested procedures emit neither)."""
    name: str


@dataclass
class Delay:
    seconds: float


@dataclass
class EnvChange:
    kind: str
    old: str
    new: str


class _Return(Exception):
    def __init__(self, value):
        self.value = value


class _Break(Exception):
    pass


class _Continue(Exception):
    pass


class _Stop(Exception):
    """The batch ends here (a batch-aborting error was reported, or a wait was cancelled)."""


@dataclass
class Table:
    db: str               # SQLite schema name ('temp' for #tables)
    name: str
    columns: list
    cons: list            # (name, kind 'pk'|'uq', [columns])
    defaults: dict        # lower column name -> default expression text
    idents: dict          # lower column name -> (seed, incr)

    def col(self, name):
        for c in self.columns:
            if c.name.lower() == name.lower():
                return c
        return None

    def display(self, session):
        return self.name if self.db == 'temp' else f'{self.db}.dbo.{self.name}'


class Procedure:
    def __init__(self, name, params, body, first_line=1):
        self.name = name
        self.params = params          # (name, Column, is_output, default value or expr node)
        self.body = body              # parsed statements
        self.first_line = first_line


# ---------------------------------------------------------------------------------------------

class Engine:
    """The databases of one server process, shared by all its sessions."""

    def __init__(self, databases, default_database, workdir):
        self.databases = list(dict.fromkeys(databases))
        if default_database not in self.databases:
            self.databases.append(default_database)
        self.default_database = default_database
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.lock = threading.RLock()
        self.procedures = {}          # lower name -> Procedure
        self.table_types = {}         # lower name -> [Column] of CREATE TYPE ... AS TABLE
        self.identity = {}            # (db, lower table) -> current value
        self.rowversion = {}          # db -> last value
        self.next_spid = 51
        self.next_tran = 0
        self.locks = locks.LockTable()
        for db in self.databases:
            con = sqlite3.connect(self.path(db), isolation_level=None)
            con.execute('PRAGMA journal_mode=WAL')
            con.execute('CREATE TABLE IF NOT EXISTS __tds_columns (tbl TEXT COLLATE NOCASE, '
                        'ord INTEGER, name TEXT, type TEXT, length INTEGER, prec INTEGER, '
                        'scale INTEGER, nullable INTEGER, ident INTEGER, seed INTEGER, '
                        'incr INTEGER, dflt TEXT)')
            con.execute('CREATE TABLE IF NOT EXISTS __tds_cons (name TEXT COLLATE NOCASE, '
                        'tbl TEXT COLLATE NOCASE, kind TEXT, cols TEXT)')
            con.execute('CREATE TABLE IF NOT EXISTS __tds_objects (id INTEGER PRIMARY KEY, '
                        'name TEXT COLLATE NOCASE UNIQUE, type TEXT)')
            self.rowversion[db] = 2000
            con.close()

    def path(self, db):
        return os.path.join(self.workdir, f'{db}.sqlite')

    def find_database(self, name):
        for db in self.databases:
            if db.lower() == name.lower():
                return db
        return None

    def open_session(self, database, user):
        db = self.find_database(database or self.default_database)
        if db is None:
            raise err(4060, 11, 1, f'Cannot open database "{database}" requested by the login. '
                      'The login failed.')
        with self.lock:
            spid = self.next_spid
            self.next_spid += 1
        return Session(self, db, user, spid)

    def add_procedure(self, name, params, body_sql):
        """A configured stored procedure: params are (name, Column, is_output, default)."""
        body = parse_batch(body_sql)
        with self.lock:
            self.procedures[name.lower().split('.')[-1]] = Procedure(name, params, body)

    def next_identity(self, key, seed, incr, current_max):
        with self.lock:
            cur = self.identity.get(key)
            if cur is None:
                cur = current_max if current_max is not None else seed - incr
            cur += incr
            self.identity[key] = cur
            return cur

    def next_rowversion(self, db):
        with self.lock:
            self.rowversion[db] = self.rowversion.get(db, 2000) + 1
            return self.rowversion[db]

    def new_descriptor(self):
        with self.lock:
            self.next_tran += 1
            return (self.next_tran + 0x100000000).to_bytes(8, 'little').hex()


# ---------------------------------------------------------------------------------------------

def _collate_ci(a, b):
    a, b = a.rstrip(' ').casefold(), b.rstrip(' ').casefold()
    return (a > b) - (a < b)


def _collate_num(a, b):
    try:
        x, y = D(a), D(b)
    except decimal.InvalidOperation:
        return (a > b) - (a < b)
    return (x > y) - (x < y)


class _DecSum:
    def __init__(self):
        self.total = None

    def step(self, v):
        if v is not None:
            self.total = (self.total or D(0)) + D(str(v))

    def finalize(self):
        return None if self.total is None else str(self.total)


class _DecAvg(_DecSum):
    def __init__(self):
        super().__init__()
        self.n = 0

    def step(self, v):
        super().step(v)
        if v is not None:
            self.n += 1

    def finalize(self):
        return None if not self.n else str(DCTX.divide(self.total, D(self.n)))


def q(name):
    return '"' + name.replace('"', '""') + '"'


class Session:
    def __init__(self, engine, database, user, spid):
        self.engine = engine
        self.database = database
        self.user = user
        self.spid = spid
        self.trancount = 0
        self.descriptor = ''
        self.tran_name = None
        self.savepoints = []         # (name, length of the undo log when it was saved)
        self.undo = []               # what ROLLBACK puts back (sqlengine_locks)
        self.blocked = None          # a lock met inside SQLite, raised from a function
        self.compile_only = False    # describing a batch: it takes no locks
        self.source_rows = {}        # INSERT ... EXEC: what its procedure gave, kept for a rerun
        self.variables = {}
        self.nocount = False
        self.options = {}
        self.rowcount = 0
        self.scope_identity = None
        self.last_identity = None
        self.error = 0
        self.temp = {}               # lower #name -> Table
        self.vars = {}               # lower @name -> [Column, value]
        self.proc = ''
        self.line_base = 0
        self.events = []
        self.fn_error = None
        self.catch = None
        self.wait = None
        self.depth = 0               # procedures (and sp_executesql) being run
        self.in_rpc = False          # the outermost procedure is an RPC call
        self.lock = threading.RLock()
        self.con = sqlite3.connect(':memory:', isolation_level=None, check_same_thread=False,
                                   timeout=20)
        for db in engine.databases:
            self.con.execute(f'ATTACH DATABASE ? AS {q(db)}', (engine.path(db),))
        self.con.create_collation('TSQLCI', _collate_ci)
        self.con.create_collation('TSQLNUM', _collate_num)
        self.con.create_aggregate('tsql_dsum', 1, _DecSum)
        self.con.create_aggregate('tsql_davg', 1, _DecAvg)
        for name, f in fn.sqlite_functions(self).items():
            self.con.create_function(name, -1, f)
        self.con.create_function('tsql_rowlock', -1, self.row_lock)
        # once per statement (a constant to SQLite), after its snapshot began: see row_lock
        self.con.create_function('tsql_locked', 2, lambda db, table: int(
            (db, table) in self.engine.locks.busy), deterministic=True)

    # -- public interface --------------------------------------------------------------------
    def execute(self, sql, params=None, outputs=None, wait=None):
        with self.lock:
            self.events = []
            self.wait = wait
            try:
                stmts = parse_batch_cached(sql)
            except EngineError as e:
                return [e.message]
            saved = self.vars
            self.vars = {}
            tables = []
            try:
                for name, (col, value) in (params or {}).items():
                    if col is not None and col.type == 'table':
                        tables.append(self.table_parameter(name, col, value))
                    else:
                        self.vars[name.lower()] = [col or ty.infer_value_type(value), value]
                self.run_list(stmts)
            except EngineError as e:
                self.emit(e.message)
            except (_Stop, _Return):
                pass
            except (_Break, _Continue):
                pass
            finally:
                for name in outputs or []:
                    v = self.vars.get(name.lower())
                    self.variables[name] = v[1] if v else None
                self.vars = saved
                for name in tables:
                    self.temp.pop(name.lower(), None)
                    self.sql(f'DROP TABLE IF EXISTS temp.{q(name)}')
            return self.events

    def table_parameter(self, name, col, rows):
        """A table-valued parameter becomes a temporary table named after it (@name), with
        the columns `col.columns`, named as those of its table type `col.table` (CREATE TYPE
        ... AS TABLE), or c1, c2 ... for a type the server does not know."""
        from sqlengine_dml import make_table
        with self.engine.lock:
            typed = self.engine.table_types.get((col.table or '').split('.')[-1].lower(), [])
        if typed and len(typed) != len(col.columns):
            raise err(8047, 16, 1, f"The table-valued parameter '{name}' has {len(col.columns)} "
                      f"columns where its type '{col.table}' has {len(typed)}.")
        cols = [Column(name=(typed[i].name if typed else c.name) or f'c{i + 1}', type=c.type,
                       length=c.length, precision=c.precision, scale=c.scale, nullable=True)
                for i, c in enumerate(col.columns)]
        make_table(self, 'temp', name, cols, [], {})
        marks = ', '.join('?' for _ in cols)
        for row in rows or []:
            self.sql(f'INSERT INTO temp.{q(name)} VALUES ({marks})',
                     [ty.encode(c, v) for v, c in zip(row, cols)])
        return name

    def describe(self, sql, params=None):
        """The columns of each result the batch would return, without running it (as
        sp_prepare reports them): [list of Column] for every plain SELECT."""
        from sqlengine_query import Compiler
        with self.lock:
            saved = self.vars
            self.vars = {n.lower(): [c, None] for n, (c, _) in (params or {}).items()}
            shapes = []
            self.compile_only = True
            try:
                for st in parse_batch(sql):
                    if st.kind != 'select' or any(getattr(p, 'into', None) or
                                                  getattr(p, 'assigns', None)
                                                  for p in st.q.parts):
                        continue
                    try:
                        _, cols, info = Compiler(self).query(st.q, None, True)
                    except (EngineError, TypeError, ValueError, sqlite3.Error):
                        continue
                    if not info.get('assigns'):
                        shapes.append(cols)
            except EngineError:
                pass
            finally:
                self.vars = saved
                self.compile_only = False
            return shapes

    def call_procedure(self, name, args, outputs, wait=None):
        with self.lock:
            self.events = []
            self.wait = wait
            self.in_rpc = True
            try:
                values = self.run_procedure(name, args, outputs)
            except _Stop:
                values = {}
            finally:
                self.in_rpc = False
            for o in outputs:
                self.variables[o] = values.get(o.lower(), (None, None))[1]
            return self.events

    def begin(self, isolation=None):
        """A transaction manager request: `isolation` is its level (1 read uncommitted ...
        5 snapshot), which stays the session's, as SET TRANSACTION ISOLATION LEVEL."""
        with self.lock:
            if isolation in ISOLATION_LEVELS:
                self.options['isolation'] = ISOLATION_LEVELS[isolation]
            return self.begin_tran(None)

    def commit(self, begin_new=False):
        with self.lock:
            out = []
            if self.trancount:
                self.trancount = 1
                out.append(self.commit_tran())
            if begin_new:
                out.append(self.begin_tran(None))
            return out

    def rollback(self, savepoint=None, begin_new=False):
        with self.lock:
            out = []
            if savepoint:
                self.rollback_to(savepoint)
            elif self.trancount:
                out.append(self.rollback_all())
            if begin_new:
                out.append(self.begin_tran(None))
            return out

    def save(self, name):
        with self.lock:
            self.save_tran(name)

    def close(self):
        with self.lock:
            try:
                if self.con.in_transaction:
                    self.con.execute('ROLLBACK')
                if self.trancount:
                    self.rollback_all()
            except sqlite3.Error:
                pass                    # the connection ends whatever: its locks go below
            finally:
                self.engine.locks.release_all(self.spid)
                self.con.close()

    # -- transactions ------------------------------------------------------------------------
    def begin_tran(self, name):
        self.trancount += 1
        if self.trancount > 1:
            return None
        self.tran_name = name
        self.savepoints = []
        self.undo = []
        self.descriptor = self.engine.new_descriptor()
        return EnvChange('begin_tran', '', self.descriptor)

    def commit_tran(self):
        if not self.trancount:
            raise err(3902, 16, 1, 'The COMMIT TRANSACTION request has no corresponding BEGIN '
                      'TRANSACTION.')
        self.trancount -= 1
        if self.trancount:
            return None
        self.undo = []
        self.engine.locks.release_all(self.spid)
        old, self.descriptor = self.descriptor, ''
        return EnvChange('commit_tran', old, '')

    def rollback_all(self):
        undo, self.undo = self.undo, []
        self.trancount = 0
        try:
            locks.apply_undo(self, undo)
        finally:
            self.engine.locks.release_all(self.spid)
        old, self.descriptor = self.descriptor, ''
        return EnvChange('rollback_tran', old, '')

    def rollback_to(self, name):
        if not self.trancount:
            raise err(3903, 16, 1, 'The ROLLBACK TRANSACTION request has no corresponding '
                      'BEGIN TRANSACTION.')
        for i in range(len(self.savepoints) - 1, -1, -1):
            sp, mark = self.savepoints[i]
            if sp.lower() == name.lower():
                # SQL Server keeps the savepoint and every lock taken since
                locks.apply_undo(self, self.undo[mark:])
                del self.undo[mark:]
                del self.savepoints[i + 1:]
                return None
        if self.tran_name and self.tran_name.lower() == name.lower():
            return self.rollback_all()
        raise err(6401, 16, 1, f'Cannot roll back {name}. No transaction or savepoint of that '
                  'name was found.')

    def save_tran(self, name):
        if not self.trancount:
            raise err(628, 16, 0, 'Cannot issue SAVE TRANSACTION when there is no active '
                      'transaction.')
        self.savepoints.append((name, len(self.undo)))

    def log_undo(self, entry):
        """Record how to put back what a statement changed (only inside a transaction)."""
        if self.trancount:
            self.undo.append(entry)

    # -- row locks ---------------------------------------------------------------------------
    def lock_row(self, db, table, values, mode=locks.EXCLUSIVE):
        """Take a lock on a row of a shared table, or raise Blocked (the statement waits)."""
        if db != 'temp':
            self.engine.locks.take(self.spid, locks.row_key(db, table, values), mode)

    def lock_table(self, db, table, mode):
        self.engine.locks.take(self.spid, locks.table_key(db, table), mode)

    def row_lock(self, mode, db, table, *values):
        """tsql_rowlock(mode, db, table, key values...): SQLite calls it on every row a query
        visits; 1, or it raises (the statement is undone and waits, see run)."""
        if values and values[0] is None:
            return 1                    # the missing side of an outer join
        if mode == locks.READ and (db, table) not in self.engine.locks.busy:
            # no lock in the table: a writer that locks a row after this look commits it
            # after the statement's SQLite snapshot began, so its change is not seen either
            return 1
        try:
            self.lock_row(db, table, values, mode)
        except locks.Blocked as b:
            self.blocked = b
            raise
        return 1

    def lock_timeout(self):
        """Seconds a statement waits for a lock: SET LOCK_TIMEOUT (ms; -1 waits, up to the
        engine's limit)."""
        try:
            ms = int(self.options.get('lock_timeout', -1))
        except ValueError:
            ms = -1
        limit = self.engine.locks.wait_limit
        return limit if ms < 0 else min(ms / 1000.0, limit)

    def wait_for_lock(self, b, deadline):
        """A statement met a lock: wait for it (outside any SQLite transaction) or fail."""
        cancelled = (lambda: not self.wait(0)) if self.wait is not None else (lambda: False)
        outcome = self.engine.locks.wait(self.spid, b.key, b.mode, deadline, cancelled)
        if outcome is None:
            return
        if outcome == locks.CANCELLED:
            raise _Stop()
        if outcome == locks.DEADLOCK:
            if self.trancount:
                self.emit(self.rollback_all())
            raise err(1205, 13, 51, f'Transaction (Process ID {self.spid}) was deadlocked on '
                      'lock resources with another process and has been chosen as the deadlock '
                      'victim. Rerun the transaction.', True)
        raise err(1222, 16, 45, 'Lock request time out period exceeded.')

    def take_blocked(self):
        b, self.blocked = self.blocked, None
        return b

    # -- running statements ------------------------------------------------------------------
    def emit(self, ev):
        self.events.append(ev)

    def message(self, number, state, cls, text, line):
        self.emit(Message(number, state, cls, text, line + self.line_base, self.proc))

    def run_list(self, stmts):
        for s in stmts:
            self.run(s)

    def run(self, s):
        if self.options.get('fmtonly') == 'on' and s.kind != 'setopt':
            return self.run_fmtonly(s)
        try:
            if s.kind in COMPOUND:
                getattr(self, 'do_' + s.kind)(s)
            else:
                self.lock_waiting(lambda: getattr(self, 'do_' + s.kind)(s))
        except EngineError as e:
            self.fail(e, s)
        except sqlite3.Error as e:
            self.fail(self.map_sqlite(e, s), s)
        finally:
            self.source_rows.pop(id(s), None)
            if not self.trancount and self.depth == 0:
                self.engine.locks.release_all(self.spid)

    def lock_waiting(self, fnc):
        """Run a statement (or a condition); when it meets a lock another session holds, it
        is undone, waits for the lock and runs again."""
        mark, deadline = len(self.events), None
        while True:
            try:
                return fnc()
            except (locks.Blocked, sqlite3.Error) as e:
                b = e if isinstance(e, locks.Blocked) else self.take_blocked()
                if b is None:
                    raise
                if self.con.in_transaction:
                    raise b                 # an outer statement holds SQLite: it waits
                del self.events[mark:]
                if deadline is None:
                    deadline = time.monotonic() + self.lock_timeout()
                self.wait_for_lock(b, deadline)

    def run_fmtonly(self, s):
        """SET FMTONLY ON: a SELECT answers its columns without rows; nothing else runs."""
        from sqlengine_query import Compiler
        if s.kind != 'select' or any(getattr(p, 'into', None) or getattr(p, 'assigns', None)
                                     for p in s.q.parts):
            return
        self.compile_only = True
        try:
            _, cols, _ = Compiler(self).query(s.q, None, True)
        except EngineError as e:
            # SQL Server would not have compiled the batch, SET FMTONLY ON included
            self.options['fmtonly'] = 'off'
            return self.fail(e, s)
        finally:
            self.compile_only = False
        self.emit(ResultSet(cols, []))

    def fail(self, e, s):
        m = e.message
        if self.catch is not None:
            raise _Caught(m, s.line + self.line_base, self.proc)
        self.error = m.number
        line = m.line if m.number in (102, 113) else s.line
        self.emit(Message(m.number, m.state, m.cls, m.text, line + self.line_base, self.proc))
        if e.batch_abort:
            raise _Stop()

    def map_sqlite(self, e, s):
        if self.fn_error is not None:
            fe, self.fn_error = self.fn_error, None
            return fe
        text = str(e)
        if 'locked' in text or 'busy' in text:
            return err(1222, 16, 45, 'Lock request time out period exceeded.')
        return err(50000, 16, 1, f'Internal engine error: {text}')

    def sql(self, text, params=None):
        try:
            return self.con.execute(text, params or {})
        except sqlite3.Error:
            if self.fn_error is not None:
                fe, self.fn_error = self.fn_error, None
                raise fe
            raise

    def atomic(self, fnc):
        """Run one data-changing statement atomically (SQL Server undoes a failed statement)."""
        mark = len(self.undo)
        if self.con.in_transaction:
            self.con.execute('SAVEPOINT __stmt')
            try:
                r = fnc()
            except BaseException:
                self.con.execute('ROLLBACK TO __stmt')
                self.con.execute('RELEASE __stmt')
                del self.undo[mark:]
                raise
            self.con.execute('RELEASE __stmt')
            return r
        self.begin_immediate()
        try:
            r = fnc()
        except BaseException:
            self.con.execute('ROLLBACK')
            del self.undo[mark:]
            raise
        self.con.execute('COMMIT')
        return r

    def begin_immediate(self):
        try:
            self.con.execute('BEGIN IMMEDIATE')
        except sqlite3.OperationalError:
            raise err(1222, 16, 45, 'Lock request time out period exceeded.')

    # -- catalog -----------------------------------------------------------------------------
    def resolve_name(self, parts):
        """[db, schema, name] parts -> (schema for SQLite, table name)."""
        parts = [p for p in parts]
        name = parts[-1]
        if name.startswith('#') or name.startswith('@'):
            return 'temp', name
        db = self.database
        if len(parts) >= 3 and parts[-3]:
            db = self.engine.find_database(parts[-3])
            if db is None:
                raise err(208, 16, 1, f"Invalid object name '{'.'.join(parts)}'.", True)
        return db, name

    def table(self, parts, must=True):
        db, name = self.resolve_name(parts)
        if db == 'temp':
            t = self.temp.get(name.lower())
        else:
            system = len(parts) >= 2 and (parts[-2] or '').lower() in ('sys', 'information_schema')
            t = None if system else self.load_table(db, name)
            if t is None:
                t = rowsets.view_table(self, db, parts, Table)
        if t is None and must:
            raise err(208, 16, 1, f"Invalid object name '{'.'.join(p for p in parts)}'.", True)
        return t

    def load_table(self, db, name):
        rows = self.con.execute(f'SELECT name, type, length, prec, scale, nullable, ident, seed, '
                                f'incr, dflt, tbl FROM {q(db)}.__tds_columns WHERE tbl = ? '
                                f'ORDER BY ord', (name,)).fetchall()
        if not rows:
            return None
        cols, defaults, idents = [], {}, {}
        real = rows[0][10]
        for (cname, t, n, p, s, nullable, ident, seed, incr, dflt, _) in rows:
            c = Column(name=cname, type=t, length=n, precision=p, scale=s,
                       nullable=bool(nullable), identity=bool(ident), table=real,
                       base_name=cname)
            cols.append(c)
            if dflt is not None:
                defaults[cname.lower()] = dflt
            if ident:
                idents[cname.lower()] = (seed, incr)
        cons = [(n, k, c.split('\x01')) for n, k, c in self.con.execute(
            f'SELECT name, kind, cols FROM {q(db)}.__tds_cons WHERE tbl = ?', (name,))]
        for _, kind, ccols in cons:
            if kind == 'pk':
                for c in cols:
                    if c.name.lower() in [x.lower() for x in ccols]:
                        c.key = True
        return Table(db, real, cols, cons, defaults, idents)

    def object_id(self, name):
        # dots inside [...] or "..." belong to the name; "]]" stands for "]" (as SQL Server reads it)
        parts = [m[1].replace(']]', ']') if m[1] is not None else m[2] if m[2] is not None else m[3].strip()
                 for m in re.finditer(r'\[((?:[^\]]|\]\])*)\]|"([^"]*)"|([^.]+)', name)]
        try:
            db, obj = self.resolve_name(parts)
        except EngineError:
            return None
        if db == 'temp':
            t = self.temp.get(obj.lower())
            return None if t is None else -abs(hash(obj.lower())) % 2 ** 31
        row = self.con.execute(f'SELECT id FROM {q(db)}.__tds_objects WHERE name = ?',
                               (obj,)).fetchone()
        if row:
            return row[0]
        if obj.lower() in self.engine.procedures:
            return 1000 + list(self.engine.procedures).index(obj.lower())
        return None

    # -- statement handlers ------------------------------------------------------------------
    def do_block(self, s):
        self.run_list(s.body)

    def do_select(self, s):
        from sqlengine_query import run_select
        run_select(self, s)

    def do_insert(self, s):
        from sqlengine_dml import do_insert
        do_insert(self, s)

    def do_update(self, s):
        from sqlengine_dml import do_update
        do_update(self, s)

    def do_delete(self, s):
        from sqlengine_dml import do_delete
        do_delete(self, s)

    def do_truncate(self, s):
        from sqlengine_dml import truncate
        t = self.table(s.target)
        truncate(self, t)
        with self.engine.lock:
            self.engine.identity.pop((t.db, t.name.lower()), None)

    def do_create_table(self, s):
        from sqlengine_dml import create_table
        create_table(self, s)

    def do_create_type(self, s):
        """CREATE TYPE name AS TABLE (...): the table type of table-valued parameters."""
        name = s.target[-1].lower()
        with self.engine.lock:
            if name in self.engine.table_types:
                raise err(219, 16, 1, f"The type '{s.target[-1]}' already exists, or you do not "
                          "have permission to create it.")
            self.engine.table_types[name] = [d.col for d in s.cols]

    def do_alter_add(self, s):
        from sqlengine_dml import alter_add
        alter_add(self, s)

    def do_create_index(self, s):
        from sqlengine_dml import before_ddl
        t = self.table(s.target)
        self.atomic(lambda: (before_ddl(self, t.db, t.name), self.sql(
            f'CREATE INDEX {q(t.db)}.{q(s.name)} ON {q(t.name)} ({", ".join(map(q, s.cols))})')))

    def do_drop(self, s):
        for parts in s.names:
            if s.what == 'proc':
                key = parts[-1].lower()
                with self.engine.lock:
                    if key not in self.engine.procedures:
                        if s.if_exists:
                            continue
                        raise err(3701, 11, 5, f"Cannot drop the procedure '{parts[-1]}', because "
                                  "it does not exist or you do not have permission.")
                    del self.engine.procedures[key]
                continue
            if s.what != 'table':
                continue
            t = self.table(parts, must=False)
            if t is None:
                if s.if_exists:
                    continue
                raise err(3701, 11, 5, f"Cannot drop the table '{'.'.join(parts)}', because it "
                          "does not exist or you do not have permission.")
            self.drop_table(t)

    def drop_table(self, t):
        from sqlengine_dml import before_ddl

        def work():
            before_ddl(self, t.db, t.name)
            self.sql(f'DROP TABLE {q(t.db)}.{q(t.name)}')
            if t.db != 'temp':
                for meta in ('__tds_columns', '__tds_cons'):
                    self.sql(f'DELETE FROM {q(t.db)}.{meta} WHERE tbl = ?', [t.name])
                self.sql(f'DELETE FROM {q(t.db)}.__tds_objects WHERE name = ?', [t.name])
        self.atomic(work)
        if t.db == 'temp':
            self.temp.pop(t.name.lower(), None)
        with self.engine.lock:
            self.engine.identity.pop((t.db, t.name.lower()), None)

    def do_create_proc(self, s):
        name = s.name[-1]
        key = name.lower()
        with self.engine.lock:
            if key in self.engine.procedures and not s.replace:
                raise err(2714, 16, 3, f"There is already an object named '{name}' in the "
                          "database.")
            self.engine.procedures[key] = Procedure(name, s.params, s.body, s.line)

    def do_declare(self, s):
        for name, col, init in s.decls:
            if name.lower() in self.vars:
                raise err(134, 15, 1, f"The variable name '{name}' has already been declared. "
                          "Variable names must be unique within a query batch or stored "
                          "procedure.", True)
            self.vars[name.lower()] = [col, None]
            if init is not None:
                self.assign(name, '=', init)

    def var(self, name):
        v = self.vars.get(name.lower())
        if v is None:
            raise err(137, 15, 2, f'Must declare the scalar variable "{name}".', True)
        return v

    def assign(self, name, op, e):
        slot = self.var(name)
        if op != '=':
            e = N('bin', op=op[0], a=N('var', name=name), b=e)
        col, value = self.scalar(e)
        slot[1] = convert(value, col, slot[0])

    def scalar(self, e, scope=None):
        """Evaluate one expression: (type, Python value)."""
        from sqlengine_query import Compiler, Scope
        comp = Compiler(self)
        sql, col = comp.expr(e, scope or Scope())
        row = self.sql('SELECT ' + sql, comp.params).fetchone()
        return col, decode(col, row[0])

    def truth(self, e):
        from sqlengine_query import Compiler, Scope

        def test():
            comp = Compiler(self)
            sql = comp.cond(e, Scope())
            return self.sql(f'SELECT CASE WHEN {sql} THEN 1 ELSE 0 END', comp.params).fetchone()
        return self.lock_waiting(test)[0] == 1

    def do_setvar(self, s):
        self.assign(s.var, s.op, s.e)
        self.rowcount = 1

    def do_setopt(self, s):
        self.rowcount = 0
        for name in s.names:
            self.options[name] = s.value
            if name == 'nocount':
                self.nocount = s.value == 'on'
            if name == 'language':
                self.emit(EnvChange('language', 'us_english', s.value))

    def do_if(self, s):
        if self.truth(s.cond):
            self.run(s.then)
        elif s.other is not None:
            self.run(s.other)

    def do_while(self, s):
        n = 0
        while self.truth(s.cond):
            n += 1
            if n > 1000000:
                break
            try:
                self.run(s.body)
            except _Break:
                break
            except _Continue:
                continue

    def do_break(self, s):
        raise _Break()

    def do_continue(self, s):
        raise _Continue()

    def do_try(self, s):
        saved = self.catch
        self.catch = True
        try:
            self.run_list(s.body)
        except _Caught as c:
            self.catch = saved
            self.caught = c
            self.run_list(s.handler)
            return
        finally:
            self.catch = saved

    def do_begin_tran(self, s):
        self.rowcount = 0
        ev = self.begin_tran(s.name)
        if ev:
            self.emit(ev)

    def do_commit(self, s):
        self.rowcount = 0
        ev = self.commit_tran()
        if ev:
            self.emit(ev)

    def do_rollback(self, s):
        if s.name and (not self.tran_name or s.name.lower() != self.tran_name.lower()):
            self.rollback_to(s.name)
            return
        if not self.trancount:
            raise err(3903, 16, 1, 'The ROLLBACK TRANSACTION request has no corresponding '
                      'BEGIN TRANSACTION.')
        self.emit(self.rollback_all())

    def do_save(self, s):
        self.save_tran(s.name)

    def do_print(self, s):
        self.rowcount = 0
        col, v = self.scalar(s.e)
        text = '' if v is None else ty.to_text(v, col)
        self.message(0, 1, 0, text, s.line)

    def do_raiserror(self, s):
        vals = [self.scalar(a) for a in s.args]
        (mcol, msg), (_, sev), (_, state) = vals[:3]
        args = [v for _, v in vals[3:]]
        sev, state = int(sev or 0), int(state or 0)
        number = 50000
        if isinstance(msg, int):
            number = msg
            text = (f'Error {msg}, severity {sev}, state {state} was raised, but no message with '
                    'that error number was found in sys.messages. If error is larger than 50000, '
                    'make sure the user-defined message is added using sp_addmessage.')
        else:
            text = fn.printf(str(msg), args)
        if sev >= 11 and self.catch is not None:
            raise _Caught(Message(number, state, sev, text), s.line + self.line_base, self.proc)
        self.message(number, state, sev, text, s.line)
        if sev >= 11:
            self.error = number

    def do_throw(self, s):
        if not s.args:
            c = getattr(self, 'caught', None)
            if c is None:
                raise err(10704, 16, 1, 'To rethrow an error, a THROW statement must be used '
                          'inside a CATCH block.')
            raise EngineError(c.message, True)
        number, text, state = [self.scalar(a)[1] for a in s.args]
        raise EngineError(Message(int(number), int(state), 16, str(text)), True)

    def do_waitfor(self, s):
        col, v = self.scalar(s.e)
        t = convert(v, col, Column(type='time', scale=3)) if not isinstance(v, datetime.time) \
            else v
        secs = t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6
        if s.mode == 'time':
            now = datetime.datetime.now()
            target = now.replace(hour=t.hour, minute=t.minute, second=t.second,
                                 microsecond=t.microsecond)
            if target < now:
                target += datetime.timedelta(days=1)
            secs = (target - now).total_seconds()
        if self.wait is not None:
            if not self.wait(secs):
                raise _Stop()
        else:
            self.emit(Delay(secs))

    def do_use(self, s):
        db = self.engine.find_database(s.db)
        if db is None:
            raise err(911, 16, 1, f"Database '{s.db}' does not exist. Make sure that the name is "
                      "entered correctly.")
        old, self.database = self.database, db
        self.emit(EnvChange('database', old, db))

    def do_return(self, s):
        value = 0
        if s.e is not None:
            col, v = self.scalar(s.e)
            value = int(convert(v, col, Column(type='int')) or 0)
        raise _Return(value)

    def do_exec_dyn(self, s):
        col, text = self.scalar(s.e)
        stmts = parse_batch(text or '')
        saved = self.vars, self.line_base
        self.vars, self.line_base = {}, 0
        try:
            self.run_list(stmts)
        finally:
            self.vars, self.line_base = saved

    def do_exec(self, s):
        name = s.name[-1]
        if name.lower() == 'sp_executesql':
            return self.exec_sql(s)
        args, outputs, order = {}, [], []
        for i, (pname, e, out) in enumerate(s.args):
            if e.kind == 'default':
                continue
            key = pname or f'#{i}'
            if out:
                if e.kind != 'var':
                    raise err(179, 15, 1, 'Cannot use the OUTPUT option when passing a constant '
                              'to a stored procedure.')
                col, v = self.var(e.name)
                args[key] = (col, v)
                outputs.append(key)
                order.append((key, e.name))
            else:
                args[key] = self.scalar(e)
        values = self.run_procedure(s.name, args, outputs)
        for key, var in order:
            slot = self.var(var)
            v = values.get(key.lower())
            if v is not None:
                slot[1] = convert(v[1], v[0], slot[0])
        if s.ret:
            self.var(s.ret)[1] = self.last_status

    def exec_sql(self, s):
        """EXEC sp_executesql @stmt, @params, @a = ... inside a batch."""
        if not s.args:
            raise err(201, 16, 4, "Procedure or function 'sp_executesql' expects parameter "
                      "'@statement', which was not supplied.")
        _, text = self.scalar(s.args[0][1])
        decl = self.scalar(s.args[1][1])[1] if len(s.args) > 1 else ''
        declared = parse_param_list(decl or '')
        params, outs = {}, []
        rest = s.args[2:]
        for i, (pname, e, out) in enumerate(rest):
            target = pname or (declared[i][0] if i < len(declared) else f'@{i}')
            d = next((d for d in declared if d[0].lower() == target.lower()), None)
            if d is None:
                raise err(8145, 16, 1, f'{target} is not a parameter for procedure '
                          'sp_executesql.')
            col, v = self.scalar(e)
            params[d[0]] = (d[1], convert(v, col, d[1]))
            if out and e.kind == 'var':
                outs.append((d[0], e.name))
        saved = self.vars, self.line_base
        self.vars, self.line_base = {}, 0
        for name, col, _, default in declared:
            self.vars[name.lower()] = [col, None]
        for name, (col, v) in params.items():
            self.vars[name.lower()] = [col, v]
        inner = {}
        self.enter_procedure('sp_executesql')
        try:
            self.run_list(parse_batch(text or ''))
        finally:
            inner, (self.vars, self.line_base) = self.vars, saved
            self.depth -= 1
        if self.depth == 0:
            self.emit(ReturnStatus(0))
        for pname, var in outs:
            slot = self.var(var)
            src = inner.get(pname.lower())
            if src:
                slot[1] = convert(src[1], src[0], slot[0])

    def run_procedure(self, name, args, outputs):
        """Run a procedure with args {'@name' or '#i': (Column, value)}; returns the final values
        {lower name: (Column, value)} of the output parameters and emits ReturnStatus."""
        pname = name if isinstance(name, str) else name[-1]
        pname = pname.split('.')[-1].strip('[]')
        with self.engine.lock:
            proc = self.engine.procedures.get(pname.lower())
        if proc is None and pname.lower() in catalog.PROCS:
            return self.run_catalog_procedure(pname, args)
        if proc is None:
            raise err(2812, 16, 62, f"Could not find stored procedure '{pname}'.")
        scope = {}
        positional = [v for k, v in args.items() if k.startswith('#')]
        named = {k.lower(): (k, v) for k, v in args.items() if not k.startswith('#')}
        for i, (p, col, is_out, default) in enumerate(proc.params):
            if p.lower() in named:
                c, v = named.pop(p.lower())[1]
            elif i < len(positional):
                c, v = positional[i]
            elif default is not None or is_out:
                c, v = col, self.default_value(default, col)
            else:
                raise err(201, 16, 4, f"Procedure or function '{proc.name}' expects parameter "
                          f"'{p}', which was not supplied.")
            scope[p.lower()] = [col, convert(v, c or col, col)]
        if named:
            k = next(iter(named.values()))[0]
            raise err(8145, 16, 2, f'{k} is not a parameter for procedure {proc.name}.')
        saved = (self.vars, self.proc, self.line_base)
        self.vars, self.proc = scope, proc.name
        self.line_base = proc.first_line - 1 if proc.first_line > 1 else 0
        status = 0
        self.enter_procedure(proc.name)
        try:
            self.run_list(proc.body)
        except _Return as r:
            status = r.value
        except (_Break, _Continue):
            pass
        finally:
            self.vars, self.proc, self.line_base = saved
            self.depth -= 1
        self.last_status = status
        if self.depth == 0:
            self.emit(ReturnStatus(status))
        out = {}
        for i, (p, col, is_out, _) in enumerate(proc.params):
            if is_out:
                slot = tuple(scope[p.lower()])
                out[p.lower()] = slot
                for k in args:
                    if k.lower() == p.lower() or k == f'#{i}':
                        out[k.lower()] = slot
        return out

    def run_catalog_procedure(self, name, args):
        """A catalog procedure: its one result, then the return status."""
        self.enter_procedure(name)
        try:
            cols, rows = catalog.PROCS[name.lower()](self, args)
            self.emit(ResultSet(cols, rows))
        finally:
            self.depth -= 1
        self.last_status = 0
        if self.depth == 0:
            self.emit(ReturnStatus(0))
        return {}

    def enter_procedure(self, name):
        if self.depth == 0 and not self.in_rpc:
            self.emit(ProcedureStart(name))
        self.depth += 1

    def default_value(self, default, col):
        if default is None:
            return None
        if isinstance(default, N):
            c, v = self.scalar(default)
            return convert(v, c, col)
        return default


class _Caught(Exception):
    def __init__(self, message, line, proc):
        self.message = message
        self.line = line
        self.proc = proc


def parse_param_list(text):
    """'@a int, @b nvarchar(10) OUTPUT' -> [(name, Column, is_output, default)]."""
    p = Parser(text)
    out = []
    while p.peek().kind == 'var':
        name = p.next().value
        p.accept_kw('as')
        col = p.type_spec()
        default = p.expr() if p.accept_op('=') else None
        is_out = bool(p.accept_kw('output', 'out'))
        p.accept_kw('readonly')
        out.append((name, col, is_out, default))
        if not p.accept_op(','):
            break
    if p.peek().kind != 'eof':
        p.fail()
    return out
