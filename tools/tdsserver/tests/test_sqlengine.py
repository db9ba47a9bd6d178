"""The T-SQL engine against SQL Server's own answers: result types, values, errors, events."""
import datetime
import decimal
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import sqlengine as E                       # noqa: E402
from sqlengine_types import type_name       # noqa: E402

D = decimal.Decimal
DT = datetime.datetime
CAPTURES = os.environ.get('TDS_CAPTURES', os.path.join(os.path.dirname(HERE), '..', '..', '..',
                                                       'shared', 'captures', 'real-server'))

CAP_TYPES = '''CREATE TABLE cap_types (id int IDENTITY(1,1) PRIMARY KEY, c_bit bit, c_tiny tinyint,
 c_small smallint, c_int int, c_big bigint, c_real real, c_float float, c_dec decimal(38,10),
 c_num numeric(5,2), c_money money, c_smallmoney smallmoney, c_char char(5), c_varchar varchar(20),
 c_vmax varchar(max), c_nchar nchar(5), c_nvarchar nvarchar(20), c_nvmax nvarchar(max),
 c_bin binary(4), c_vbin varbinary(16), c_vbmax varbinary(max), c_date date, c_time0 time(0),
 c_time7 time(7), c_dt datetime, c_sdt smalldatetime, c_dt20 datetime2(0), c_dt27 datetime2(7),
 c_dto0 datetimeoffset(0), c_dto7 datetimeoffset(7), c_guid uniqueidentifier, c_xml xml,
 c_text text, c_ntext ntext, c_image image, c_variant sql_variant)'''
CAP_ROW = '''INSERT INTO cap_types VALUES (1, 255, -32768, -2147483648, 9223372036854775807, 3.5,
 -1.25e300, 1234567890123456789012345678.0123456789, -999.99, -922337203685477.5808, 214748.3647,
 'ab', 'café', REPLICATE(CAST('v' AS varchar(max)), 9000), N'été', N'世界', REPLICATE(CAST(N'é' AS nvarchar(max)), 5000), 0x01020304,
 0xDEADBEEF, CAST(REPLICATE(CAST('x' AS varchar(max)), 10000) AS varbinary(max)), '0001-01-01', '23:59:59',
 '12:34:56.1234567', '1753-01-01 00:00:00.003', '2079-06-06 23:59', '9999-12-31 23:59:59',
 '2026-12-21 10:11:12.1234567', '2026-12-21 10:11:12 -08:00',
 '2026-12-21 10:11:12.1234567 +14:00', '6F9619FF-8B86-D011-B42D-00C04FC964FF', '<a b="1">x</a>',
 'text value', N'ntext value', 0xCAFE, 42);
 INSERT INTO cap_types DEFAULT VALUES'''


def tz(minutes):
    return datetime.timezone(datetime.timedelta(minutes=minutes))


# The declared types and the edge values of the type table, as SQL Server returns them.
CAP_EXPECTED = [
    ('id', 'int', 1), ('c_bit', 'bit', True), ('c_tiny', 'tinyint', 255),
    ('c_small', 'smallint', -32768), ('c_int', 'int', -2147483648),
    ('c_big', 'bigint', 9223372036854775807), ('c_real', 'real', 3.5),
    ('c_float', 'float', -1.25e300),
    ('c_dec', 'decimal(38,10)', D('1234567890123456789012345678.0123456789')),
    ('c_num', 'numeric(5,2)', D('-999.99')), ('c_money', 'money', D('-922337203685477.5808')),
    ('c_smallmoney', 'smallmoney', D('214748.3647')), ('c_char', 'char(5)', 'ab   '),
    ('c_varchar', 'varchar(20)', 'café'), ('c_vmax', 'varchar(max)', 'v' * 9000),
    ('c_nchar', 'nchar(5)', 'été  '), ('c_nvarchar', 'nvarchar(20)', '世界'),
    ('c_nvmax', 'nvarchar(max)', 'é' * 5000), ('c_bin', 'binary(4)', b'\x01\x02\x03\x04'),
    ('c_vbin', 'varbinary(16)', b'\xde\xad\xbe\xef'), ('c_vbmax', 'varbinary(max)', b'x' * 10000),
    ('c_date', 'date', datetime.date(1, 1, 1)), ('c_time0', 'time(0)', datetime.time(23, 59, 59)),
    ('c_time7', 'time(7)', (datetime.time(12, 34, 56, 123456), 7)),
    ('c_dt', 'datetime', DT(1753, 1, 1, 0, 0, 0, 3333)),
    ('c_sdt', 'smalldatetime', DT(2079, 6, 6, 23, 59)),
    ('c_dt20', 'datetime2(0)', DT(9999, 12, 31, 23, 59, 59)),
    ('c_dt27', 'datetime2(7)', (DT(2026, 12, 21, 10, 11, 12, 123456), 7)),
    ('c_dto0', 'datetimeoffset(0)', DT(2026, 12, 21, 10, 11, 12, tzinfo=tz(-480))),
    ('c_dto7', 'datetimeoffset(7)', (DT(2026, 12, 21, 10, 11, 12, 123456, tzinfo=tz(840)), 7)),
    ('c_guid', 'uniqueidentifier', uuid.UUID('6F9619FF-8B86-D011-B42D-00C04FC964FF')),
    ('c_xml', 'xml', '<a b="1">x</a>'), ('c_text', 'text', 'text value'),
    ('c_ntext', 'ntext', 'ntext value'), ('c_image', 'image', b'\xca\xfe'),
    ('c_variant', 'sql_variant', ('int', 42)),
]

# SQL -> [(column name, declared type, value)] of the single row SQL Server returns.
EXPRESSIONS = [
    ("SELECT 40 + 2 AS answer, N'wörld' AS w", [('answer', 'int', 42), ('w', 'nvarchar(5)', 'wörld')]),
    ("SELECT 1.5 * 2, 7 / 2, -7 / 2, 7 % -3, 2.50 + 1",
     [('', 'numeric(13,1)', D('3.0')), ('', 'int', 3), ('', 'int', -3), ('', 'int', 1),
      ('', 'numeric(13,2)', D('3.50'))]),
    ("SELECT 10 / 4.0, CAST(1 AS decimal(10,2)) / 3",
     [('', 'numeric(17,6)', D('2.500000')), ('', 'numeric(21,13)', D('0.3333333333333'))]),
    ("SELECT 'a' + 'bc', N'x' + 'yz', 0x0102, 3000000000, 1e3",
     [('', 'varchar(3)', 'abc'), ('', 'nvarchar(3)', 'xyz'), ('', 'varbinary(2)', b'\x01\x02'),
      ('', 'numeric(10,0)', D(3000000000)), ('', 'float', 1000.0)]),
    ("SELECT CAST(2.345 AS decimal(5,2)), CAST(-2.345 AS decimal(5,2)), CAST(2.9 AS int), "
     "CAST(12.34567 AS money), CAST('ab' AS char(4)), CAST(65 AS varbinary(4))",
     [('', 'decimal(5,2)', D('2.35')), ('', 'decimal(5,2)', D('-2.35')), ('', 'int', 2),
      ('', 'money', D('12.3457')), ('', 'char(4)', 'ab  '), ('', 'varbinary(4)', b'\0\0\0A')]),
    ("SELECT CAST('2026-12-21 10:11:12.1234567' AS datetime2(3)), "
     "CAST('2026-12-21 10:11:12.998' AS datetime), CAST('2026-12-21 10:11:29.999' AS smalldatetime), "
     "CAST('2026-12-21 10:11:29.998' AS smalldatetime), CAST('2026-12-21 23:59:59.9999999' AS date)",
     [('', 'datetime2(3)', DT(2026, 12, 21, 10, 11, 12, 123000)),
      ('', 'datetime', DT(2026, 12, 21, 10, 11, 12, 996667)),
      ('', 'smalldatetime', DT(2026, 12, 21, 10, 12)),
      ('', 'smalldatetime', DT(2026, 12, 21, 10, 11)),
      ('', 'date', datetime.date(2026, 12, 21))]),
    ("SELECT CONVERT(varchar(30), CAST('2026-01-02 03:04:05.007' AS datetime), 121), "
     "CONVERT(varchar(10), CAST('2026-01-02' AS date), 112), CAST(1.5e0 AS varchar(10)), "
     "CAST(CAST(1234.5 AS money) AS varchar(10))",
     [('', 'varchar(30)', '2026-01-02 03:04:05.007'), ('', 'varchar(10)', '20260102'),
      ('', 'varchar(10)', '1.5'), ('', 'varchar(10)', '1234.50')]),
    ("SELECT ISNULL(NULL, 5), COALESCE(NULL, 1.5, 2), LEN('ab  '), DATALENGTH(N'ab'), "
     "UPPER('a'), SUBSTRING('hello', 2, 3), LOWER(N'ÉA')",
     [('', 'int', 5), ('', 'numeric(11,1)', D('1.5')), ('', 'int', 2), ('', 'int', 4),
      ('', 'varchar(1)', 'A'), ('', 'varchar(5)', 'ell'), ('', 'nvarchar(2)', 'éa')]),
    ("SELECT CASE WHEN 'ABC' = 'abc  ' THEN 1 ELSE 0 END AS ci, "
     "CASE WHEN 'abc' LIKE 'A_C' THEN 1 ELSE 0 END AS lk, IIF(2 > 1, 'y', 'n') AS i, "
     "NULLIF(3, 3) AS n",
     [('ci', 'int', 1), ('lk', 'int', 1), ('i', 'varchar(1)', 'y'), ('n', 'int', None)]),
    ("SELECT DATEADD(day, 1, CAST('2026-12-31' AS date)), DATEDIFF(month, '2026-01-31', '2026-03-01'), "
     "DATEPART(weekday, CAST('2026-12-21' AS date)), YEAR('2026-05-06')",
     [('', 'date', datetime.date(2027, 1, 1)), ('', 'int', 2), ('', 'int', 2), ('', 'int', 2026)]),
    ("DECLARE @i int = 41, @s nvarchar(20) = N'héllo', @d decimal(10,3) = 12.345; "
     "SELECT @i + 1 AS i, @s AS s, @d AS d, @d * 2 AS d2",
     [('i', 'int', 42), ('s', 'nvarchar(20)', 'héllo'), ('d', 'decimal(10,3)', D('12.345')),
      ('d2', 'numeric(21,3)', D('24.690'))]),
    ("DECLARE @v int; SELECT @v = 5; SET @v += 2; SELECT @v AS v, @@TRANCOUNT AS tc, "
     "@@ROWCOUNT AS rc", [('v', 'int', 7), ('tc', 'int', 0), ('rc', 'int', 1)]),
    ("WITH c AS (SELECT 1 AS i UNION ALL SELECT i + 1 FROM c WHERE i < 3000) "
     "SELECT COUNT(*) AS n, MAX(i) AS m, SUM(i * 1.5) AS s FROM c OPTION (MAXRECURSION 0)",
     [('n', 'int', 3000), ('m', 'int', 3000), ('s', 'numeric(38,1)', D('6752250.0'))]),
    ("SELECT 'a' AS x UNION ALL SELECT 'bcd' ORDER BY x DESC", [('x', 'varchar(3)', 'bcd')]),
]

# SQL -> (number, class, state, text, line) of the first error SQL Server reports.
ERRORS = [
    ("SELECT * FROM no_such_table", (208, 16, 1, "Invalid object name 'no_such_table'.", 1)),
    ("SELECT 1\nSELECT nope FROM t1", (207, 16, 1, "Invalid column name 'nope'.", 2)),
    ("SELECT 1 +", (102, 15, 1, "Incorrect syntax near '+'.", 1)),
    ("SELECT 1/0", (8134, 16, 1, 'Divide by zero error encountered.', 1)),
    ("SELECT CAST('abc' AS int)",
     (245, 16, 1, "Conversion failed when converting the varchar value 'abc' to data type int.", 1)),
    ("SELECT CAST('1.x' AS decimal(5,2))",
     (8114, 16, 5, 'Error converting data type varchar to numeric.', 1)),
    ("SELECT CAST(1000 AS decimal(4,2))",
     (8115, 16, 2, 'Arithmetic overflow error converting expression to data type decimal.', 1)),
    ("SELECT CAST('x' AS datetime)",
     (241, 16, 1, 'Conversion failed when converting date and/or time from character string.', 1)),
    ("INSERT INTO t1 (id, name) VALUES (1, 'dup')",
     (2627, 14, 1, "Violation of PRIMARY KEY constraint 'pk_t1'. Cannot insert duplicate key in "
      "object 'dbo.t1'. The duplicate key value is (1).", 1)),
    ("INSERT INTO t1 (id) VALUES (7)",
     (515, 16, 2, "Cannot insert the value NULL into column 'name', table 'testdb.dbo.t1'; column "
      "does not allow nulls. INSERT fails.", 1)),
    ("UPDATE t1 SET name = NULL",
     (515, 16, 2, "Cannot insert the value NULL into column 'name', table 'testdb.dbo.t1'; column "
      "does not allow nulls. UPDATE fails.", 1)),
    ("INSERT INTO t1 VALUES (9, 'abcdefghijk')",
     (2628, 16, 1, "String or binary data would be truncated in table 'testdb.dbo.t1', column "
      "'name'. Truncated value: 'abcdefghij'.", 1)),
    ("CREATE TABLE t1 (a int)", (2714, 16, 6, "There is already an object named 't1' in the "
                                 "database.", 1)),
    ("COMMIT", (3902, 16, 1, 'The COMMIT TRANSACTION request has no corresponding BEGIN '
                'TRANSACTION.', 1)),
    ("ROLLBACK TRAN", (3903, 16, 1, 'The ROLLBACK TRANSACTION request has no corresponding '
                       'BEGIN TRANSACTION.', 1)),
    ("SELECT @nope", (137, 15, 2, 'Must declare the scalar variable "@nope".', 1)),
    ("EXEC no_proc", (2812, 16, 62, "Could not find stored procedure 'no_proc'.", 1)),
    ("USE nodb", (911, 16, 1, "Database 'nodb' does not exist. Make sure that the name is entered "
                  "correctly.", 1)),
    ("RAISERROR('an error %d of %s', 16, 3, 42, 'x')", (50000, 16, 3, 'an error 42 of x', 1)),
]


class EngineCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.engine = E.Engine(['master', 'testdb'], 'testdb', self.dir)
        self.s = self.engine.open_session('testdb', 'test')

    def tearDown(self):
        self.s.close()
        shutil.rmtree(self.dir)

    def run_sql(self, sql, session=None, **kw):
        events = (session or self.s).execute(sql, **kw)
        return events

    def ok(self, sql, session=None):
        events = self.run_sql(sql, session)
        errors = [e for e in events if isinstance(e, E.Message) and e.cls > 10]
        self.assertEqual(errors, [], sql)
        return events

    def results(self, sql, session=None):
        return [e for e in self.ok(sql, session) if isinstance(e, E.ResultSet)]


def check_value(test, got, want, where):
    if isinstance(want, tuple) and len(want) == 2 and want[1] == 7:   # 7 fraction digits
        value, _ = want
        test.assertEqual(got, value, where)
        test.assertEqual(getattr(got, 'nanos100', 0), 7, where)
    elif isinstance(want, tuple) and isinstance(want[0], str):        # sql_variant
        test.assertEqual((got[0].type, got[1]), want, where)
    else:
        test.assertEqual(got, want, where)
        if want is not None:
            test.assertIs(type(got) is bool, type(want) is bool, where)


class TypesTest(EngineCase):
    def test_every_declared_type_round_trips(self):
        self.ok(CAP_TYPES)
        self.ok(CAP_ROW)
        rs, = self.results('SELECT * FROM cap_types ORDER BY id')
        self.assertEqual([(c.name, type_name(c)) for c in rs.columns],
                         [(n, t) for n, t, _ in CAP_EXPECTED])
        first, nulls = rs.rows
        for (name, _, want), got in zip(CAP_EXPECTED, first):
            check_value(self, got, want, name)
        self.assertEqual(nulls[1:], (None,) * (len(CAP_EXPECTED) - 1))
        self.assertEqual(nulls[0], 2)
        self.assertTrue(rs.columns[0].key and rs.columns[0].identity)
        self.assertEqual(rs.columns[1].table, 'cap_types')

    def test_expressions_get_sql_server_types(self):
        for sql, want in EXPRESSIONS:
            with self.subTest(sql=sql):
                rs = self.results(sql)[-1]
                self.assertEqual([(c.name, type_name(c)) for c in rs.columns],
                                 [(n, t) for n, t, _ in want])
                for (name, _, v), got in zip(want, rs.rows[0]):
                    check_value(self, got, v, name)

    def test_rowversion_increases_per_change(self):
        self.ok('CREATE TABLE rv (a int, v rowversion)')
        self.ok('INSERT rv (a) VALUES (1); INSERT rv (a) VALUES (2)')
        before, = self.results('SELECT v FROM rv ORDER BY a')
        self.ok('UPDATE rv SET a = a + 10 WHERE a = 1')
        after, = self.results('SELECT v FROM rv ORDER BY a')
        values = [r[0] for r in before.rows] + [after.rows[1][0]]
        self.assertTrue(all(len(v) == 8 for v in values))
        self.assertEqual(sorted(set(values)), values)
        self.assertEqual(before.columns[0].type, 'timestamp')


class ErrorsTest(EngineCase):
    def test_errors_as_sql_server_reports_them(self):
        self.ok("CREATE TABLE t1 (id int CONSTRAINT pk_t1 PRIMARY KEY, name varchar(10) NOT NULL);"
                "INSERT INTO t1 VALUES (1, 'one')")
        for sql, (number, cls, state, text, line) in ERRORS:
            with self.subTest(sql=sql):
                msgs = [e for e in self.run_sql(sql) if isinstance(e, E.Message)]
                self.assertTrue(msgs, sql)
                m = msgs[0]
                self.assertEqual((m.number, m.cls, m.state, m.text, m.line, m.procedure),
                                 (number, cls, state, text, line, ''))
        rs, = self.results('SELECT id, name FROM t1')
        self.assertEqual(rs.rows, [(1, 'one')])          # failed statements left nothing

    def test_statement_errors_continue_batch_but_syntax_and_name_errors_stop_it(self):
        events = self.run_sql("SELECT 1/0\nSELECT 2 AS two")
        self.assertEqual([type(e).__name__ for e in events], ['Message', 'ResultSet'])
        events = self.run_sql("SELECT 1 AS one\nSELECT * FROM missing\nSELECT 3")
        self.assertEqual([type(e).__name__ for e in events], ['ResultSet', 'Message'])
        events = self.run_sql("SELECT 1 AS one\nSELECT FROM")
        self.assertEqual([type(e).__name__ for e in events], ['Message'])

    def test_print_raiserror_and_procedure_line(self):
        self.ok("CREATE PROCEDURE p_err AS\nBEGIN\n  PRINT 'in p'\n  SELECT 1/0\nEND")
        events = self.run_sql("PRINT 'hello from print'; RAISERROR('a warning', 10, 1) WITH "
                              "NOWAIT;\nEXEC p_err")
        msgs = [(m.number, m.cls, m.state, m.text, m.procedure) for m in events
                if isinstance(m, E.Message)]
        self.assertEqual(msgs, [(0, 0, 1, 'hello from print', ''), (50000, 10, 1, 'a warning', ''),
                                (0, 0, 1, 'in p', 'p_err'),
                                (8134, 16, 1, 'Divide by zero error encountered.', 'p_err')])
        self.assertEqual([m.line for m in events if isinstance(m, E.Message)][2:], [3, 4])


class StatementsTest(EngineCase):
    def test_identity_functions_and_rowcounts(self):
        self.ok('CREATE TABLE [dbo].[ident] (id int IDENTITY(10, 5) PRIMARY KEY, v nvarchar(10))')
        events = self.ok("INSERT INTO ident (v) VALUES (N'a'), (N'b');"
                         "SELECT SCOPE_IDENTITY() AS s, @@IDENTITY AS i, IDENT_CURRENT('ident') AS c,"
                         " @@ROWCOUNT AS r")
        self.assertEqual(events[0], E.RowCount(2, 'insert'))
        rs = events[1]
        self.assertEqual(rs.rows, [(D(15), D(15), D(15), 2)])  # @@ROWCOUNT of the INSERT
        self.assertEqual(type_name(rs.columns[0]), 'numeric(38,0)')
        events = self.ok("UPDATE testdb.dbo.ident SET v = v + N'!' WHERE id >= 10; "
                         "DELETE FROM ident WHERE id = 10")
        self.assertEqual(events, [E.RowCount(2, 'update'), E.RowCount(1, 'delete')])
        rs, = self.results('SELECT TOP 1 [id], "v" FROM ident ORDER BY id DESC')
        self.assertEqual(rs.rows, [(15, 'b!')])

    def test_drop_forms_and_object_id(self):
        self.ok('CREATE TABLE dropme (a int)')
        rs, = self.results("SELECT CASE WHEN OBJECT_ID('dbo.dropme') IS NOT NULL THEN 1 END")
        self.assertEqual(rs.rows, [(1,)])
        self.ok("IF OBJECT_ID('dropme') IS NOT NULL DROP TABLE dropme; DROP TABLE IF EXISTS dropme")
        self.ok('CREATE TABLE dropme (b int)')

    def test_transactions_and_savepoints(self):
        self.ok('CREATE TABLE cap_tx (v int)')
        events = self.ok('BEGIN TRAN; INSERT cap_tx VALUES (1); SAVE TRAN sp1; '
                         'INSERT cap_tx VALUES (2); ROLLBACK TRAN sp1; SELECT @@TRANCOUNT; COMMIT')
        envs = [e for e in events if isinstance(e, E.EnvChange)]
        self.assertEqual([e.kind for e in envs], ['begin_tran', 'commit_tran'])
        self.assertEqual(len(bytes.fromhex(envs[0].new)), 8)
        self.assertEqual(envs[1].old, envs[0].new)
        self.assertEqual(envs[1].new, '')
        begin = self.s.begin(2)
        self.ok('INSERT cap_tx VALUES (3)')
        self.assertEqual(self.s.trancount, 1)
        back, = self.s.rollback()
        self.assertEqual((back.kind, back.old), ('rollback_tran', begin.new))
        rs, = self.results('SELECT v FROM cap_tx')
        self.assertEqual(rs.rows, [(1,)])

    def test_other_session_sees_only_committed_rows(self):
        # READ COMMITTED with locks, as SQL Server: the scan waits on the uncommitted row (here
        # not at all), NOLOCK reads it dirty
        self.ok('CREATE TABLE shared_t (v int)')
        other = self.engine.open_session('testdb', 'test')
        try:
            self.ok('BEGIN TRAN; INSERT shared_t VALUES (1)')
            errors = [e.number for e in self.run_sql('SET LOCK_TIMEOUT 0; SELECT COUNT(*) FROM '
                                                     'shared_t', other)
                      if isinstance(e, E.Message)]
            self.assertEqual(errors, [1222])
            rs, = self.results('SELECT COUNT(*) FROM shared_t WITH (NOLOCK)', other)
            self.assertEqual(rs.rows, [(1,)])
            self.ok('COMMIT')
            rs, = self.results('SELECT COUNT(*) FROM testdb.dbo.shared_t', other)
            self.assertEqual(rs.rows, [(1,)])
        finally:
            other.close()

    def test_use_waitfor_nocount_and_temp_tables(self):
        events = self.ok("SET NOCOUNT ON; WAITFOR DELAY '00:00:01.250'; USE master; "
                         "SELECT DB_NAME()")
        self.assertEqual(events[0], E.Delay(1.25))
        self.assertEqual(events[1], E.EnvChange('database', 'testdb', 'master'))
        self.assertTrue(self.s.nocount)
        self.assertEqual(self.s.database, 'master')
        self.ok('CREATE TABLE #tmp (a int); INSERT #tmp VALUES (1), (2)')
        rs, = self.results('SELECT SUM(a) FROM #tmp')
        self.assertEqual(rs.rows, [(3,)])
        waited = []
        events = self.run_sql("WAITFOR DELAY '00:00:02'; SELECT 1",
                              wait=lambda s: waited.append(s) and False)
        self.assertEqual((waited, events), ([2.0], []))   # cancelled: the rest does not run

    def test_procedures_with_output_and_return_status(self):
        self.ok('CREATE PROCEDURE cap_p @a int, @b int OUTPUT AS BEGIN SET @b = @a * 2; '
                "SELECT @a AS a, N'row' AS r; RETURN 7 END")
        events = self.s.call_procedure('cap_p', {'@a': (E.Column(type='int'), 21),
                                                 '@b': (E.Column(type='int'), None)}, ['@b'])
        self.assertEqual(events[0].rows, [(21, 'row')])
        self.assertEqual(events[1], E.ReturnStatus(7))
        self.assertEqual(self.s.variables['@b'], 42)
        rs = self.results('DECLARE @x int, @r int; EXEC @r = cap_p 5, @x OUTPUT; '
                          'SELECT @x AS x, @r AS r')[-1]
        self.assertEqual(rs.rows, [(10, 7)])
        self.engine.add_procedure('cfg_p', [('@n', E.Column(type='int'), False, 3)],
                                  'SELECT @n * 10 AS v')
        self.assertEqual(self.results('EXEC cfg_p')[0].rows, [(30,)])

    def test_parameters_and_outputs_of_a_batch(self):
        events = self.s.execute('SELECT @i + 1 AS i, @s AS s; SET @o = @i * 10',
                                {'@i': (E.Column(type='int'), 41),
                                 '@s': (E.Column(type='nvarchar', length=10), 'héllo'),
                                 '@o': (E.Column(type='int'), None)}, ['@o'])
        self.assertEqual(events[0].rows, [(42, 'héllo')])
        self.assertEqual(self.s.variables['@o'], 410)


class ThreadsTest(EngineCase):
    def test_sessions_insert_concurrently(self):
        self.ok('CREATE TABLE conc (id int IDENTITY PRIMARY KEY, t int)')
        failures = []

        def work(n):
            s = self.engine.open_session('testdb', 'test')
            try:
                for _ in range(20):
                    for ev in s.execute(f'INSERT INTO conc (t) VALUES ({n})'):
                        if isinstance(ev, E.Message):
                            failures.append(ev)
            finally:
                s.close()
        threads = [threading.Thread(target=work, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        rs, = self.results('SELECT COUNT(*), COUNT(DISTINCT id), MAX(id) FROM conc')
        self.assertEqual(rs.rows, [(120, 120, 120)])


class CaptureTest(EngineCase):
    """Results recorded from a real server for the same statements."""

    def capture_rows(self, name):
        path = os.path.join(CAPTURES, name)
        if not os.path.exists(path):
            self.skipTest(f'no capture {name}')
        with open(path) as f:
            lines = [json.loads(line) for line in f]
        return b''.join(bytes.fromhex(x['hex']) for x in lines if x['dir'] == 's2c')

    def test_freetds_select_matches_capture(self):
        data = self.capture_rows('freetds-login-select.jsonl')
        rs, = self.results("SELECT 40 + 2 AS answer, N'wörld' AS w")
        # the capture carries the same values: int 42 (INTN 4) and the UTF-16 text
        self.assertIn((42).to_bytes(4, 'little'), data)
        self.assertIn(rs.rows[0][1].encode('utf-16-le'), data)
        self.assertIn('answer'.encode('utf-16-le'), data)


if __name__ == '__main__':
    unittest.main()


class RepeatedInsertTest(EngineCase):
    """A long multi-row INSERT executed again with other values (array DML, the bulk
    loader) is parsed once and answers as a fresh parse does, in every session."""

    def test_same_text_new_values(self):
        from sqlengine_types import Column
        self.ok('CREATE TABLE r (a int NOT NULL, s nvarchar(20))')
        rows = 120
        sql = 'INSERT INTO r (a, s) VALUES ' + ','.join(f'(@a{i}, @s{i})' for i in range(rows))
        self.assertGreater(len(sql), 1000)  # long enough to be kept
        other = self.engine.open_session('testdb', 'test')
        try:
            for k, session in enumerate((self.s, other, self.s)):
                params = {}
                for i in range(rows):
                    params[f'@a{i}'] = (Column(type='int'), k * rows + i)
                    params[f'@s{i}'] = (Column(type='nvarchar', length=20), f'v{k * rows + i}')
                events = session.execute(sql, params)
                self.assertEqual([e for e in events if isinstance(e, E.Message) and e.cls > 10], [])
            # A null for the NOT NULL column fails as it did on the first parse.
            params[f'@a{rows - 1}'] = (Column(type='int'), None)
            events = self.s.execute(sql, params)
            self.assertEqual([e.number for e in events if isinstance(e, E.Message)], [515])
        finally:
            other.close()
        rs, = self.results('SELECT a, s FROM r ORDER BY a')
        self.assertEqual(rs.rows, [(n, f'v{n}') for n in range(3 * rows)])
