"""The test server's Service Broker and query notifications (broker.py) in the SQL engine:
objects and catalog views, dialogs and messages with SQL Server's documented columns and
built-in message types, validation, ends with and without error, WAITFOR (RECEIVE) held until
a message, its time-out or an ATTENTION, and the QueryNotification message a change posts."""
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
import uuid
import xml.dom.minidom

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import broker                               # noqa: E402
import rpc                                  # noqa: E402
import sqlengine as E                       # noqa: E402

OBJECTS = ("CREATE MESSAGE TYPE [m/xml] VALIDATION = WELL_FORMED_XML; "
           "CREATE MESSAGE TYPE [m/empty] VALIDATION = EMPTY; "
           "CREATE CONTRACT [c] ([m/xml] SENT BY ANY, [m/empty] SENT BY ANY); "
           "CREATE QUEUE IQ; CREATE QUEUE TQ; "
           "CREATE SERVICE I ON QUEUE IQ ([c]); CREATE SERVICE T ON QUEUE TQ ([c])")


class BrokerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.engine = E.Engine(['master', 'testdb'], 'testdb', self.dir)
        self.a = self.engine.open_session('testdb', 'test')
        self.b = self.engine.open_session('testdb', 'test')
        self.run_ok(self.a, OBJECTS)

    def tearDown(self):
        self.a.close()
        self.b.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_ok(self, s, sql, wait=None):
        events = s.execute(sql, wait=wait)
        errors = [e for e in events if isinstance(e, E.Message) and e.cls > 10]
        self.assertEqual(errors, [], sql)
        return [e for e in events if isinstance(e, E.ResultSet)]

    def error(self, s, sql):
        return [e for e in s.execute(sql) if isinstance(e, E.Message) and e.cls > 10][0]

    def dialog(self):
        rs = self.run_ok(self.a, "DECLARE @h uniqueidentifier; BEGIN DIALOG CONVERSATION @h FROM SERVICE I "
                                 "TO SERVICE 'T' ON CONTRACT [c] WITH ENCRYPTION = OFF; SELECT @h")
        return str(rs[0].rows[0][0]).upper()

    def receive(self, s, queue, extra=''):
        rs = self.run_ok(s, f'RECEIVE * FROM {queue}{extra}')
        names = [c.name for c in rs[0].columns]
        return [dict(zip(names, r)) for r in rs[0].rows]

    def test_catalog_views(self):
        rs = self.run_ok(self.a, "SELECT q.name FROM sys.service_queues q, sys.services s WHERE "
                                 "(s.service_queue_id = q.object_id) AND (s.name = 'T')")
        self.assertEqual(rs[0].rows, [('TQ',)])
        rs = self.run_ok(self.a, 'SELECT name, validation, validation_desc FROM sys.service_message_types')
        types = {r[0]: (r[1], r[2]) for r in rs[0].rows}
        self.assertEqual(types[broker.END_DIALOG], ('E ', 'EMPTY'))
        self.assertEqual(types[broker.ERROR], ('X ', 'XML'))
        self.assertEqual(types['DEFAULT'], ('N ', 'NONE'))
        self.assertEqual(types['m/xml'], ('X ', 'XML'))
        rs = self.run_ok(self.a, 'SELECT name FROM sys.service_contracts')
        self.assertIn((broker.QN_CONTRACT,), rs[0].rows)
        rs = self.run_ok(self.a, 'SELECT spid FROM master.dbo.sysprocesses')
        self.assertEqual(sorted(r[0] for r in rs[0].rows), sorted([self.a.spid, self.b.spid]))
        self.assertEqual(self.error(self.a, 'DROP SERVICE nope').number, 15151)
        self.assertEqual(self.error(self.a, 'DROP QUEUE TQ').number, 3729)

    def test_messages_validation_and_ends(self):
        h = self.dialog()
        self.run_ok(self.a, f"SEND ON CONVERSATION CONVERT(uniqueidentifier, '{h}') MESSAGE TYPE [m/xml] "
                            "(CAST(N'<a>1</a>' AS varbinary(max)))")
        self.run_ok(self.a, f"SEND ON CONVERSATION '{h}' MESSAGE TYPE [m/empty]")
        self.assertEqual(self.error(self.a, f"SEND ON CONVERSATION '{h}' MESSAGE TYPE [nope]").number, 8428)
        self.assertEqual(self.error(self.a, f"SEND ON CONVERSATION '{uuid.uuid4()}'").number, 8426)
        got = self.receive(self.b, 'TQ')
        self.assertEqual([m['message_type_name'] for m in got], ['m/xml', 'm/empty'])
        self.assertEqual([m['validation'] for m in got], ['X ', 'E '])
        self.assertEqual([m['message_sequence_number'] for m in got], [0, 1])
        self.assertEqual(got[0]['message_body'].decode('utf-16-le'), '<a>1</a>')
        self.assertIsNone(got[1]['message_body'])
        self.assertEqual(got[0]['service_contract_name'], 'c')
        target = str(got[0]['conversation_handle']).upper()
        self.assertNotEqual(target, h)
        # A body the type refuses is not queued: the sender gets an Error message.
        self.run_ok(self.a, f"SEND ON CONVERSATION '{h}' MESSAGE TYPE [m/empty] (0x01)")
        self.assertEqual(self.receive(self.b, 'TQ'), [])
        err = self.receive(self.a, 'IQ')
        self.assertEqual(err[0]['message_type_name'], broker.ERROR)
        doc = xml.dom.minidom.parseString(err[0]['message_body'].decode('utf-16-le'))
        self.assertEqual(doc.documentElement.namespaceURI, broker.SB + 'Error')
        self.assertEqual(doc.getElementsByTagName('Code')[0].firstChild.data, '-9615')
        self.run_ok(self.a, f"END CONVERSATION '{h}' WITH CLEANUP")
        # The target ends with an error: the initiator receives it in the documented form.
        h = self.dialog()
        self.run_ok(self.a, f"SEND ON CONVERSATION '{h}' MESSAGE TYPE [m/empty]")
        target = str(self.receive(self.b, 'TQ')[0]['conversation_handle']).upper()
        self.run_ok(self.b, f"END CONVERSATION '{target}' WITH ERROR = 50 DESCRIPTION = N'no <stock>'")
        err = self.receive(self.a, 'IQ')
        doc = xml.dom.minidom.parseString(err[0]['message_body'].decode('utf-16-le'))
        self.assertEqual(doc.getElementsByTagName('Code')[0].firstChild.data, '50')
        self.assertEqual(doc.getElementsByTagName('Description')[0].firstChild.data, 'no <stock>')
        self.run_ok(self.a, f"END CONVERSATION '{h}'")
        rs = self.run_ok(self.a, 'SELECT conversation_handle FROM sys.conversation_endpoints')
        left = {str(r[0]).upper() for r in rs[0].rows}
        self.assertNotIn(h, left)
        self.assertNotIn(target, left)

    def test_end_dialog_and_cleanup(self):
        h = self.dialog()
        self.run_ok(self.a, f"SEND ON CONVERSATION '{h}' MESSAGE TYPE [m/empty]")
        self.run_ok(self.a, f"END CONVERSATION '{h}'")
        got = self.receive(self.b, 'TQ')
        self.assertEqual([m['message_type_name'] for m in got], ['m/empty', broker.END_DIALOG])
        self.assertEqual(got[1]['validation'], 'E ')
        h2 = self.dialog()
        self.run_ok(self.a, f"SEND ON CONVERSATION '{h2}' MESSAGE TYPE [m/empty]")
        self.run_ok(self.a, f"END CONVERSATION '{h2}' WITH CLEANUP")
        self.assertEqual(len(self.receive(self.b, 'TQ')), 1)  # no EndDialog after a clean-up

    def test_waitfor_receive_waits_for_a_message_time_out_or_attention(self):
        start = time.monotonic()
        rs = self.run_ok(self.b, 'WAITFOR (RECEIVE * FROM TQ), TIMEOUT 200')
        self.assertEqual(rs[0].rows, [])
        self.assertGreaterEqual(time.monotonic() - start, 0.2)
        h = self.dialog()
        threading.Timer(0.2, lambda: self.run_ok(self.a, f"SEND ON CONVERSATION '{h}' MESSAGE TYPE [m/empty]")).start()
        rs = self.run_ok(self.b, 'WAITFOR (RECEIVE TOP(1) message_type_name FROM TQ), TIMEOUT 5000')
        self.assertEqual(rs[0].rows, [('m/empty',)])
        attention = threading.Event()
        threading.Timer(0.2, attention.set).start()
        start = time.monotonic()
        events = self.b.execute('WAITFOR (RECEIVE * FROM TQ); SELECT 1', wait=lambda s: not attention.wait(s))
        self.assertLess(time.monotonic() - start, 2)
        self.assertEqual([e for e in events if isinstance(e, E.ResultSet)], [])  # the batch ended there

    def test_query_notification(self):
        self.run_ok(self.a, 'CREATE TABLE t (id int)')
        rpc._notification.header = ('key-1', 'service=T', 0)
        self.run_ok(self.a, 'SELECT id FROM t')
        self.run_ok(self.b, 'INSERT INTO t VALUES (1)')
        self.run_ok(self.b, 'INSERT INTO t VALUES (2)')   # the subscription fired once
        got = self.receive(self.a, 'TQ')
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0]['message_type_name'], broker.QN_TYPE)
        self.assertEqual(got[0]['service_contract_name'], broker.QN_CONTRACT)
        root = xml.dom.minidom.parseString(got[0]['message_body'].decode('utf-16-le')).documentElement
        self.assertEqual(root.tagName, 'qn:QueryNotification')
        self.assertEqual(root.namespaceURI, broker.QN_TYPE)
        self.assertEqual((root.getAttribute('type'), root.getAttribute('source'), root.getAttribute('info')),
                         ('change', 'data', 'insert'))
        self.assertEqual(root.getElementsByTagName('qn:Message')[0].firstChild.data, 'key-1')


if __name__ == '__main__':
    unittest.main()
