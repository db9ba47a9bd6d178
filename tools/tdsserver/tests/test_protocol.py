"""The server's wire format checked byte for byte against real-server captures, and its protocol
paths (login, PRELOGIN answers, versions, MARS, attention, transaction manager, scripted
responses and faults, SQL Browser) driven by a raw client."""
import datetime
import decimal
import json
import os
import socket
import struct
import time
import unittest
import uuid

from support import ServerProcess, make_certificates, scratch
from rawclient import RawClient, all_headers, login7
from packets import PacketReader, packetize
import tokens as T
from tdstypes import TDS74, Column, Reader, read_type_info, read_value

CAPTURES = '/work/shared/captures/real-server'
CAPTURES = os.environ.get('KVOR_CAPTURES', os.path.join(
    os.path.dirname(__file__), '..', '..', '..', '..', 'shared', 'captures', 'real-server')) \
    if not os.path.isdir(CAPTURES) else CAPTURES


def capture_messages(name, direction='s2c'):
    """Messages (payloads joined across packets) of one direction of a capture."""
    data = b''
    with open(os.path.join(CAPTURES, name)) as f:
        for line in f:
            d = json.loads(line)
            if d['dir'] == direction:
                data += bytes.fromhex(d['hex'])
    chunks = iter([data])
    reader = PacketReader(lambda: next(chunks))
    out = []
    try:
        while True:
            out.append(reader.read_message())
    except StopIteration:
        return out


def tokens_of(payload):
    """(token byte, bytes) of a simple token stream: class-2 tokens and DONE only."""
    out, pos = [], 0
    while pos < len(payload):
        t = payload[pos]
        if t in (0xFD, 0xFE, 0xFF):
            out.append((t, payload[pos:pos + 13]))
            pos += 13
        elif t == 0x79:
            out.append((t, payload[pos:pos + 5]))
            pos += 5
        else:
            n = struct.unpack_from('<H', payload, pos + 1)[0]
            out.append((t, payload[pos:pos + 3 + n]))
            pos += 3 + n
    return out


def C(name, type, length=0, precision=0, scale=0, table='cap_types'):
    return Column(name=name, type=type, length=length, precision=precision, scale=scale,
                  table=table)


CAP_COLUMNS = [C('id', 'int')] + [C('c_' + n, t, *a) for n, t, *a in [
    ('bit', 'bit'), ('tiny', 'tinyint'), ('small', 'smallint'), ('int', 'int'), ('big', 'bigint'),
    ('real', 'real'), ('float', 'float'), ('dec', 'decimal', 0, 38, 10), ('num', 'numeric', 0, 5, 2),
    ('money', 'money'), ('smoney', 'smallmoney'), ('char', 'char', 5), ('vchar', 'varchar', 20),
    ('vmax', 'varchar', -1), ('nchar', 'nchar', 5), ('nvchar', 'nvarchar', 20),
    ('nvmax', 'nvarchar', -1), ('bin', 'binary', 4), ('vbin', 'varbinary', 16),
    ('vbmax', 'varbinary', -1), ('date', 'date'), ('time0', 'time', 0, 0, 0),
    ('time7', 'time', 0, 0, 7), ('dt', 'datetime'), ('sdt', 'smalldatetime'),
    ('dt20', 'datetime2', 0, 0, 0), ('dt27', 'datetime2', 0, 0, 7),
    ('dto0', 'datetimeoffset', 0, 0, 0), ('dto7', 'datetimeoffset', 0, 0, 7),
    ('guid', 'uniqueidentifier'), ('xml', 'xml'), ('text', 'text'), ('ntext', 'ntext'),
    ('image', 'image'), ('var', 'sql_variant')]]

TZ = datetime.timezone
FIRST_ROW = [1, True, 255, -32768, -2147483648, 9223372036854775807, 3.5, -1.25e300,
             decimal.Decimal('1234567890123456789012345678.0123456789'), decimal.Decimal('-999.99'),
             decimal.Decimal('-922337203685477.5808'), decimal.Decimal('214748.3647'), 'ab', 'café',
             'v' * 9000, 'été', '世界', 'é' * 5000, b'\x01\x02\x03\x04', b'\xde\xad\xbe\xef',
             b'x' * 10000, datetime.date(1, 1, 1), datetime.time(23, 59, 59)]


class ClosingClients:
    """Raw clients of a test, closed when it ends."""

    def raw(self, port, version=0x74000004):
        c = RawClient(port, version)
        self.addCleanup(c.close)
        return c


@unittest.skipUnless(os.path.isdir(CAPTURES), 'real-server captures not found')
class CaptureBytesTest(ClosingClients, unittest.TestCase):
    def select_types_response(self):
        for _t, _s, payload in capture_messages('select-types.jsonl'):
            if payload[:1] == b'\x81':
                return payload
        self.fail('no COLMETADATA in the capture')

    def test_colmetadata_matches_capture(self):
        enc = T.ResultEncoder(CAP_COLUMNS, TDS74)
        ours = enc.colmetadata()
        theirs = bytearray(self.select_types_response()[:len(ours)])
        # The capture's server declares numeric(5,2) 17 bytes long, as if of precision 38;
        # SQL Server sizes a decimal by its precision (5 bytes up to precision 9).
        at = theirs.index(bytes.fromhex('6c110502'))
        theirs[at + 1] = 5
        self.assertEqual(ours.hex(), theirs.hex())

    def test_row_values_match_capture(self):
        """The first row up to varchar(max) (after it the capture's server differs only in its
        dummy text pointers)."""
        payload = self.select_types_response()
        enc = T.ResultEncoder(CAP_COLUMNS, TDS74)
        start = len(enc.colmetadata())
        prefix = CAP_COLUMNS[:14]
        row = T.ResultEncoder(prefix, TDS74).row(FIRST_ROW[:14])
        self.assertEqual(row.hex(), payload[start:start + len(row)].hex())

    def test_row_decodes_with_own_reader(self):
        """Our own reader reads the capture's values of the newer types."""
        payload = self.select_types_response()
        r = Reader(payload, 3)
        infos = []
        for _ in CAP_COLUMNS:
            r.u32(), r.u16()
            ti = read_type_info(r, TDS74)
            if ti.tds_type in (0x23, 0x63, 0x22):
                for _ in range(r.u8()):
                    r.us_varchar()
            r.b_varchar()
            infos.append(ti)
        self.assertEqual(r.u8(), 0xD1)
        values = []
        for ti in infos:
            if ti.tds_type in (0x23, 0x63, 0x22):
                r.take(r.u8() + 8)
                values.append(r.take(r.i32()))
            else:
                values.append(read_value(r, ti, TDS74))
        self.assertEqual(values[21:30], [
            datetime.date(1, 1, 1), datetime.time(23, 59, 59), values[23],
            datetime.datetime(1753, 1, 1, 0, 0, 0, 3333), datetime.datetime(2079, 6, 6, 23, 59),
            datetime.datetime(9999, 12, 31, 23, 59, 59), values[27],
            datetime.datetime(2026, 12, 21, 10, 11, 12, tzinfo=TZ(datetime.timedelta(hours=-8))),
            values[29]])
        # the capture's server keeps microseconds: its time(7) value arrives rounded to them
        self.assertEqual(values[23], datetime.time(12, 34, 56, 123457))
        self.assertEqual(getattr(values[23], 'nanos100', 0), 0)
        self.assertEqual(values[30], uuid.UUID('6F9619FF-8B86-D011-B42D-00C04FC964FF'))
        self.assertEqual(values[8], decimal.Decimal('1234567890123456789012345678.0123456789'))

    def test_login_response_tokens_match_capture(self):
        theirs = dict(tokens_of(capture_messages('select-types.jsonl')[1][2]))
        s = ServerProcess()
        try:
            c = self.raw(s.port)
            c.prelogin()
            ours = dict(tokens_of(c.login(database='master')))
        finally:
            s.stop()
        self.assertEqual(ours[0xAD][:9], theirs[0xAD][:9])          # LOGINACK up to the name
        collation = [t for t in tokens_of(capture_messages('select-types.jsonl')[1][2])
                     if t[0] == 0xE3 and t[1][3] == 7][0][1]
        self.assertIn(collation, [b for t, b in tokens_of(
            self._login_payload()) if t == 0xE3])

    def _login_payload(self):
        s = ServerProcess()
        try:
            c = self.raw(s.port)
            c.prelogin()
            return c.login()
        finally:
            s.stop()

    def test_login_failure_matches_capture(self):
        theirs = tokens_of(capture_messages('login-failure.jsonl')[1][2])
        s = ServerProcess()
        try:
            c = self.raw(s.port)
            c.prelogin()
            ours = tokens_of(c.login(password='nope'))
        finally:
            s.stop()
        self.assertEqual([t for t, _ in ours], [t for t, _ in theirs])
        self.assertEqual(ours[0][1][3:9], theirs[0][1][3:9])   # number, state, class
        self.assertEqual(ours[-1][1], theirs[-1][1])           # DONE with the error bit


class RawProtocolTest(ClosingClients, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = scratch('tdsserver-raw-')
        make_certificates(cls.dir)
        cls.server = ServerProcess({
            'scripts': [
                {'sql': 'scripted', 'tokens': [
                    {'result': {'columns': [{'name': 'd', 'type': 'decimal', 'precision': 10,
                                             'scale': 3}], 'rows': [['12.345']]}},
                    {'done': {'status': 16, 'curcmd': 193, 'count': 1}}]},
                {'sql': 'cut', 'fault': {'close_after_bytes': 20},
                 'tokens': [{'info': {'number': 1, 'text': 'x' * 200}}, {'done': {}}]},
                {'sql': 'stalled', 'fault': {'stall': 60}, 'tokens': [
                    {'result': {'columns': [{'name': 'i', 'type': 'int'}],
                                'rows': [[i] for i in range(2000)]}},
                    {'done': {'status': 16, 'curcmd': 193, 'count': 2000}}]}],
            'generated_results': [{'sql': 'SELECT * FROM big', 'rows': 5000, 'columns': [
                {'name': 'i', 'type': 'int'}, {'name': 's', 'type': 'nvarchar', 'length': 20},
                {'name': 'f', 'type': 'float'}]}],
            'browser_port': 0,
        }, cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def client(self, version=0x74000004, mars=0):
        c = self.raw(self.server.port, version)
        c.prelogin(mars=mars)
        self.assertEqual(c.login()[-13:], T.done(0, 0, 0))
        return c

    def test_login_response_order(self):
        c = self.raw(self.server.port)
        c.prelogin()
        toks = tokens_of(c.login())
        self.assertEqual([t for t, _ in toks], [0xE3, 0xAB, 0xE3, 0xE3, 0xAB, 0xAD, 0xE3, 0xFD])
        self.assertEqual(toks[0][1], T.envchange_text(1, 'testdb', 'master'))
        self.assertEqual(toks[2][1], bytes.fromhex('e3080007050904d0003400'))
        self.assertEqual(toks[5][1][3:8], bytes.fromhex('0174000004'))
        self.assertEqual(toks[6][1], T.envchange_text(4, '4096', '4096'))

    def test_bad_login_records_close_the_connection_only(self):
        good = login7('test', 'Test-Passw0rd')
        bad_offset = bytearray(good)
        struct.pack_into('<H', bad_offset, 40, 5000)           # UserName offset past the end
        bad_length = bytearray(good)
        struct.pack_into('<I', bad_length, 0, 10)              # record shorter than its fixed part
        for name, rec in (('offset', bad_offset), ('length', bad_length), ('short', good[:50])):
            with self.subTest(name):
                c = self.raw(self.server.port)
                c.prelogin()
                c.send(0x10, bytes(rec))
                with self.assertRaises((EOFError, ConnectionError)):
                    c.response()
        self.client()                                           # the server still serves

    def test_password_change(self):
        c = self.raw(self.server.port)
        c.prelogin()
        self.assertEqual(c.login(flags3=0x01, new_password='N3w-Passw0rd')[-13:], T.done(0, 0, 0))
        for password, ok in (('Test-Passw0rd', False), ('N3w-Passw0rd', True)):
            c = self.raw(self.server.port)
            c.prelogin()
            toks = tokens_of(c.login(password=password, flags3=0x01 if ok else 0,
                                     new_password='Test-Passw0rd' if ok else ''))
            self.assertEqual(toks[-1][1] == T.done(0, 0, 0), ok)

    def test_older_versions(self):
        for word, ack, count_size in ((0x71000001, 0x71000001, 4), (0x72090002, 0x72090002, 8),
                                      (0x70000000, 0x07000000, 4)):
            with self.subTest(f'{word:#x}'):
                c = self.raw(self.server.port, word)
                if word != 0x70000000:
                    c.prelogin()
                toks = dict(tokens_of(c.login()))
                self.assertEqual(struct.unpack('>I', toks[0xAD][4:8])[0], ack)
                c.batch('SELECT 40 + 2 AS answer')
                resp = c.response()
                self.assertEqual(len(resp) - resp.rindex(b'\xfd'), 5 + count_size)

    def test_newer_types_as_nvarchar_below_73(self):
        c = self.client(0x72090002)
        c.batch('SELECT * FROM all_types')
        resp = c.response()
        self.assertIn('2026-12-21 10:11:12.1234567 +14:00'.encode('utf-16-le'), resp)
        self.assertIn('12:34:56.1234567'.encode('utf-16-le'), resp)
        self.assertNotIn(b'\xd2', resp[:1])

    def test_scripted_generated_and_fault(self):
        c = self.client()
        c.batch('scripted')
        self.assertIn(bytes.fromhex('6c090a03'), c.response())
        c.batch('SELECT * FROM big')
        resp = c.response()
        self.assertEqual(resp[-13:], T.done(T.DONE_COUNT, T.CMD_SELECT, 5000))
        c.batch('cut')
        with self.assertRaises((EOFError, ConnectionError, Exception)):
            c.response()

    def test_stall_inside_a_response_ends_at_the_attention(self):
        c = self.client()
        c.batch('stalled')
        first = c.reader.read_packet()
        self.assertEqual(first[1] & 1, 0)                       # rows, no end of message
        self.assertIn(bytes.fromhex('810100'), first[2])        # COLMETADATA of one column
        c.sock.settimeout(0.5)
        packets = [first]
        with self.assertRaises(socket.timeout):
            while True:
                packets.append(c.reader.read_packet())
        self.assertTrue(all(not p[1] & 1 and len(p[2]) == 4096 - 8 for p in packets))
        c.sock.settimeout(10)
        started = time.monotonic()
        c.send(6, b'')
        rest = c.response()
        self.assertEqual(rest[-13:], T.done(T.DONE_COUNT, T.CMD_SELECT, 2000))
        self.assertEqual(c.response(), T.done(T.DONE_ATTN, 0, 0))
        self.assertLess(time.monotonic() - started, 5)
        c.batch('SELECT 40 + 2 AS answer')                      # the connection goes on
        self.assertIn(struct.pack('<i', 42), c.response())

    def test_attention_ack_when_idle(self):
        c = self.client()
        c.send(6, b'')
        self.assertEqual(c.response(), T.done(T.DONE_ATTN, 0, 0))

    def test_transaction_manager(self):
        c = self.client()
        c.send(0x0E, all_headers() + struct.pack('<HBB', 5, 2, 0))
        toks = tokens_of(c.response())
        self.assertEqual(toks[0][1][:5], bytes.fromhex('e30b000808'))
        desc = toks[0][1][5:13]
        c.send(0x0E, all_headers() + struct.pack('<HBB', 7, 0, 0))
        toks = tokens_of(c.response())
        self.assertEqual(toks[0][1], bytes.fromhex('e30b00090008') + desc)
        self.assertEqual(toks[-1][1], T.done(0, 0, 0))

    def test_prelogin_encryption_answers(self):
        table = {'off': [0, 1, 2, 1], 'on': [1, 1, 3, 1], 'required': [3, 3, 3, 3],
                 'not_supported': [2, 2, 2, 2]}
        for setting, answers in table.items():
            cfg = {'encryption': setting}
            if setting != 'not_supported':
                cfg.update(certificate=os.path.join(self.dir, 'valid.pem'),
                           key=os.path.join(self.dir, 'valid.key'))
            s = ServerProcess(cfg, self.dir)
            try:
                for asked, answer in enumerate(answers):
                    with self.subTest(setting=setting, asked=asked):
                        c = self.raw(s.port)
                        from prelogin import parse_options
                        opts = parse_options(c.prelogin(encrypt=asked))
                        self.assertEqual(opts[1], bytes([answer]))
                        self.assertEqual(opts[0][:4], bytes([15, 0, 7, 208]))
                        c.close()
            finally:
                s.stop()

    def test_mars_sessions(self):
        c = self.client(mars=1)
        smp = struct.Struct('<BBHIII')

        def syn(sid):
            c.sock.sendall(smp.pack(0x53, 0x01, sid, 16, 0, 4))

        def data(sid, seq, payload):
            c.sock.sendall(smp.pack(0x53, 0x08, sid, 16 + len(payload), seq, 4) + payload)

        def read_smp():
            hdr = smp.unpack(c.reader.read_exact(16))
            return hdr, c.reader.read_exact(hdr[3] - 16)

        syn(0)
        syn(1)
        batch = lambda sql: packetize(1, all_headers() + sql.encode('utf-16-le'), 4096)
        data(1, 1, batch("WAITFOR DELAY '00:00:01'"))
        data(0, 1, batch('SELECT 40 + 2 AS answer'))
        got = {}
        deadline = time.time() + 10
        while len(got) < 2 and time.time() < deadline:
            (smid, flags, sid, length, seq, window), payload = read_smp()
            self.assertEqual(smid, 0x53)
            if flags == 0x08:
                got[sid] = payload
        self.assertEqual(list(got), [0, 1])                       # session 0 was not held up
        self.assertIn(b'\xd1\x04\x2a\x00\x00\x00', got[0])

    def test_browser(self):
        port = None
        for line in self.server.output().splitlines():
            if 'browser on UDP port' in line:
                port = int(line.split()[-1])
        self.assertIsNotNone(port, self.server.output())
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.settimeout(5)
        for req in (b'\x03', b'\x04MSSQLSERVER\x00'):
            u.sendto(req, ('127.0.0.1', port))
            reply, _ = u.recvfrom(4096)
            self.assertEqual(reply[0], 5)
            text = reply[3:].decode()
            self.assertEqual(struct.unpack('<H', reply[1:3])[0], len(text))
            self.assertIn(f';tcp;{self.server.port};;', text)


if __name__ == '__main__':
    unittest.main()
