"""The catalog views and rowset procedures of the engine, and decimals of 38 digits kept exact."""
import decimal
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import sqlengine as E                       # noqa: E402
from sqlengine_types import Column          # noqa: E402

D = decimal.Decimal

SCHEMA = '''CREATE TABLE t1 (id int PRIMARY KEY, name nvarchar(20) DEFAULT 'x', CONSTRAINT uq1 UNIQUE (name));
CREATE TABLE t2 (a int, b decimal(10,2), c varchar(max));
CREATE INDEX ix_t2 ON t2 (b, a)'''
PROC = 'CREATE PROCEDURE p1 @a int, @b nvarchar(10) OUTPUT AS SELECT @a'


class CatalogCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.engine = E.Engine(['master', 'testdb'], 'testdb', self.dir)
        self.s = self.engine.open_session('testdb', 'test')
        for sql in (SCHEMA, PROC):
            self.results(sql)

    def tearDown(self):
        self.s.close()
        shutil.rmtree(self.dir)

    def results(self, sql):
        events = self.s.execute(sql)
        self.assertEqual([(e.number, e.text) for e in events if isinstance(e, E.Message) and e.cls > 10], [], sql)
        return [e for e in events if isinstance(e, E.ResultSet)]

    def rows(self, sql):
        return self.results(sql)[0].rows

    def test_views_answer_the_librarys_queries(self):
        pk = self.rows("SELECT CONSTRAINT_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS "
                       "WHERE CONSTRAINT_TYPE = 'PRIMARY KEY'")[0][0]
        cases = [
            ("SELECT TABLE_SCHEMA + '.' + TABLE_NAME FROM INFORMATION_SCHEMA.TABLES "
             "WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA <> 'sys' ORDER BY 1", [('dbo.t1',), ('dbo.t2',)]),
            ('SELECT name FROM master.dbo.sysdatabases ORDER BY name', [('master',), ('testdb',)]),
            ('SELECT name FROM sys.databases ORDER BY database_id', [('master',), ('testdb',)]),
            ("SELECT CAST(schema_name(o.uid) AS VARCHAR(128)), o.name, x.name, "
             "CASE WHEN (x.status & 2) <> 0 THEN 1 ELSE 0 END FROM sysobjects o, sysindexes x "
             "WHERE o.id = x.id AND o.xtype <> 'S' AND LEFT(x.name, 8) <> '_WA_Sys_' ORDER BY o.uid, o.name, x.name",
             [('dbo', 't1', pk, 1), ('dbo', 't1', 'uq1', 1), ('dbo', 't2', 'ix_t2', 0)]),
            ('SELECT o.name, x.name, x.is_unique, x.is_primary_key FROM sysobjects o, sys.indexes x '
             "WHERE o.id = x.object_id AND o.name = 't1' ORDER BY x.name",
             [('t1', pk, True, True), ('t1', 'uq1', True, False)]),
            ('SELECT TABLE_NAME, CONSTRAINT_NAME, COLUMN_NAME, ORDINAL_POSITION FROM information_schema.KEY_COLUMN_USAGE '
             'ORDER BY TABLE_SCHEMA, TABLE_NAME, CONSTRAINT_NAME', [('t1', pk, 'id', 1), ('t1', 'uq1', 'name', 1)]),
            ("SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, CHARACTER_MAXIMUM_LENGTH, CHARACTER_OCTET_LENGTH, "
             "NUMERIC_PRECISION, NUMERIC_SCALE, COLUMN_DEFAULT FROM INFORMATION_SCHEMA.COLUMNS ORDER BY TABLE_NAME, "
             "ORDINAL_POSITION",
             [('id', 'int', 'NO', None, None, 10, 0, None), ('name', 'nvarchar', 'YES', 20, 40, None, None, "('x')"),
              ('a', 'int', 'YES', None, None, 10, 0, None), ('b', 'decimal', 'YES', None, None, 10, 2, None),
              ('c', 'varchar', 'YES', -1, -1, None, None, None)]),
            ("SELECT name, type FROM sys.objects WHERE type IN ('U', 'P') ORDER BY name",
             [('p1', 'P '), ('t1', 'U '), ('t2', 'U ')]),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.rows(sql), want)

    def test_a_user_table_of_a_compatibility_name_comes_first(self):
        self.results('CREATE TABLE sysobjects (x int); INSERT INTO sysobjects VALUES (7)')
        self.assertEqual(self.rows('SELECT x FROM sysobjects'), [(7,)])
        self.assertEqual(self.rows("SELECT count(*) FROM sys.objects WHERE name = 'sysobjects'"), [(1,)])

    def test_rowset_procedures_in_sql_servers_layout(self):
        cases = [
            ('exec sys.sp_procedures_rowset2 null', 8, [('testdb', 'dbo', 'p1;1', 2)]),
            ("exec sys.sp_procedures_rowset2 'other'", 8, []),
            ("exec sys.sp_procedure_params_100_rowset2 'dbo', NULL", 27,
             [('testdb', 'dbo', 'p1;1', '@RETURN_VALUE'), ('testdb', 'dbo', 'p1;1', '@a'),
              ('testdb', 'dbo', 'p1;1', '@b')]),
            ("exec sys.sp_procedure_params_100_rowset2 NULL, '@b'", 27, [('testdb', 'dbo', 'p1;1', '@b')]),
            ("exec sys.sp_indexes_rowset 't2', NULL, NULL", 25,
             [('testdb', 'dbo', 't2', 'testdb'), ('testdb', 'dbo', 't2', 'testdb')]),
            ("exec sys.sp_table_constraints_rowset 't1', NULL, NULL, NULL, NULL, NULL, 'UNIQUE'", 10,
             [('testdb', 'dbo', 'uq1', 'testdb')]),
            ("exec sys.sp_table_constraints_rowset NULL, NULL, 'otherdb', NULL, NULL, NULL, NULL", 10, []),
        ]
        for sql, width, want in cases:
            with self.subTest(sql=sql):
                rs = self.results(sql)[0]
                self.assertEqual(len(rs.columns), width)
                self.assertEqual([r[:4] for r in rs.rows], want)
        index = self.results("exec sys.sp_indexes_rowset 't2', 'ix_t2', 'dbo'")[0]
        names = [c.name for c in index.columns]
        self.assertEqual([(r[names.index('INDEX_NAME')], r[names.index('ORDINAL_POSITION')],
                           r[names.index('COLUMN_NAME')]) for r in index.rows], [('ix_t2', 1, 'b'), ('ix_t2', 2, 'a')])


class DecimalCase(unittest.TestCase):
    def test_decimal_38_stays_exact(self):
        d = tempfile.mkdtemp()
        try:
            s = E.Engine(['testdb'], 'testdb', d).open_session('testdb', 'test')
            big, frac = D('12345678901234567890123456789012345678'), D('-1234567890123456789012345678.0123456789')
            s.execute('CREATE TABLE t (id int, v decimal(38,0), w numeric(38,10))')
            s.execute(f'INSERT INTO t VALUES (1, {big}, {frac})')
            s.execute('INSERT INTO t VALUES (2, @v, @w)',
                      params={'@v': (Column(type='decimal', precision=38, scale=0), big),
                              '@w': (Column(type='decimal', precision=38, scale=10), frac)})
            rows = [e for e in s.execute('SELECT v, w, v - 1, -w FROM t ORDER BY id') if isinstance(e, E.ResultSet)]
            self.assertEqual(rows[0].rows, [(big, frac, big - 1, -frac)] * 2)
            s.close()
        finally:
            shutil.rmtree(d)


if __name__ == '__main__':
    unittest.main()
