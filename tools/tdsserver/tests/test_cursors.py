"""API server cursors of the server: scrolling static, keyset and dynamic cursors, positioned
changes and their optimistic-concurrency check, read by the independent token decoder."""
import unittest

from rawclient import RawClient, int_param, nvarchar_param
from support import ServerProcess, scratch
from test_engine import shape
from tokenstream import decode

OPEN, FETCH, OPTION, CLOSE, CURSOR = 2, 7, 8, 9, 1
STATIC, KEYSET, DYNAMIC = 0x88008, 0x18001, 0x38002
READ_ONLY, OPTIMISTIC = 0x18001, 0x4C004
ABSOLUTE, NEXT, PREV_NOADJUST, INFO = 0x10, 0x02, 0x200, 0x100
UPDATE, DELETE, INSERT, REFRESH = 0x21, 0x22, 0x04, 0x28


class CursorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch('tdsserver-cursors-')
        cls.server = ServerProcess({'engine': 'sqlengine'}, cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.c = RawClient(self.server.port)
        self.c.prelogin()
        self.c.login()
        self.batch("IF OBJECT_ID('ct') IS NOT NULL DROP TABLE ct; "
                   "CREATE TABLE ct (id int PRIMARY KEY, v nvarchar(10)); "
                   "INSERT ct VALUES (1, N'a'), (2, N'b'), (3, N'c')")

    def tearDown(self):
        self.c.close()

    def batch(self, sql):
        self.c.batch(sql)
        return shape(decode(self.c.response()))

    def rpc(self, proc, params):
        self.c.rpc(proc, params)
        return shape(decode(self.c.response()))

    def open(self, sql, scroll, cc):
        r = self.rpc(OPEN, [int_param('', None, True), nvarchar_param('', sql),
                            int_param('', scroll, True), int_param('', cc, True),
                            int_param('', None, True)])
        outs = [x[3] for x in r if x[0] == 'RETURNVALUE']
        self.assertEqual(r[0][0], 'COLMETADATA')
        self.assertEqual(r[0][1][-1][0], 'ROWSTAT')
        return outs

    def fetch(self, h, ftype, row=0, n=1):
        r = self.rpc(FETCH, [int_param('', h), int_param('', ftype), int_param('', row),
                             int_param('', n)])
        return [x[1] for x in r if x[0] == 'ROW']

    def test_scrolling(self):
        # (scroll option, kind the server chose, row count, fetches and the rows they give)
        cases = [
            (STATIC, 0x8, 3, [((ABSOLUTE, 3), [[3, 'c', 1]]), ((ABSOLUTE, 1, 2), [[1, 'a', 1], [2, 'b', 1]]),
                              ((ABSOLUTE, 4), [])]),
            (KEYSET, 0x1, 3, [((ABSOLUTE, 2), [[2, 'b', 1]]), ((NEXT, 0), [[3, 'c', 1]]),
                              ((PREV_NOADJUST, 0), [[2, 'b', 1]])]),
            (DYNAMIC, 0x1, 3, [((ABSOLUTE, 1), [[1, 'a', 1]])]),  # ORDER BY: keyset instead
        ]
        for scroll, kind, count, fetches in cases:
            with self.subTest(scroll=hex(scroll)):
                h, got_kind, cc, rows = self.open('SELECT id, v FROM ct ORDER BY id', scroll, OPTIMISTIC)
                self.assertEqual((got_kind, rows), (kind, count))
                for args, want in fetches:
                    self.assertEqual(self.fetch(h, *args), want)
                self.assertEqual(self.rpc(CLOSE, [int_param('', h)])[0], ('RETURNSTATUS', 0))

    def test_dynamic_sees_new_rows_and_keyset_marks_deleted_ones(self):
        hd, kind, _, count = self.open('SELECT id, v FROM ct', DYNAMIC, OPTIMISTIC)
        self.assertEqual((kind, count), (0x2, -1))
        hk = self.open('SELECT id, v FROM ct ORDER BY id', KEYSET, OPTIMISTIC)[0]
        self.batch("INSERT ct VALUES (4, N'd'); DELETE FROM ct WHERE id = 2")
        self.assertEqual(self.fetch(hd, ABSOLUTE, 3), [[4, 'd', 1]])
        self.assertEqual(self.fetch(hk, ABSOLUTE, 1, 3), [[1, 'a', 1], [None, None, 2], [3, 'c', 1]])
        info = self.rpc(FETCH, [int_param('', hk), int_param('', INFO), int_param('', 0, True),
                                int_param('', 0, True)])
        self.assertEqual([x[3] for x in info if x[0] == 'RETURNVALUE'], [1, 3])

    def test_positioned_changes(self):
        h = self.open('SELECT id, v FROM ct ORDER BY id', KEYSET, OPTIMISTIC)[0]
        self.fetch(h, ABSOLUTE, 2)
        r = self.rpc(CURSOR, [int_param('', h), int_param('', UPDATE), int_param('', 1),
                              nvarchar_param('', ''), nvarchar_param('v', 'bb')])
        self.assertEqual(r[0], ('RETURNSTATUS', 0))
        # changed outside the cursor: the check fails with an INFO and status 1
        self.batch("UPDATE ct SET v = N'x' WHERE id = 2")
        r = self.rpc(CURSOR, [int_param('', h), int_param('', UPDATE), int_param('', 1),
                              nvarchar_param('', ''), nvarchar_param('v', 'yy')])
        self.assertEqual(r[0][0], 'INFO')
        self.assertEqual((r[0][1]['number'], r[0][1]['class']), (16934, 10))
        self.assertEqual(r[1], ('RETURNSTATUS', 1))
        # a refresh takes the row's values again, after which the update goes through
        self.assertEqual(self.rpc(CURSOR, [int_param('', h), int_param('', REFRESH), int_param('', 1)])[0],
                         ('RETURNSTATUS', 0))
        self.rpc(CURSOR, [int_param('', h), int_param('', UPDATE), int_param('', 1),
                          nvarchar_param('', ''), nvarchar_param('v', 'yy')])
        self.rpc(CURSOR, [int_param('', h), int_param('', INSERT), int_param('', 0),
                          nvarchar_param('', 'ct'), int_param('id', 9), nvarchar_param('v', 'new')])
        self.fetch(h, ABSOLUTE, 1)
        self.rpc(CURSOR, [int_param('', h), int_param('', DELETE), int_param('', 1)])
        rows = self.batch('SELECT id, v FROM ct ORDER BY id')
        self.assertEqual([x[1] for x in rows if x[0] == 'ROW'], [[2, 'yy'], [3, 'c'], [9, 'new']])

    def test_read_only_cursor_refuses_changes(self):
        h = self.open('SELECT id, v FROM ct', STATIC, READ_ONLY)[0]
        self.fetch(h, ABSOLUTE, 1)
        r = self.rpc(CURSOR, [int_param('', h), int_param('', DELETE), int_param('', 1)])
        self.assertEqual((r[0][0], r[0][1]['number']), ('ERROR', 16929))


if __name__ == '__main__':
    unittest.main()
