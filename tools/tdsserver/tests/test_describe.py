"""sp_describe_undeclared_parameters and SET FMTONLY of the server, read by the independent
token decoder."""
import unittest

from rawclient import RawClient, int_param, nvarchar_param
from support import ServerProcess, scratch
from test_engine import shape
from tokenstream import decode


class DescribeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch('tdsserver-describe-')
        cls.server = ServerProcess({'engine': 'sqlengine'}, cls.dir)
        cls.c = RawClient(cls.server.port)
        cls.c.prelogin()
        cls.c.login()
        cls.batch('CREATE TABLE dt (id int PRIMARY KEY, v nvarchar(10), m decimal(9,2), d datetime2(3))')
        cls.batch("CREATE PROCEDURE pp @a int, @s nvarchar(20) = N'x', @o int OUTPUT AS SET @o = @a")
        cls.batch('CREATE TYPE tt AS TABLE (v int NOT NULL, s nvarchar(10), m decimal(9,2))')

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.server.stop()

    @classmethod
    def batch(cls, sql):
        cls.c.batch(sql)
        return shape(decode(cls.c.response()))

    def test_undeclared_parameters(self):
        # statement -> (name, system type name, TDS type, TDS length, scale) per parameter
        cases = [
            ('SELECT * FROM dt WHERE id = @a AND @b < v', [('@a', 'int', 0x26, 4, 0),
                                                          ('@b', 'nvarchar(10)', 0xE7, 20, 0)]),
            ('INSERT INTO dt (v, m, d) VALUES (@x, @y, @z)', [('@x', 'nvarchar(10)', 0xE7, 20, 0),
                                                              ('@y', 'decimal(9,2)', 0x6C, 5, 2),
                                                              ('@z', 'datetime2', 0x2A, 8, 3)]),
            ('UPDATE dt SET m = @m WHERE [id] = @id', [('@m', 'decimal(9,2)', 0x6C, 5, 2),
                                                     ('@id', 'int', 0x26, 4, 0)]),
        ]
        for tsql, want in cases:
            with self.subTest(tsql=tsql):
                self.c.rpc('sys.sp_describe_undeclared_parameters', [nvarchar_param('@tsql', tsql)])
                r = shape(decode(self.c.response()))
                names = [n for n, _ in r[0][1]]
                rows = [dict(zip(names, x[1])) for x in r if x[0] == 'ROW']
                self.assertEqual([(d['name'], d['suggested_system_type_name'], d['suggested_tds_type_id'],
                                   d['suggested_tds_length'], d['suggested_scale']) for d in rows], want)

    def test_parameter_that_cannot_be_deduced(self):
        self.c.rpc('sys.sp_describe_undeclared_parameters', [nvarchar_param('@tsql', 'SELECT @q')])
        r = shape(decode(self.c.response()))
        self.assertEqual((r[0][0], r[0][1]['number']), ('ERROR', 11508))

    def test_fmtonly_describes_and_runs_nothing(self):
        r = self.batch("SET FMTONLY ON SELECT id, v, m FROM dt WHERE 1=2 "
                       "INSERT dt VALUES (1, N'x', 1, NULL) SET FMTONLY OFF")
        self.assertEqual(r[0], ('COLMETADATA', [('id', 0x26), ('v', 0xE7), ('m', 0x6C)]))
        self.assertNotIn('ROW', [x[0] for x in r])
        r = self.batch('SELECT COUNT(*) AS n FROM dt')
        self.assertEqual([x[1] for x in r if x[0] == 'ROW'], [[0]])

    def rows(self, proc, params, *columns):
        """The columns asked for of the rows an RPC answers (params None: proc is a batch)."""
        if params is None:
            self.c.batch(proc)
        else:
            self.c.rpc(proc, params)
        r = shape(decode(self.c.response()))
        names = [n for n, _ in next(x[1] for x in r if x[0] == 'COLMETADATA')]
        return [tuple(dict(zip(names, x[1]))[c] for c in columns) for x in r if x[0] == 'ROW']

    def test_procedure_parameters_catalog(self):
        columns = ('PARAMETER_NAME', 'PARAMETER_TYPE', 'DATA_TYPE', 'CHARACTER_MAXIMUM_LENGTH',
                   'PARAMETER_HASDEFAULT', 'PARAMETER_DEFAULT')
        # OLE DB codes: DBTYPE_I4 3, DBTYPE_WSTR 130; PARAMETER_TYPE 4 return, 1 in, 2 in/out
        every = [('@RETURN_VALUE', 4, 3, None, False, None), ('@a', 1, 3, None, False, None),
                 ('@s', 1, 130, 20, True, 'x'), ('@o', 2, 3, None, False, None)]
        cases = [  # (procedure or batch, RPC parameters or None for a batch, rows)
            ('[testdb].[sys].[sp_procedure_params_rowset]',
             [nvarchar_param('', 'pp'), int_param('', 1), nvarchar_param('', 'dbo')], every),
            ("EXEC sp_procedure_params_rowset N'PP', 1, NULL", None, every),
            ('sys.sp_procedure_params_managed', [nvarchar_param('@Procedure_Name', 'pp'),
                                                 nvarchar_param('@parameter_name', '@s')], every[2:3]),
            ("EXEC sys.sp_procedure_params_managed N'pp', NULL, NULL, N'@o'", None, every[3:]),
            ('sys.sp_procedure_params_managed', [nvarchar_param('', 'none')], []),
            ('sys.sp_procedure_params_rowset', [nvarchar_param('', 'pp'), int_param('', 2)], []),
            ("EXEC sp_procedure_params_rowset N'pp', 1, N'other'", None, []),
        ]
        for proc, params, want in cases:
            with self.subTest(proc=proc, params=params is not None):
                self.assertEqual(self.rows(proc, params, *columns), want)
        self.c.rpc('sys.sp_procedure_params_rowset', [])
        r = shape(decode(self.c.response()))
        self.assertEqual((r[0][0], r[0][1]['number']), ('ERROR', 201))

    def test_table_type_columns_catalog(self):
        got = self.rows('[testdb].[sys].sp_table_type_columns_100', [nvarchar_param('@table_name', 'tt'),
                                                                    nvarchar_param('@table_owner', 'dbo')],
                        'COLUMN_NAME', 'DATA_TYPE', 'SS_DATA_TYPE', 'CHAR_OCTET_LENGTH', 'PRECISION',
                        'SCALE', 'NULLABLE', 'ORDINAL_POSITION')
        # ODBC codes: SQL_INTEGER 4, SQL_WVARCHAR -9, SQL_DECIMAL 3; SS types INTN, VARCHAR, DECIMALN
        self.assertEqual(got, [('v', 4, 0x26, None, 10, 0, 0, 1), ('s', -9, 0x27, 20, 10, None, 1, 2),
                               ('m', 3, 0x6A, None, 9, 2, 1, 3)])


if __name__ == '__main__':
    unittest.main()
