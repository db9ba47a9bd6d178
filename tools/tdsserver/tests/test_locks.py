"""Sessions writing and reading the same tables at once: row locks as SQL Server takes them under
READ COMMITTED, waits, lock time-outs, deadlocks, and ROLLBACK giving every row back."""
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import sqlengine as E                       # noqa: E402

TIMEOUT, DEADLOCK = 1222, 1205


class LockCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.engine = E.Engine(['master', 'testdb'], 'testdb', self.dir)
        self.engine.locks.wait_limit = 5.0          # no wait here may take longer
        self.a = self.engine.open_session('testdb', 'test')
        self.b = self.engine.open_session('testdb', 'test')
        self.run_ok(self.a, 'CREATE TABLE acc (id int PRIMARY KEY, v int, name varchar(10)); '
                    "INSERT acc VALUES (1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')")

    def tearDown(self):
        self.a.close()
        self.b.close()
        shutil.rmtree(self.dir)

    @staticmethod
    def errors(events):
        return [e.number for e in events if isinstance(e, E.Message) and e.cls > 10]

    def run_ok(self, s, sql):
        events = s.execute(sql)
        self.assertEqual(self.errors(events), [], sql)
        return events

    def rows(self, s, sql):
        return [ev.rows for ev in self.run_ok(s, sql) if isinstance(ev, E.ResultSet)][-1]

    def later(self, s, sql):
        """Run sql on s in a thread; join() gives its events."""
        out = {}
        th = threading.Thread(target=lambda: out.setdefault('events', s.execute(sql)))
        th.start()

        def join():
            th.join(10)
            self.assertFalse(th.is_alive(), sql)
            return out['events']
        return join


class RowLockTest(LockCase):
    def test_writers_of_different_rows_both_proceed(self):
        self.run_ok(self.a, 'SET LOCK_TIMEOUT 0; BEGIN TRAN; UPDATE acc SET v = 11 WHERE id = 1')
        self.run_ok(self.b, 'SET LOCK_TIMEOUT 0; BEGIN TRAN; UPDATE acc SET v = 22 WHERE id = 2; '
                    "INSERT acc VALUES (4, 40, 'four'); DELETE acc WHERE id = 3")
        self.assertEqual(self.rows(self.b, 'SELECT v FROM acc WHERE id = 2'), [(22,)])
        self.run_ok(self.a, 'COMMIT')
        self.run_ok(self.b, 'COMMIT')
        self.assertEqual(self.rows(self.a, 'SELECT id, v FROM acc ORDER BY id'),
                         [(1, 11), (2, 22), (4, 40)])

    def test_the_same_row_times_out_or_waits_for_the_commit(self):
        self.run_ok(self.a, 'BEGIN TRAN; UPDATE acc SET v = v + 1 WHERE id = 1')
        started = time.monotonic()
        events = self.b.execute('SET LOCK_TIMEOUT 300; BEGIN TRAN; '
                                'UPDATE acc SET v = v + 100 WHERE id = 1; SELECT @@TRANCOUNT')
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(self.errors(events), [TIMEOUT])
        msg = next(e for e in events if isinstance(e, E.Message))
        self.assertEqual((msg.state, msg.text), (45, 'Lock request time out period exceeded.'))
        # the statement ends, not the batch nor the transaction
        self.assertEqual([ev.rows for ev in events if isinstance(ev, E.ResultSet)], [[(1,)]])
        join = self.later(self.b, 'SET LOCK_TIMEOUT -1; UPDATE acc SET v = v + 100 WHERE id = 1')
        time.sleep(0.2)
        self.run_ok(self.a, 'COMMIT')
        self.assertEqual(self.errors(join()), [])
        self.run_ok(self.b, 'COMMIT')
        self.assertEqual(self.rows(self.a, 'SELECT v FROM acc WHERE id = 1'), [(111,)])

    def test_readers_wait_for_changed_rows_only(self):
        self.run_ok(self.a, "BEGIN TRAN; UPDATE acc SET v = 99, name = 'dirty' WHERE id = 2")
        cases = [   # what b runs, error expected, rows expected
            ('SELECT v FROM acc WHERE id = 1', [], [(10,)]),
            ('SELECT v FROM acc WHERE id = 2', [TIMEOUT], None),
            ('SELECT COUNT(*) FROM acc', [TIMEOUT], None),       # a scan passes the row
            ('SELECT v FROM acc WITH (NOLOCK) WHERE id = 2', [], [(99,)]),
            ('SELECT name FROM acc WITH (READUNCOMMITTED) ORDER BY id', [], [('one',),
                                                                         ('dirty',),
                                                                         ('three',)]),
            ('SELECT x.v FROM acc x JOIN acc y WITH (NOLOCK) ON y.id = x.id WHERE x.id = 3', [],
             [(30,)]),
            ('SELECT (SELECT v FROM acc WHERE id = 2)', [TIMEOUT], None),
            ('INSERT acc SELECT 5, v, name FROM acc WHERE id = 2', [TIMEOUT], None),
        ]
        self.run_ok(self.b, 'SET LOCK_TIMEOUT 0')
        for sql, errors, rows in cases:
            events = self.b.execute(sql)
            self.assertEqual(self.errors(events), errors, sql)
            if rows is not None:
                self.assertEqual([ev.rows for ev in events if isinstance(ev, E.ResultSet)],
                                 [rows], sql)
        self.run_ok(self.b, 'SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED')
        self.assertEqual(self.rows(self.b, 'SELECT v FROM acc WHERE id = 2'), [(99,)])
        self.run_ok(self.a, 'ROLLBACK')
        self.run_ok(self.b, 'SET TRANSACTION ISOLATION LEVEL READ COMMITTED')
        self.assertEqual(self.rows(self.b, 'SELECT v, name FROM acc WHERE id = 2'),
                         [(20, 'two')])

    def test_table_hints_lock_as_sql_server(self):
        cases = [   # hint a reads row 1 with, what b then does, b blocked
            ('UPDLOCK, ROWLOCK, HOLDLOCK', 'SELECT v FROM acc WHERE id = 1', False),
            ('UPDLOCK, ROWLOCK, HOLDLOCK', 'SELECT v FROM acc WITH (UPDLOCK) WHERE id = 1', True),
            ('UPDLOCK, ROWLOCK, HOLDLOCK', 'UPDATE acc SET v = 0 WHERE id = 1', True),
            ('UPDLOCK, ROWLOCK, HOLDLOCK', 'UPDATE acc SET v = 0 WHERE id = 2', False),
            ('ROWLOCK, XLOCK', 'SELECT v FROM acc WHERE id = 1', True),
            ('ROWLOCK, XLOCK', 'SELECT v FROM acc WITH (NOLOCK) WHERE id = 1', False),
            ('ROWLOCK, XLOCK', 'SELECT v FROM acc WHERE id = 3', False),
            ('HOLDLOCK', 'SELECT v FROM acc WITH (HOLDLOCK) WHERE id = 1', False),
            ('HOLDLOCK', 'DELETE acc WHERE id = 1', True),
            ('NOLOCK', 'UPDATE acc SET v = 0 WHERE id = 1', False),
            ('UPDLOCK, TABLOCK, HOLDLOCK', 'SELECT v FROM acc WHERE id = 2', False),
            ('UPDLOCK, TABLOCK, HOLDLOCK', 'UPDATE acc SET v = 0 WHERE id = 2', True),
            ('UPDLOCK, TABLOCK, HOLDLOCK', "INSERT acc VALUES (8, 8, 'eight')", True),
            ('TABLOCKX, HOLDLOCK', 'SELECT v FROM acc WHERE id = 3', True),
            ('TABLOCKX, HOLDLOCK', 'SELECT v FROM acc WITH (NOLOCK) WHERE id = 3', False),
        ]
        self.run_ok(self.b, 'SET LOCK_TIMEOUT 0')
        for hint, sql, blocked in cases:
            self.run_ok(self.a, f'BEGIN TRAN; SELECT v FROM acc WITH ({hint}) WHERE id = 1')
            self.run_ok(self.b, 'BEGIN TRAN')
            self.assertEqual(self.errors(self.b.execute(sql)), [TIMEOUT] if blocked else [],
                             (hint, sql))
            self.run_ok(self.b, 'ROLLBACK')
            self.run_ok(self.a, 'ROLLBACK')
        # outside a transaction the hints hold a lock for the statement only
        self.run_ok(self.a, 'SELECT v FROM acc WITH (UPDLOCK, ROWLOCK, HOLDLOCK) WHERE id = 1')
        self.run_ok(self.b, 'UPDATE acc SET v = 12 WHERE id = 1')

    def test_conditions_wait_alone(self):
        self.run_ok(self.a, 'BEGIN TRAN; UPDATE acc SET v = 0 WHERE id = 1')
        join = self.later(self.b, "INSERT acc VALUES (5, 5, 'five'); "
                          'IF (SELECT v FROM acc WHERE id = 1) = 11 '
                          'UPDATE acc SET v = 55 WHERE id = 5')
        time.sleep(0.2)
        self.run_ok(self.a, 'UPDATE acc SET v = 11 WHERE id = 1; COMMIT')
        self.assertEqual(self.errors(join()), [])
        self.assertEqual(self.rows(self.a, 'SELECT id, v FROM acc WHERE id > 3'), [(5, 55)])

    def test_a_new_key_of_a_deleted_row_waits_for_its_owner(self):
        self.run_ok(self.a, 'BEGIN TRAN; DELETE acc WHERE id = 1')
        self.assertEqual(self.errors(self.b.execute(
            "SET LOCK_TIMEOUT 0; INSERT acc VALUES (1, 0, 'new')")), [TIMEOUT])
        self.run_ok(self.a, 'ROLLBACK')
        self.assertEqual(self.rows(self.b, 'SELECT id, v, name FROM acc ORDER BY id'),
                         [(1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')])

    def test_ddl_waits_for_the_rows_others_hold(self):
        self.run_ok(self.a, 'BEGIN TRAN; UPDATE acc SET v = 0 WHERE id = 2')
        self.run_ok(self.b, 'SET LOCK_TIMEOUT 0')
        for sql in ('DROP TABLE acc', 'TRUNCATE TABLE acc', 'ALTER TABLE acc ADD w int',
                    'CREATE INDEX ix_v ON acc (v)'):
            self.assertEqual(self.errors(self.b.execute(sql)), [TIMEOUT], sql)
        self.run_ok(self.a, 'ROLLBACK')
        self.run_ok(self.b, 'BEGIN TRAN; ALTER TABLE acc ADD w int')
        # the schema change keeps the table to its transaction, readers included
        self.assertEqual(self.errors(self.a.execute('SET LOCK_TIMEOUT 0; SELECT v FROM acc '
                                                    'WHERE id = 1')), [TIMEOUT])
        self.run_ok(self.b, 'COMMIT')
        self.assertEqual(self.rows(self.a, 'SELECT v, w FROM acc WHERE id = 2'), [(20, None)])

    def test_deadlock_picks_one_victim(self):
        self.run_ok(self.a, 'BEGIN TRAN; UPDATE acc SET v = 1 WHERE id = 1')
        self.run_ok(self.b, 'BEGIN TRAN; UPDATE acc SET v = 2 WHERE id = 2')
        join = self.later(self.a, 'UPDATE acc SET v = 1 WHERE id = 2')
        time.sleep(0.2)
        events_b = self.b.execute('UPDATE acc SET v = 2 WHERE id = 1; SELECT 1')
        events_a = join()
        self.assertEqual(self.errors(events_b), [DEADLOCK])
        msg = next(e for e in events_b if isinstance(e, E.Message))
        self.assertEqual((msg.cls, msg.text), (13, f'Transaction (Process ID {self.b.spid}) was '
                         'deadlocked on lock resources with another process and has been chosen '
                         'as the deadlock victim. Rerun the transaction.'))
        self.assertEqual([e.kind for e in events_b if isinstance(e, E.EnvChange)],
                         ['rollback_tran'])
        self.assertFalse(any(isinstance(e, E.ResultSet) for e in events_b))  # batch aborted
        self.assertEqual(self.b.trancount, 0)
        self.assertEqual(self.errors(events_a), [])
        self.run_ok(self.a, 'COMMIT')
        self.assertEqual(self.rows(self.b, 'SELECT v FROM acc ORDER BY id'), [(1,), (1,), (30,)])

    def test_waits_end_at_the_limit_on_cancel_and_on_close(self):
        self.engine.locks.wait_limit = 0.3
        self.run_ok(self.a, 'BEGIN TRAN; UPDATE acc SET v = 0 WHERE id = 3')
        self.assertEqual(self.errors(self.b.execute('UPDATE acc SET v = 1 WHERE id = 3')),
                         [TIMEOUT])
        events = self.b.execute('UPDATE acc SET v = 1 WHERE id = 3; SELECT 1',
                                wait=lambda seconds: False)         # an attention came
        self.assertEqual(events, [])
        self.a.close()                      # the connection ends: its transaction rolls back
        self.assertEqual(self.rows(self.b, 'SELECT v FROM acc WHERE id = 3'), [(30,)])
        self.a = self.engine.open_session('testdb', 'test')


class RollbackTest(LockCase):
    def table(self, s=None, name='acc'):
        return self.rows(s or self.a, f'SELECT * FROM {name} ORDER BY 1')

    def test_rollback_gives_every_change_back(self):
        self.run_ok(self.a, 'CREATE TABLE ident (n int IDENTITY, t varchar(5)); '
                    "INSERT ident (t) VALUES ('a'), ('b'); "
                    'CREATE TABLE nokey (x int, y decimal(38, 10)); '
                    'INSERT nokey VALUES (1, 1234567890123456789012345678.0123456789), (2, 2), '
                    '(3, -0.0000000001)')
        before = {n: self.table(name=n) for n in ('acc', 'ident', 'nokey')}
        batches = [
            "UPDATE acc SET v = v * 2, name = 'x' WHERE id > 1",
            'UPDATE acc SET id = id + 10',                          # keys move
            'DELETE acc WHERE id = 2; INSERT acc VALUES (2, 0, NULL)',
            'DELETE TOP (1) FROM nokey; UPDATE nokey SET y = 0',
            'TRUNCATE TABLE acc; INSERT acc VALUES (7, 7, NULL)',
            "INSERT ident (t) VALUES ('c'); DELETE ident WHERE t = 'a'",
            'DELETE nokey; INSERT nokey VALUES (9, 9)',
        ]
        for sql in batches:
            self.run_ok(self.a, 'BEGIN TRAN; ' + sql)
            self.run_ok(self.a, 'ROLLBACK')
            for name, rows in before.items():
                self.assertEqual(self.table(self.b, name), rows, (sql, name))
        # identity values used in a rolled-back transaction stay used, as on SQL Server
        self.run_ok(self.a, "INSERT ident (t) VALUES ('d')")
        self.assertEqual(self.table(name='ident')[-1], (4, 'd'))

    def test_savepoints_and_nested_work(self):
        self.run_ok(self.a, 'BEGIN TRAN; UPDATE acc SET v = 1 WHERE id = 1; SAVE TRAN s1; '
                    'UPDATE acc SET v = 2 WHERE id = 1; DELETE acc WHERE id = 3; '
                    'SAVE TRAN s2; INSERT acc VALUES (9, 9, NULL); ROLLBACK TRAN s2; '
                    'ROLLBACK TRAN s1; UPDATE acc SET v = 3 WHERE id = 2; COMMIT')
        self.assertEqual(self.table(self.b), [(1, 1, 'one'), (2, 3, 'two'), (3, 30, 'three')])

    def test_failed_statement_in_transaction_undoes_itself_only(self):
        events = self.a.execute('BEGIN TRAN; UPDATE acc SET v = 5 WHERE id = 1; '
                                "INSERT acc VALUES (4, 4, 'a'), (1, 1, 'dup')")
        self.assertEqual(self.errors(events), [2627])
        self.assertEqual(self.table(), [(1, 5, 'one'), (2, 20, 'two'), (3, 30, 'three')])
        self.run_ok(self.a, 'ROLLBACK')
        self.assertEqual(self.table(), [(1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')])

    def test_ddl_and_temp_tables_roll_back(self):
        self.run_ok(self.a, 'CREATE TABLE #t (a int); INSERT #t VALUES (1); BEGIN TRAN; '
                    'INSERT #t VALUES (2); UPDATE #t SET a = 10 WHERE a = 1; '
                    'CREATE TABLE #u (b int); CREATE TABLE made (c int); DROP TABLE acc; ROLLBACK')
        self.assertEqual(self.table(name='#t'), [(1,)])
        self.assertEqual(self.table(), [(1, 10, 'one'), (2, 20, 'two'), (3, 30, 'three')])
        for name in ('#u', 'made'):
            self.assertEqual(self.errors(self.a.execute(f'SELECT * FROM {name}')), [208])
        self.run_ok(self.a, 'BEGIN TRAN; ALTER TABLE acc ADD extra int; CREATE INDEX ix ON acc '
                    '(v); ROLLBACK')
        self.assertEqual(self.errors(self.a.execute('SELECT extra FROM acc')), [207])
        self.run_ok(self.a, 'CREATE INDEX ix ON acc (v)')       # the name is free again
        # the table keeps its key after coming back from a DROP
        self.assertEqual(self.errors(self.a.execute("INSERT acc VALUES (1, 0, 'dup')")), [2627])


if __name__ == '__main__':
    unittest.main()
