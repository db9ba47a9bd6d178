"""Recording of what clients send: the bytes as received, packet headers included, and after TLS
the plain TDS packets; the packet size the server grants."""
import os
import shutil
import unittest

from support import ServerProcess, batch_text, make_certificates, recorded_messages, scratch, tsql
from packets import PT_LOGIN7, PT_PRELOGIN, PT_SQLBATCH, packetize
from rawclient import RawClient, all_headers
import tokens as T


class SendingClient(RawClient):
    """A raw client that keeps every byte it sends."""
    sent = b''

    def send(self, ptype, payload, packet_size=4096):
        data = packetize(ptype, payload, packet_size)
        self.sent += data
        self.sock.sendall(data)


class RecordTest(unittest.TestCase):
    def test_raw_client_bytes_recorded_as_sent(self):
        d = scratch('tdsserver-record-')
        rec = os.path.join(d, 'rec')
        server = ServerProcess({'packet_size': 512}, d, args=['--record', rec])
        sql = "SELECT N'" + 'é世' * 700 + "'"
        try:
            with SendingClient(server.port) as c:
                c.prelogin()
                # the configured packet size is granted, not the one asked for
                granted = T.envchange_text(T.ENV_PACKETSIZE, '512', '4096')
                self.assertIn(granted, c.login(packet_size=4096))
                c.send(PT_SQLBATCH, all_headers() + sql.encode('utf-16-le'), 512)
                c.response()
        finally:
            server.stop()
        (name,) = os.listdir(rec)
        with open(os.path.join(rec, name), 'rb') as f:
            self.assertEqual(f.read(), c.sent)
        messages = recorded_messages(os.path.join(rec, name))
        self.assertEqual([m[0] for m in messages], [PT_PRELOGIN, PT_LOGIN7, PT_SQLBATCH])
        self.assertEqual(batch_text(messages[2][2]), sql)
        self.assertGreater(len(messages[2][3]), 5)

    @unittest.skipUnless(shutil.which('tsql') and shutil.which('openssl'), 'tsql or openssl missing')
    def test_tls_removed(self):
        d = scratch('tdsserver-record-tls-')
        make_certificates(d)
        rec = os.path.join(d, 'rec')
        server = ServerProcess({'encryption': 'off', 'record': rec,
                                'certificate': os.path.join(d, 'valid.pem'),
                                'key': os.path.join(d, 'valid.key')}, d)
        try:
            out, err = tsql(server.port, 'SELECT 40 + 2 AS answer\ngo\n', d, encryption='require')
            self.assertIn('42', out.split(), out + err)
        finally:
            server.stop()
        (name,) = os.listdir(rec)
        messages = recorded_messages(os.path.join(rec, name))
        types = [m[0] for m in messages]
        self.assertEqual(types[0], PT_PRELOGIN)
        self.assertEqual(types[-2:], [PT_LOGIN7, PT_SQLBATCH])
        self.assertTrue(all(t == PT_PRELOGIN for t in types[1:-2]))    # the TLS handshake
        self.assertEqual(messages[1][2][0], 0x16)                       # a TLS handshake record
        self.assertEqual(batch_text(messages[-1][2]), 'SELECT 40 + 2 AS answer\n')   # tsql ends each line


if __name__ == '__main__':
    unittest.main()
