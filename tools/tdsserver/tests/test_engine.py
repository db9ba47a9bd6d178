"""The server with its real SQL engine: cancelled WAITFOR, seven fraction digits, procedures,
prepared statements, table-valued parameters and browse mode, proven by tedious and FreeTDS tsql
and, for the token order, by decoding the responses next to a real server's captures."""
import shutil
import unittest

from rawclient import RawClient, int_param, nvarchar_param
from support import ServerProcess, have_tedious, scratch, tedious, tsql, USER, PASSWORD
from test_protocol import CAPTURES, capture_messages
from tokenstream import decode
import os

CAP_P = ("CREATE PROCEDURE cap_p @a int, @b int OUTPUT AS BEGIN SET @b = @a * 2; "
         "SELECT @a AS a, N'row' AS r; RETURN 7 END")
SP_PREPARE, SP_EXECUTE, SP_UNPREPARE = 11, 12, 15


def shape(tokens):
    """Token names with what a client acts on: DONE status and count, values, return values."""
    out = []
    for name, d in tokens:
        if name == 'ENVCHANGE':
            continue
        if name.startswith('DONE'):
            out.append((name, d['status'], d['curcmd'], d['count']))
        elif name == 'COLMETADATA':
            out.append((name, [(c.name, c.tds_type) for c in d['columns']]))
        elif name in ('ROW', 'NBCROW'):
            out.append(('ROW', d['values']))
        elif name == 'RETURNSTATUS':
            out.append((name, d['value']))
        elif name == 'RETURNVALUE':
            out.append((name, d['ordinal'], d['name'], d['value']))
        else:
            out.append((name, d))
    return out


class EngineServer:
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch('tdsserver-engine-')
        cls.server = ServerProcess({'engine': 'sqlengine'}, cls.dir)
        with cls.client() as c:
            for sql in (CAP_P, 'CREATE TYPE IntList AS TABLE (v int, s nvarchar(10))',
                        'CREATE TABLE b (id int PRIMARY KEY, v nvarchar(5)); '
                        "INSERT b VALUES (2, N'two'), (1, N'one')"):
                c.batch(sql)
                assert 'ERROR' not in [n for n, _ in decode(c.response())], sql

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    @classmethod
    def client(cls):
        c = RawClient(cls.server.port)
        c.prelogin()
        c.login()
        return c

    def run_batch(self, sql):
        with self.client() as c:
            c.batch(sql)
            return shape(decode(c.response()))

    def run_rpc(self, c, proc, params):
        c.rpc(proc, params)
        return shape(decode(c.response()))


class EngineTokensTest(EngineServer, unittest.TestCase):
    def capture(self, name, index):
        return shape(decode(capture_messages(name)[index][2]))

    @unittest.skipUnless(os.path.isdir(CAPTURES), 'real-server captures not found')
    def test_procedure_rpc_as_the_capture(self):
        with self.client() as c:
            ours = self.run_rpc(c, 'cap_p', [int_param('', 21), int_param('@b', None, True)])
        theirs = self.capture('procedure.jsonl', 5)
        # the capture's server also ends SET @b = ... with a DONEINPROC; SQL Server does not
        self.assertEqual(theirs[0], ('DONEINPROC', 0x11, 0xC1, 0))
        self.assertEqual(ours, theirs[1:])

    @unittest.skipUnless(os.path.isdir(CAPTURES), 'real-server captures not found')
    def test_prepare_execute_unprepare_as_the_capture(self):
        with self.client() as c:
            prepared = self.run_rpc(c, SP_PREPARE, [
                int_param('@handle', None, True), nvarchar_param('@params', '@a int'),
                nvarchar_param('@stmt', 'SELECT @a * 2 AS twice')])
            handle = prepared[2][3]
            executed = [self.run_rpc(c, SP_EXECUTE, [int_param('', handle), int_param('', a)])
                        for a in (1, 21)]
            unprepared = self.run_rpc(c, SP_UNPREPARE, [int_param('', handle)])
            again = self.run_rpc(c, SP_EXECUTE, [int_param('', handle), int_param('', 1)])
        self.assertEqual([prepared] + executed + [unprepared],
                         [self.capture('prepare-execute.jsonl', i) for i in (3, 4, 5, 6)])
        self.assertEqual(again[0][0], 'ERROR')
        self.assertEqual(again[0][1]['number'], 8179)

    def test_exec_in_a_batch(self):
        self.assertEqual(self.run_batch('SELECT 0 AS z; EXEC cap_p 5; SELECT 1 AS one'), [
            ('COLMETADATA', [('z', 0x26)]), ('ROW', [0]), ('DONE', 0x11, 0xC1, 1),
            ('COLMETADATA', [('a', 0x26), ('r', 0xE7)]), ('ROW', [5, 'row']),
            ('DONEINPROC', 0x11, 0xC1, 1), ('RETURNSTATUS', 7), ('DONEPROC', 0x01, 0xE0, 0),
            ('COLMETADATA', [('one', 0x26)]), ('ROW', [1]), ('DONE', 0x10, 0xC1, 1)])
        self.assertEqual(self.run_batch("EXEC sp_executesql N'SELECT 2 AS two'"), [
            ('COLMETADATA', [('two', 0x26)]), ('ROW', [2]), ('DONEINPROC', 0x11, 0xC1, 1),
            ('RETURNSTATUS', 0), ('DONEPROC', 0x00, 0xE0, 0)])

    def test_order_token(self):
        toks = self.run_batch('SELECT v, id FROM b ORDER BY id; SELECT v FROM b ORDER BY id')
        self.assertEqual(toks[1], ('ORDER', {'columns': [2]}))
        self.assertEqual([t[0] for t in toks[5:7]], ['COLMETADATA', 'ROW'])  # no ORDER: id unselected

    def test_browse_mode(self):
        expected = [('TABNAME', {'tables': ['b']}),
                    ('COLINFO', {'columns': [
                        {'column': 1, 'table': 1, 'status': 0x20, 'base_name': 'v'},
                        {'column': 2, 'table': 1, 'status': 0x08, 'base_name': None},
                        {'column': 3, 'table': 0, 'status': 0x04, 'base_name': None}]})]
        for sql in ("SELECT v AS val, id, v + N'!' AS e FROM b FOR BROWSE",
                    "SET NO_BROWSETABLE ON; SELECT v AS val, id, v + N'!' AS e FROM b"):
            with self.subTest(sql):
                toks = self.run_batch(sql)
                self.assertEqual(toks[1:3], expected)
                self.assertEqual(sorted(toks[3:5]), [('ROW', ['one', 1, 'one!']), ('ROW', ['two', 2, 'two!'])])
        self.assertNotIn('TABNAME', [t[0] for t in self.run_batch('SELECT id FROM b')])

    @unittest.skipUnless(shutil.which('tsql'), 'FreeTDS tsql is not installed (Debian freetds-bin)')
    def test_browse_and_order_read_by_freetds(self):
        out, err = tsql(self.server.port, 'SELECT v AS val, id FROM b ORDER BY id FOR BROWSE\n'
                        'go\n', self.dir)
        self.assertEqual(out.splitlines()[:3], ['val\tid', 'one\t1', 'two\t2'], out + err)


@unittest.skipUnless(have_tedious(), 'tedious is not installed (npm ci in tools/tdsserver/peers)')
class EngineTediousTest(EngineServer, unittest.TestCase):
    def job(self, *steps):
        out = tedious({'port': self.server.port, 'user': USER, 'password': PASSWORD,
                       'steps': list(steps)})
        self.assertTrue(out['connected'], out)
        return out['results']

    def test_cancelled_waitfor_stops_the_batch(self):
        results = self.job(
            {'batch': 'CREATE TABLE w (v int)'},
            {'batch': "WAITFOR DELAY '00:00:00.050'; INSERT w VALUES (1)"},
            {'cancel': "WAITFOR DELAY '00:00:05'; INSERT w VALUES (2)", 'afterMs': 300},
            {'batch': 'SELECT v FROM w'})
        self.assertEqual(results[2]['error']['message'], 'Canceled.')
        self.assertLess(results[2]['elapsedMs'], 4000)
        self.assertEqual(results[3]['rows'], [[1]])        # the cancelled INSERT did not run

    def test_seven_fraction_digits(self):
        t = {'iso': '1970-01-01T12:34:56.123Z', 'nanosecondDelta': 0.0004567}
        d = {'iso': '2026-12-21T10:11:12.123Z', 'nanosecondDelta': 0.0004567}
        o = {'iso': '2026-12-20T20:11:12.123Z', 'nanosecondDelta': 0.0004567}   # +14:00 in UTC
        stored, passed = self.job(
            {'batch': "CREATE TABLE t7 (t time(7), d datetime2(7), o datetimeoffset(7)); "
                      "INSERT t7 VALUES ('12:34:56.1234567', '2026-12-21 10:11:12.1234567', "
                      "'2026-12-21 10:11:12.1234567 +14:00'); SELECT t, d, o FROM t7"},
            {'executesql': 'SELECT @t AS t, @d AS d, @o AS o',
             'params': [{'name': 't', 'type': 'Time', 'value': t, 'options': {'scale': 7}},
                        {'name': 'd', 'type': 'DateTime2', 'value': d, 'options': {'scale': 7}},
                        {'name': 'o', 'type': 'DateTimeOffset', 'value': o,
                         'options': {'scale': 7}}]})
        for res in (stored, passed):
            self.assertNotIn('error', res)
            row, = res['rows']
            for got, want in zip(row, (t, d, o)):
                self.assertEqual(got['iso'], want['iso'])
                self.assertAlmostEqual(got['nanosecondDelta'], want['nanosecondDelta'], 9)

    def test_prepare_execute_unprepare(self):
        res, = self.job({'prepare': 'SELECT @a * 2 AS twice', 'params': [
            {'name': 'a', 'type': 'Int', 'value': None}], 'executions': [{'a': 1}, {'a': 21}]})
        self.assertNotIn('error', res)
        self.assertEqual(res['preparedColumns'], [{'name': 'twice', 'type': 'IntN'}])
        self.assertEqual(res['executions'], [[[2]], [[42]]])

    def test_table_valued_parameter(self):
        tvp = {'name': 'IntList', 'columns': [{'name': 'v', 'type': 'Int'},
                                             {'name': 's', 'type': 'NVarChar',
                                              'options': {'length': 10}}],
               'rows': [[1, 'a'], [41, 'b'], [None, None]]}
        res, = self.job({'executesql': 'SELECT SUM(v) AS total, MAX(s) AS m, COUNT(*) AS n FROM @t',
                         'params': [{'name': 't', 'type': 'TVP', 'value': tvp}]})
        self.assertNotIn('error', res)
        self.assertEqual(res['rows'], [[42, 'b', 3]])

    def test_exec_in_a_batch(self):
        res, = self.job({'batch': 'DECLARE @x int; EXEC cap_p 21, @x OUTPUT; SELECT @x AS x'})
        self.assertNotIn('error', res)
        self.assertEqual(res['rows'], [[21, 'row'], [42]])
        self.assertEqual(res['returnStatus'], 7)


if __name__ == '__main__':
    unittest.main()
