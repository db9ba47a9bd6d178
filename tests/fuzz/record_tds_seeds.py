"""Records the seeds of the TDS response fuzz target from the test server (tools/tdsserver):
    python3 tests/fuzz/record_tds_seeds.py OUTDIR
Each seed is the target's three choice bytes (reader, packet size, TDS version) and a
response payload as the server sent it; a few keep the packet headers."""
import hashlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'tdsserver', 'tests'))

from support import ServerProcess  # noqa: E402
from rawclient import RawClient  # noqa: E402

TOKENS, RECORDSET, LOGIN, PRELOGIN = 0, 1, 2, 3
RAW = 4

SETUP = """CREATE TABLE fz (i int, b bigint, s smallint, t tinyint, bt bit, d decimal(18,4),
 m money, f float, r real, dt datetime, d2 datetime2(7), da date, tm time(3), dto datetimeoffset(7),
 sd smalldatetime, sm smallmoney, g uniqueidentifier, vc varchar(20), nvc nvarchar(20), c char(4),
 nc nchar(4), vb varbinary(20), bn binary(4), nmax nvarchar(max), vmax varchar(max), bmax varbinary(max),
 sv sql_variant, tx text, nt ntext, im image, x xml)"""
ROW = """INSERT INTO fz VALUES (1, 9000000000, -3, 200, 1, 12345.6789, 922337.5807, 1.5e300, 2.5, '2024-02-29 13:14:15.997',
 '2024-02-29 13:14:15.1234567', '0001-01-01', '23:59:59.999', '2024-02-29 13:14:15.1234567 +05:30',
 '2024-02-29 13:14', 214748.3647, '6F9619FF-8B86-D011-B42D-00C04FD430C8', 'abc', N'\u00e4\u4e2d', 'ab', N'xy',
 0x0102, 0xCAFEBABE, REPLICATE(N'p', 3000), 'vm', 0xBEEF, 42, 'text', N'ntext', 0x0A0B, '<a>1</a>')"""
QUERIES = {
    'all-types': 'SELECT * FROM fz',
    'nulls': 'SELECT CAST(NULL AS int) a, CAST(NULL AS nvarchar(max)) b, CAST(NULL AS sql_variant) c, '
             'CAST(NULL AS text) d, CAST(NULL AS decimal(5,2)) e, CAST(NULL AS datetime2) f',
    'plp': 'SELECT nmax, vmax, bmax FROM fz',
    'variant': "SELECT CAST(1 AS sql_variant), CAST(N'x' AS sql_variant), CAST(1.5 AS sql_variant), "
               "CAST(GETDATE() AS sql_variant)",
    'text-image': 'SELECT tx, nt, im FROM fz',
    'error': 'SELECT * FROM no_such_table',
    'info': "PRINT 'hello'; SELECT 1",
    'two-results': 'SELECT 1 a; SELECT N\'b\' b, 2.5 c',
    'rowcount': 'UPDATE fz SET i = 2',
    'bench-mix': 'SELECT i, b, vc, nvc, d, dt, f, bt FROM fz',
    'envchange': 'USE master; SELECT DB_NAME()',  # last: the table is in testdb
}


def write(out, mode, packet_index, version_index, payload, name):
    data = bytes([mode, packet_index, version_index]) + payload
    path = os.path.join(out, name + '-' + hashlib.sha1(data).hexdigest()[:8])
    with open(path, 'wb') as f:
        f.write(data)


def main(out):
    os.makedirs(out, exist_ok=True)
    server = ServerProcess({'engine': 'sqlengine'})
    try:
        with RawClient(server.port) as c:
            write(out, PRELOGIN, 0, 0, c.prelogin(), 'prelogin')
            write(out, LOGIN, 4, 0, c.login(), 'login')
            for sql in (SETUP, ROW):
                c.batch(sql)
                c.response()
            for name, sql in QUERIES.items():
                c.batch(sql)
                payload = c.response()
                write(out, TOKENS, 4, 0, payload, name)
                if name in ('all-types', 'bench-mix', 'plp', 'variant'):
                    write(out, RECORDSET, 0, 0, payload, 'recordset-' + name)
            # A packet stream as sent, headers included.
            c.batch('USE testdb; SELECT vc, nvc FROM fz')
            c.sock.settimeout(2)
            raw = c.sock.recv(65536)
            write(out, TOKENS | RAW, 4, 0, raw, 'packets')
            write(out, RECORDSET | RAW, 4, 0, raw, 'recordset-packets')
        # The older versions' row formats.
        for vi, version in ((3, 0x72090002), (5, 0x70000000)):
            with RawClient(server.port, version) as c:
                if version >= 0x71000000:
                    c.prelogin()
                write(out, LOGIN, 4, vi, c.login(), 'login-%x' % version)
                c.batch('SELECT * FROM fz')
                write(out, TOKENS, 4, vi, c.response(), 'all-types-%x' % version)
    finally:
        server.stop()


if __name__ == '__main__':
    main(sys.argv[1])
