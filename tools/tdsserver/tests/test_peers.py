"""Proof against independent clients: FreeTDS tsql and tedious log in to the server without and
with TLS, read every type, call sp_executesql and a procedure with output parameters, run a
transaction, cancel a WAITFOR and receive a login error; tshark decodes a captured session."""
import os
import shutil
import subprocess
import time
import unittest

from support import (PASSWORD, USER, ServerProcess, have_tedious, make_certificates, scratch,
                     tedious, tsql)

EXPECTED_TEDIOUS_ROW = [
    True, 255, -32768, -2147483648, '9223372036854775807', 3.5, -1.25e300,
    1.2345678901234568e+27, -999.99, -922337203685477.6, 214748.3647, 'ab   ', 'café', 'v' * 9000,
    'été  ', '世界', 'é' * 5000, '0x01020304', '0xdeadbeef', '0x' + '78' * 10000,
    {'iso': '0001-01-01T00:00:00.000Z', 'nanosecondDelta': 0},
    {'iso': '1970-01-01T23:59:59.000Z', 'nanosecondDelta': 0},
    {'iso': '1970-01-01T12:34:56.123Z', 'nanosecondDelta': 0.0004567},
    {'iso': '1753-01-01T00:00:00.003Z', 'nanosecondDelta': 0},
    {'iso': '2079-06-06T23:59:00.000Z', 'nanosecondDelta': 0},
    {'iso': '9999-12-31T23:59:59.000Z', 'nanosecondDelta': 0},
    {'iso': '2026-12-21T10:11:12.123Z', 'nanosecondDelta': 0.0004567},
    {'iso': '2026-12-21T18:11:12.000Z', 'nanosecondDelta': 0},
    {'iso': '2026-12-20T20:11:12.123Z', 'nanosecondDelta': 0.0004567},
    '6F9619FF-8B86-D011-B42D-00C04FC964FF', '<a b="1">x</a>', 'text value', 'ntext value',
    '0xcafe', 42, '0x00000000000007d1']


@unittest.skipUnless(have_tedious(), 'tedious is not installed (npm ci in tools/tdsserver/peers)')
class TediousTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch('tdsserver-peers-')
        cls.certs = make_certificates(cls.dir)
        cls.plain = ServerProcess()
        cls.tls = ServerProcess({'encryption': 'off', 'certificate': os.path.join(cls.dir, 'valid.pem'),
                                 'key': os.path.join(cls.dir, 'valid.key')}, cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.plain.stop()
        cls.tls.stop()

    def job(self, server, steps, **kw):
        job = {'port': server.port, 'user': USER, 'password': PASSWORD, 'steps': steps}
        job.update(kw)
        return tedious(job)

    def test_every_type(self):
        for version in ('7_4', '7_3_B'):
            with self.subTest(tds=version):
                out = self.job(self.plain, [{'sql': 'SELECT * FROM all_types'}], tdsVersion=version)
                self.assertTrue(out['connected'], out)
                res = out['results'][0]
                self.assertNotIn('error', res)
                row, nulls = res['rows']
                for i, (got, want) in enumerate(zip(row, EXPECTED_TEDIOUS_ROW)):
                    if isinstance(want, dict) and got:
                        self.assertEqual(got['iso'], want['iso'], res['columns'][i])
                        self.assertAlmostEqual(got['nanosecondDelta'], want['nanosecondDelta'], 9)
                    elif isinstance(want, float):
                        self.assertAlmostEqual(got / want, 1.0, 12, res['columns'][i])
                    else:
                        self.assertEqual(got, want, res['columns'][i])
                self.assertEqual(nulls, [None] * len(row))

    def test_executesql_procedure_transaction(self):
        out = self.job(self.plain, [
            {'executesql': 'SELECT @a + 1 AS r, @s AS s; SET @o = @a * 10',
             'params': [{'name': 'a', 'type': 'Int', 'value': 41},
                        {'name': 's', 'type': 'NVarChar', 'value': 'héllo'},
                        {'name': 'o', 'type': 'Int', 'value': None, 'output': True}]},
            {'proc': 'p_double', 'params': [{'name': 'a', 'type': 'Int', 'value': 21},
                                            {'name': 'b', 'type': 'Int', 'value': None,
                                             'output': True}]},
            {'begin': 'tx1'}, {'batch': 'SELECT @@trancount AS n'}, {'commit': True},
            {'batch': 'SELECT @@trancount AS n'}])
        self.assertTrue(out['connected'], out)
        esql, proc, begin, inside, commit, after = out['results']
        self.assertEqual(esql['rows'], [[42, 'héllo']])
        self.assertEqual(esql['outputs'], {'o': 410})
        self.assertEqual(proc['rows'], [[21, 'row']])
        self.assertEqual(proc['outputs'], {'b': 42})
        self.assertEqual(proc['returnStatus'], 7)
        self.assertIsNone(begin.get('error'))
        self.assertEqual(inside['rows'], [[1]])
        self.assertIsNone(commit.get('error'))
        self.assertEqual(after['rows'], [[0]])

    def test_cancel_waitfor(self):
        out = self.job(self.plain, [{'cancel': "WAITFOR DELAY '00:00:08'", 'afterMs': 300},
                                    {'batch': 'SELECT 40 + 2 AS answer'}])
        cancelled, after = out['results']
        self.assertEqual(cancelled['error']['message'], 'Canceled.')
        self.assertLess(cancelled['elapsedMs'], 4000)
        self.assertEqual(after['rows'], [[42]])

    def test_login_error(self):
        out = self.job(self.plain, [], password='wrong')
        self.assertFalse(out['connected'])
        self.assertEqual(out['error']['message'], "Login failed for user 'test'.")

    def test_tls(self):
        ca = os.path.join(self.dir, 'ca.pem')
        cases = [('trust', dict(encrypt=True)),
                 ('test CA', dict(encrypt=True, trust=False, ca=ca)),
                 ('login only', dict(encrypt=False))]
        for name, kw in cases:
            with self.subTest(name):
                out = self.job(self.tls, [{'batch': 'SELECT 40 + 2 AS answer'}], **kw)
                self.assertTrue(out['connected'], out)
                self.assertEqual(out['results'][0]['rows'], [[42]])

    def test_tls_certificate_refused(self):
        ca = os.path.join(self.dir, 'ca.pem')
        for name in ('wronghost', 'untrusted', 'expired'):
            if not os.path.exists(os.path.join(self.dir, name + '.pem')):
                continue
            with self.subTest(name):
                server = ServerProcess({'encryption': 'on',
                                        'certificate': os.path.join(self.dir, name + '.pem'),
                                        'key': os.path.join(self.dir, name + '.key')}, self.dir)
                try:
                    out = self.job(server, [], encrypt=True, trust=False, ca=ca)
                    self.assertFalse(out['connected'], out)
                finally:
                    server.stop()


@unittest.skipUnless(shutil.which('tsql'), 'FreeTDS tsql is not installed (Debian freetds-bin)')
class FreeTdsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch('tdsserver-freetds-')
        make_certificates(cls.dir)
        cls.server = ServerProcess({'encryption': 'off',
                                    'certificate': os.path.join(cls.dir, 'valid.pem'),
                                    'key': os.path.join(cls.dir, 'valid.key')}, cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_versions_and_encryption(self):
        for version in ('7.1', '7.2', '7.3', '7.4'):
            for encryption in ('off', 'require'):
                with self.subTest(version=version, encryption=encryption):
                    out, err = tsql(self.server.port, 'SELECT 40 + 2 AS answer\ngo\n', self.dir,
                                    version=version, encryption=encryption)
                    self.assertIn('42', out.split(), out + err)

    def test_every_type(self):
        out, err = tsql(self.server.port, 'SELECT * FROM all_types\ngo\n', self.dir)
        row = out.splitlines()[1].split('\t')
        expected = {'c_bit': '1', 'c_big': '9223372036854775807', 'c_num': '-999.99',
                    'c_dec': '1234567890123456789012345678.0123456789',
                    'c_money': '-922337203685477.5808', 'c_smoney': '214748.3647',
                    'c_char': 'ab   ', 'c_vchar': 'café', 'c_nvchar': '世界', 'c_bin': '01020304',
                    'c_guid': '6F9619FF-8B86-D011-B42D-00C04FC964FF', 'c_xml': '<a b="1">x</a>',
                    'c_text': 'text value', 'c_ntext': 'ntext value', 'c_image': 'cafe',
                    'c_var': '42', 'c_ts': '00000000000007d1'}
        names = out.splitlines()[0].split('\t')
        got = dict(zip(names, row))
        for k, v in expected.items():
            self.assertEqual(got[k], v, k)
        self.assertEqual(got['c_vmax'], 'v' * 9000)
        self.assertEqual(got['c_nvmax'], 'é' * 5000)
        self.assertEqual(len(names), 36, err)

    def test_login_error(self):
        out, err = tsql(self.server.port, 'SELECT 1\ngo\n', self.dir, password='wrong')
        self.assertIn('18456', out + err)
        self.assertIn("Login failed for user 'test'", out + err)

    def test_update_checks_keys_on_the_result(self):
        # Keys swapped by one UPDATE pass; one left twice is 2627 and changes nothing.
        server = ServerProcess({'engine': 'sqlengine'}, self.dir)
        try:
            out, err = tsql(server.port, 'CREATE TABLE perm (id int PRIMARY KEY, v char(1))\ngo\n'
                            "INSERT perm VALUES (1, 'a'), (2, 'b')\ngo\n"
                            'UPDATE perm SET id = 3 - id\ngo\n'
                            'UPDATE perm SET id = 1\ngo\n'
                            'SELECT id, v FROM perm ORDER BY id\ngo\n', self.dir)
        finally:
            server.stop()
        self.assertEqual([line.split('\t') for line in out.splitlines()[-2:]], [['1', 'b'], ['2', 'a']],
                         out + err)
        self.assertEqual((out + err).count('Msg 2627'), 1, out + err)
        self.assertIn('The duplicate key value is (1).', out + err)

    def test_tds70_gets_older_types(self):
        out, err = tsql(self.server.port, 'SELECT 40 + 2 AS answer\ngo\n', self.dir, version='7.0')
        self.assertIn('42', out.split(), out + err)


@unittest.skipUnless(shutil.which('tshark') and shutil.which('tsql') and have_tedious(),
                     'tshark, tsql or tedious missing')
class DissectorTest(unittest.TestCase):
    def test_capture_has_no_malformed_packet(self):
        d = scratch('tdsserver-capture-')
        server = ServerProcess()
        pcap = os.path.join(d, 'session.pcapng')
        cap = subprocess.Popen(['tshark', '-i', 'lo', '-f', f'tcp port {server.port}', '-w', pcap],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.time() + 10
            line = ''
            while 'Capturing' not in line and time.time() < deadline:
                line = cap.stderr.readline()
            if 'Capturing' not in line:
                self.skipTest('cannot capture on the loopback interface here')
            # Wireshark's TDS dissector reads a sql_variant column as a text pointer and calls the
            # packet malformed (tedious and tsql read it), so the captured query leaves it out.
            tedious({'port': server.port, 'user': USER, 'password': PASSWORD, 'steps': [
                {'sql': 'SELECT * FROM all_types_but_variant'},
                {'executesql': 'SELECT @a + 1 AS r, @s AS s; SET @o = @a * 10',
                 'params': [{'name': 'a', 'type': 'Int', 'value': 1},
                            {'name': 's', 'type': 'NVarChar', 'value': 'x'},
                            {'name': 'o', 'type': 'Int', 'value': None, 'output': True}]},
                {'proc': 'p_double', 'params': [{'name': 'a', 'type': 'Int', 'value': 2},
                                                {'name': 'b', 'type': 'Int', 'value': None,
                                                 'output': True}]},
                {'begin': ''}, {'commit': True}]})
            tsql(server.port, 'SELECT * FROM all_types_but_variant\ngo\nPRINT \'hi\'\ngo\n', d)
            time.sleep(1)
        finally:
            cap.terminate()
            cap.wait(10)
            cap.stderr.close()
            server.stop()
        r = subprocess.run(['tshark', '-r', pcap, '-d', f'tcp.port=={server.port},tds', '-V'],
                           capture_output=True, encoding='utf-8', errors='replace', timeout=120)
        self.assertIn('Tabular Data Stream', r.stdout)
        self.assertIn('TDS7 login', r.stdout)
        bad = [line for line in r.stdout.splitlines() if 'Malformed' in line or
               'Expert Info (Error' in line]
        self.assertEqual(bad, [])


if __name__ == '__main__':
    unittest.main()
