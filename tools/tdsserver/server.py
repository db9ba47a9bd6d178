"""The TDS server: connections, login, and the requests (SQL batch, RPC, transaction manager,
attention) answered from the SQL engine, scripted responses or the cached large result."""
import importlib
import os
import queue
import shutil
import socket
import sys
import tempfile
import threading
import traceback
from types import SimpleNamespace

import tokens as T
from config import column_from_json
from cursors import CursorProcedures
from describe import describe_undeclared, table_type_columns
from login7 import parse_login7
from packets import (PT_ATTENTION, PT_BULK, PT_LOGIN7, PT_PRELOGIN, PT_RESPONSE, PT_RPC,
                     PT_SQLBATCH, PT_TRANSACTION, ST_RESETCONNECTION, ConnectionClosed,
                     PacketReader, ProtocolError, ResponseWriter, Transport, packetize)
from prelogin import ENCRYPT_NOT_SUP, ENCRYPT_REQ, answer_prelogin, handshake, tls_context
from rpc import bind, parse_declaration, parse_rpc, read_all_headers
from scripts import GeneratedResult, Script, build_tokens
import broker  # noqa: F401  (installs Service Broker and query notifications into the engine)
from smp import SmpMux
from tdstypes import TDS70, TDS71, TDS72, TDS73, TDS74, Column, Reader, WireError

PROG_NAME = 'Microsoft SQL Server'
DEBUG = bool(os.environ.get('TDSSERVER_DEBUG'))

# TDS version words a client may send -> (the version this server works with, the word
# LOGINACK answers)
CLIENT_VERSIONS = [(0x70000000, TDS70, 0x07000000), (0x71000000, TDS71, 0x07010000),
                   (0x71000001, TDS71, TDS71), (0x72090002, TDS72, TDS72),
                   (0x730A0003, TDS73, 0x730A0003), (0x730B0003, TDS73, TDS73),
                   (0x74000004, TDS74, TDS74)]

STATEMENT_CMDS = {'select': T.CMD_SELECT, 'insert': T.CMD_INSERT, 'update': T.CMD_UPDATE,
                  'delete': T.CMD_DELETE, 'merge': T.CMD_INSERT, 'execute': T.CMD_EXECUTE}


def negotiate(client_word, server_word):
    """(working version, LOGINACK word) for a client's requested version."""
    best = None
    for word, work, ack in CLIENT_VERSIONS:
        if word <= client_word and work <= server_word:
            best = (work, ack)
    if best is None:
        raise ProtocolError(f'TDS version {client_word:#x} is not supported')
    return best


class Cancelled(Exception):
    """An ATTENTION arrived while the request ran."""


class Server:
    def __init__(self, config, host='127.0.0.1', port=0, log=None):
        self.config = config
        self.log = log or (lambda msg: print(msg, file=sys.stderr, flush=True))
        engine_mod = importlib.import_module(config.engine)
        self.engine_mod = engine_mod
        # a temporary work directory is the server's own: close() removes it
        self.own_workdir = None if config.workdir else tempfile.mkdtemp(prefix='tdsserver-db-')
        workdir = config.workdir or self.own_workdir
        self.engine = engine_mod.Engine(list(config.databases), config.default_database, workdir)
        self.procedures = {}
        for p in config.procedures:
            params = [(d['name'], column_from_json(d), d.get('output', False), d.get('default'))
                      for d in p.get('params', [])]
            self.procedures[p['name'].lower()] = params
            self.engine.add_procedure(p['name'], params, p['body'])
        self.scripts = [Script(s) for s in config.scripts]
        self.generated = [GeneratedResult(g) for g in config.generated_results]
        self.tls_ctx = tls_context(config) if config.has_certificate() else None
        self.users_lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.next_spid = 51
        self.spid_lock = threading.Lock()
        if config.record:
            os.makedirs(config.record, exist_ok=True)

    def new_spid(self):
        with self.spid_lock:
            self.next_spid += 1
            return self.next_spid - 1

    def serve_forever(self):
        while True:
            try:
                sock, _ = self.sock.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=Connection(self, sock).run, daemon=True).start()

    def close(self):
        self.sock.close()
        if self.own_workdir:
            shutil.rmtree(self.own_workdir, ignore_errors=True)


class Connection:
    def __init__(self, server, sock):
        self.server = server
        self.config = server.config
        self.spid = server.new_spid()
        record = None
        if self.config.record:
            # unbuffered: the file holds every byte received as soon as it has been read
            record = open(os.path.join(self.config.record, f'client-{self.spid}.tds'), 'wb', 0)
        self.transport = Transport(sock, record)
        self.reader = PacketReader(self.transport.recv)
        self.version = TDS74
        self.packet_size = 4096
        self.session = None
        self.engine_lock = threading.Lock()
        self.prepared = {}
        self.next_handle = 1
        self.mars = False

    def run(self):
        try:
            if self.login():
                self.serve()
        except (ConnectionClosed, OSError):
            pass
        except (ProtocolError, WireError) as e:
            self.server.log(f'connection {self.spid}: {e}')
        except Exception:
            self.server.log(f'connection {self.spid}: ' + traceback.format_exc())
        finally:
            self.transport.close()
            if self.session is not None:
                try:
                    self.session.close()
                except Exception:
                    pass

    # ---------------------------------------------------------------------------------------
    # login

    def login(self):
        cfg = self.config
        ptype, _status, payload = self.reader.read_message()
        tls = 'none'
        if ptype == PT_PRELOGIN:
            result, reply, mismatch = answer_prelogin(payload, cfg)
            self.transport.send(packetize(PT_RESPONSE, reply, 4096))
            if mismatch or (result.answer == ENCRYPT_REQ and result.client_encrypt == ENCRYPT_NOT_SUP):
                return False
            tls = result.tls
            self.mars = result.mars
            if tls != 'none':
                self.transport.start_tls(*handshake(self.reader, self.transport,
                                                    self.server.tls_ctx))
            ptype, _status, payload = self.reader.read_message()
        if ptype != PT_LOGIN7:
            raise ProtocolError(f'expected LOGIN7, got packet type {ptype}')
        if tls == 'login':
            self.transport.stop_tls()
        login = parse_login7(payload)
        self.version, ack_word = negotiate(login.tds_version, cfg.tds_word)
        if self.version < TDS72:
            self.mars = False
        out = []
        with self.server.users_lock:
            known = cfg.users.get(login.user)
            ok = known is not None and known == login.password
            if ok and login.change_password and login.new_password:
                cfg.users[login.user] = login.new_password
        if not ok:
            self.login_failed(login.user, [])
            return False
        database = login.database or cfg.default_database
        try:
            self.session = self.server.engine.open_session(database, login.user)
        except self.server.engine_mod.EngineError as e:
            self.login_failed(login.user, [self.message_token(e.message)])
            return False
        database = self.session.database
        out.append(T.envchange_text(T.ENV_DATABASE, database, 'master'))
        out.append(T.info(5701, 2, 0, f"Changed database context to '{database}'.",
                          cfg.server_name, version=self.version))
        if self.version >= TDS71:
            out.append(T.envchange_collation(self.collation))
        else:
            out.append(T.envchange_text(T.ENV_CHARSET, 'iso_1', 'iso_1'))
        language = login.language or cfg.default_language
        out.append(T.envchange_text(T.ENV_LANGUAGE, language, ''))
        out.append(T.info(5703, 1, 0, f'Changed language setting to {language}.',
                          cfg.server_name, version=self.version))
        out.append(T.loginack(ack_word, PROG_NAME, cfg.server_version_bytes()))
        size = cfg.packet_size or login.packet_size or 4096
        size = min(max(size, 512), 32767)
        out.append(T.envchange_text(T.ENV_PACKETSIZE, str(size), str(self.packet_size)))
        out.append(T.done(0, 0, 0, self.version))
        self.transport.send(packetize(PT_RESPONSE, b''.join(out), 4096, self.spid))
        self.packet_size = size
        return True

    collation = property(lambda self: bytes.fromhex('0904d00034'))

    def login_failed(self, user, before):
        toks = before + [T.error(18456, 1, 14, f"Login failed for user '{user}'.",
                                 self.config.server_name, version=self.version),
                         T.done(T.DONE_ERROR, 0, 0, self.version)]
        self.transport.send(packetize(PT_RESPONSE, b''.join(toks), 4096, self.spid))

    def message_token(self, m, procedure=None):
        fn = T.error if m.cls >= 11 else T.info
        return fn(m.number, m.state, m.cls, m.text, self.config.server_name,
                  procedure if procedure is not None else (m.procedure or ''), m.line or 1,
                  self.version)

    # ---------------------------------------------------------------------------------------
    # after login

    def serve(self):
        if self.mars:
            first = self.reader.read_exact(1)
            self.reader.buf[:0] = first
            if first == b'\x53':
                mux = SmpMux(self.transport, self.reader, self.start_smp_session)
                mux.run()
                return
        Channel(self, self.reader, self.transport.send).run()

    def start_smp_session(self, smp_session):
        ch = Channel(self, PacketReader(smp_session.recv), smp_session.send)
        threading.Thread(target=ch.run_quietly, daemon=True).start()


class Channel:
    """One request stream: the connection itself, or one MARS session."""

    def __init__(self, conn, reader, send):
        self.conn = conn
        self.reader = reader
        self.send = send
        self.requests = queue.Queue()
        self.attention = threading.Event()
        self.attention_acked = False

    def run_quietly(self):
        try:
            self.run()
        except (ConnectionClosed, ProtocolError, WireError, OSError):
            pass

    def run(self):
        worker = threading.Thread(target=self.work, daemon=True)
        worker.start()
        try:
            while True:
                first = self.reader.read_packet()
                if DEBUG:
                    self.conn.server.log(f'{self.conn.spid}: packet {first[0]} status {first[1]} '
                                         f'{len(first[2])} bytes')
                if first[0] == PT_ATTENTION:
                    self.attention.set()
                    self.requests.put('attention')
                    continue
                self.requests.put(self.reader.read_message(first))
        finally:
            self.requests.put(None)
            worker.join(5)

    def work(self):
        while True:
            item = self.requests.get()
            if item is None:
                return
            try:
                if item == 'attention':
                    if self.attention_acked:
                        self.attention_acked = False
                    else:
                        self.attention.clear()
                        self.send(packetize(PT_RESPONSE, T.done(T.DONE_ATTN, 0, 0,
                                                                self.conn.version),
                                            self.conn.packet_size, self.conn.spid))
                    continue
                Request(self, *item).run()
            except (ConnectionClosed, OSError):
                self.conn.transport.close()
                return
            except Exception:
                self.conn.server.log(traceback.format_exc())
                self.conn.transport.close()
                return


class Response:
    """Token stream of one response; keeps the last DONE back to set MORE when more follows."""

    def __init__(self, writer, version):
        self.writer = writer
        self.version = version
        self.pending = None
        self.error = False
        self.any_done = False

    def token(self, data):
        self._flush(more=True)
        self.writer.write(data)

    def done(self, status=0, curcmd=0, count=0, kind=0xFD):
        self._flush(more=True)
        if self.error:
            status |= T.DONE_ERROR
            self.error = False
        self.pending = (kind, status, curcmd, count)
        self.any_done = True

    def _flush(self, more):
        if self.pending:
            kind, status, curcmd, count = self.pending
            self.pending = None
            self.writer.write(T.done(status | (T.DONE_MORE if more else 0), curcmd, count,
                                     self.version, kind))

    def finish(self, attention=False):
        """Ends the response. After an ATTENTION the cancelled response ends with what it had,
        and the acknowledgement (DONE with the attention bit) follows as a message of its own,
        as clients wait for it in the message after the cancelled one."""
        if not self.any_done or self.error:
            self.done()
        self._flush(more=False)
        self.writer.finish()
        if attention:
            self.writer.write(T.done(T.DONE_ATTN, 0, 0, self.version))
            self.writer.finish()


class Request:
    def __init__(self, channel, ptype, status, payload):
        self.ch = channel
        self.conn = channel.conn
        self.cfg = self.conn.config
        self.version = self.conn.version
        self.ptype = ptype
        self.status = status
        self.payload = payload
        self.writer = ResponseWriter(channel.send, self.conn.packet_size, self.conn.spid)
        self.resp = Response(self.writer, self.version)

    def run(self):
        if self.status & ST_RESETCONNECTION and self.version >= TDS72:
            self.resp.token(T.envchange_bytes(T.ENV_RESET_ACK, b'', b''))
        try:
            if self.ptype == PT_SQLBATCH:
                self.sql_batch()
            elif self.ptype == PT_RPC:
                self.rpc()
            elif self.ptype == PT_TRANSACTION:
                self.transaction()
            elif self.ptype == PT_BULK:
                self.error(4819, 1, 16, 'Bulk load is not supported by this server.')
            else:
                raise ProtocolError(f'unexpected packet type {self.ptype}')
        except Cancelled:
            self.ch.attention.clear()
            self.ch.attention_acked = True
            self.resp.finish(attention=True)
            return
        except WireError as e:
            self.error(8009, 1, 16, 'The incoming tabular data stream (TDS) protocol stream is '
                                    f'incorrect: {e}')
        self.resp.finish()

    # -- helpers
    def error(self, number, state, cls, text, procedure=''):
        self.resp.token((T.error if cls >= 11 else T.info)(
            number, state, cls, text, self.cfg.server_name, procedure, 1, self.version))
        if cls >= 11:
            self.resp.error = True

    def check_attention(self):
        if self.ch.attention.is_set():
            raise Cancelled()

    def wait(self, seconds):
        if self.ch.attention.wait(seconds):
            raise Cancelled()

    def engine_wait(self, seconds):
        """The engine's WAITFOR: False when an ATTENTION ends it (the batch stops there)."""
        return not self.ch.attention.wait(seconds)

    def browse_mode(self, sql):
        options = getattr(self.conn.session, 'options', {})
        return 'for browse' in ' '.join(sql.lower().split()) or \
            options.get('no_browsetable') == 'on'

    def headers(self, r):
        return read_all_headers(r, self.version)

    # -- SQL batch
    def sql_batch(self):
        r = Reader(self.payload)
        self.headers(r)
        text = r.take(r.remaining())
        if len(text) % 2:
            raise WireError('SQL text of odd length')
        sql = text.decode('utf-16-le', errors='replace')
        if self.scripted(sql):
            return
        for g in self.conn.server.generated:
            if sql.strip() == g.sql:
                self.resp.token(g.body(self.version))
                self.resp.done(T.DONE_COUNT, T.CMD_SELECT, g.count)
                return
        events = self.execute(lambda s: s.execute(sql, wait=self.engine_wait))
        self.emit(events, browse=self.browse_mode(sql))

    def scripted(self, sql):
        for s in self.conn.server.scripts:
            if not s.matches(sql):
                continue
            f = s.fault
            with self.conn.server.users_lock:
                s.seen += 1
                here = f.get('at', s.seen) == s.seen    # "at": only the n-th matching request
            if f.get('close') and here:
                raise ConnectionClosed('scripted close')
            if f.get('delay') and here:
                self.wait(float(f['delay']))
            if 'close_after_bytes' in f and here:
                t = self.conn.transport
                t.close_after = t.sent_bytes + int(f['close_after_bytes'])
            if 'corrupt_after_bytes' in f and here:
                t = self.conn.transport
                t.corrupt_at = t.sent_bytes + int(f['corrupt_after_bytes'])
            if f.get('malformed') and here:
                self.writer.malformed = True
            if s.tokens is None:
                return False
            self.resp.token(build_tokens(s.tokens, self.version, self.cfg.server_name))
            self.resp.any_done = True
            if f.get('stall'):
                # What fills whole packets goes out, then nothing until an ATTENTION (which
                # ends the response with what it had and DONE+ATTN) or the stall's end.
                self.writer.send_whole_packets()
                self.wait(float(f['stall']))
            return True
        return False

    def execute(self, fn):
        with self.conn.engine_lock:
            try:
                events = fn(self.conn.session)
            except self.conn.server.engine_mod.EngineError as e:
                events = [e.message]
        self.check_attention()          # a cancelled WAITFOR ended the batch
        return events

    def emit(self, events, in_proc=False, browse=False):
        """Tokens for the engine's events. Statements inside a procedure end with DONEINPROC;
        a procedure EXECuted in a SQL batch ends with RETURNSTATUS and DONEPROC. Returns the
        RETURN status of an RPC's procedure (or None)."""
        kind = 0xFF if in_proc else 0xFD
        nocount = getattr(self.conn.session, 'nocount', False)
        count_bit = 0 if nocount else T.DONE_COUNT
        status_value = None
        for ev in events:
            self.check_attention()
            name = type(ev).__name__
            if name == 'ResultSet':
                self.result(ev, browse, count_bit, kind)
            elif name == 'RowCount':
                cmd = STATEMENT_CMDS.get(getattr(ev, 'statement', 'insert'), T.CMD_INSERT)
                self.resp.done(count_bit, cmd, ev.count, kind)
            elif name == 'Message':
                self.resp.token(self.conn.message_token(ev))
                if ev.cls >= 11:
                    self.resp.error = True
            elif name == 'ProcedureStart':
                kind = 0xFF
            elif name == 'ReturnStatus' and not in_proc:
                self.resp.token(T.returnstatus(ev.value))
                self.resp.done(0, T.CMD_EXECUTE if self.version >= TDS72 else 0, 0, 0xFE)
                kind = 0xFD
            elif name == 'ReturnStatus':
                status_value = ev.value
            elif name == 'Delay':
                self.wait(ev.seconds)
            elif name == 'EnvChange':
                self.envchange(ev)
            else:
                raise TypeError(f'unknown engine event {name}')
        return status_value

    def result(self, ev, browse, count_bit, kind):
        enc = T.ResultEncoder(ev.columns, self.version, self.conn.collation)
        self.resp.token(enc.colmetadata())
        if browse:
            tables = []
            for c in ev.columns:
                if c.table and c.table not in tables:
                    tables.append(c.table)
            self.resp.token(T.tabname(tables, self.version))
            self.resp.token(T.colinfo(ev.columns, tables))
        order = [n for n in getattr(ev, 'order_by', None) or [] if isinstance(n, int)]
        if order:
            self.resp.token(T.order(order))
        for i, row in enumerate(ev.rows):
            if i % 64 == 63:
                self.check_attention()
            self.resp.token(enc.row(row))
        self.resp.done(count_bit, T.CMD_SELECT, len(ev.rows), kind)

    def result_rows(self, columns, rows):
        """One result set of an RPC's procedure (ending with DONEINPROC)."""
        self.result(SimpleNamespace(columns=columns, rows=rows, order_by=[]), False, T.DONE_COUNT,
                    0xFF)

    def envchange(self, ev):
        if ev.kind == 'database':
            self.resp.token(T.envchange_text(T.ENV_DATABASE, ev.new, ev.old))
            self.resp.token(T.info(5701, 1, 0, f"Changed database context to '{ev.new}'.",
                                   self.cfg.server_name, version=self.version))
        elif ev.kind == 'language':
            self.resp.token(T.envchange_text(T.ENV_LANGUAGE, ev.new, ev.old))
            self.resp.token(T.info(5703, 1, 0, f'Changed language setting to {ev.new}.',
                                   self.cfg.server_name, version=self.version))
        elif ev.kind in ('begin_tran', 'commit_tran', 'rollback_tran'):
            if self.version >= TDS72:
                code = {'begin_tran': T.ENV_BEGIN_TRAN, 'commit_tran': T.ENV_COMMIT_TRAN,
                        'rollback_tran': T.ENV_ROLLBACK_TRAN}[ev.kind]
                self.resp.token(T.envchange_bytes(code, bytes.fromhex(ev.new or ''),
                                                 bytes.fromhex(ev.old or '')))
        else:
            raise TypeError(f'unknown environment change {ev.kind}')

    # -- RPC
    def rpc(self):
        _descriptor, calls = parse_rpc(self.payload, self.version)
        for call in calls:
            self.check_attention()
            self.rpc_call(call)

    def rpc_call(self, call):
        name = call.name.lower().strip()
        for prefix in ('master.dbo.', 'master..', 'sys.', 'dbo.'):
            if name.startswith(prefix):
                name = name[len(prefix):]
        name = name.replace('[', '').replace(']', '')
        handler = {'sp_executesql': self.sp_executesql, 'sp_prepare': self.sp_prepare,
                   'sp_execute': self.sp_execute, 'sp_prepexec': self.sp_prepexec,
                   'sp_unprepare': self.sp_unprepare,
                   'sp_describe_undeclared_parameters': lambda p: describe_undeclared(self, p),
                   }.get(name)
        if name.split('.')[-1] == 'sp_table_type_columns_100':
            handler = lambda p: table_type_columns(self, p)  # noqa: E731
        outputs = []
        status = 0
        cursor_proc = getattr(CursorProcedures, name, None) if name.startswith('sp_cursor') else None
        if handler:
            status, outputs = handler(call.params)
        elif cursor_proc:
            status, outputs = cursor_proc(CursorProcedures(self), call.params, call.flags)
        elif name.startswith('sp_cursor') or name.startswith('#') or name == 'sp_prepexecrpc':
            self.error(2812, 62, 16, f"Could not find stored procedure '{call.name}'.")
        else:
            status, outputs = self.procedure(call.name, call.params)
        self.resp.token(T.returnstatus(status or 0))
        for ordinal, pname, col, value in outputs:
            self.resp.token(T.returnvalue(ordinal, pname, col, value, self.version,
                                          self.conn.collation))
        self.resp.done(0, T.CMD_EXECUTE if self.version >= TDS72 else 0, 0, 0xFE)

    def run_with_params(self, sql, declaration, params):
        declared = parse_declaration(declaration)
        bound, outputs, out_info = bind(params, declared)
        events = self.execute(lambda s: s.execute(sql, bound, outputs, wait=self.engine_wait))
        status = self.emit(events, in_proc=True)
        variables = getattr(self.conn.session, 'variables', {})
        names = {p.ordinal: p.name for p in params}
        return status, [(ordinal, names.get(ordinal) or name, col, variables.get(name))
                        for name, ordinal, col in out_info]

    def text_param(self, params, i, what):
        if len(params) <= i or not isinstance(params[i].value, str):
            raise WireError(f"Procedure expects parameter '{what}' of type 'ntext/nchar/nvarchar'.")
        return params[i].value

    def sp_executesql(self, params):
        sql = self.text_param(params, 0, '@statement')
        if self.scripted(sql):  # scripted answers hold for parameterised statements too
            return 0, []
        decl = params[1].value if len(params) > 1 and isinstance(params[1].value, str) else ''
        rest = params[2:] if len(params) > 1 else []
        return self.run_with_params(sql, decl or '', rest)

    def new_handle(self, decl, sql):
        with self.conn.engine_lock:
            h = self.conn.next_handle
            self.conn.next_handle += 1
            self.conn.prepared[h] = (decl, sql)
        return h

    def handle_output(self, p, h):
        return (p.ordinal, p.name, Column(p.name, 'int'), h)

    def sp_prepare(self, params):
        if len(params) < 3:
            raise WireError('sp_prepare needs @handle, @params and @stmt')
        decl = params[1].value or ''
        sql = self.text_param(params, 2, '@stmt')
        self.describe(sql, decl)
        return 0, [self.handle_output(params[0], self.new_handle(decl, sql))]

    def describe(self, sql, decl):
        """What sp_prepare answers besides the handle: the COLMETADATA of each result the
        statement will return (no rows, no DONE)."""
        declared = {name: (col, None) for name, col, _ in parse_declaration(decl)}
        describe = getattr(self.conn.session, 'describe', None)
        if describe is None:
            return
        with self.conn.engine_lock:
            shapes = describe(sql, declared)
        for cols in shapes:
            self.resp.token(T.ResultEncoder(cols, self.version, self.conn.collation).colmetadata())

    def sp_execute(self, params):
        if not params or not isinstance(params[0].value, int):
            raise WireError('sp_execute needs the statement handle')
        stmt = self.conn.prepared.get(params[0].value)
        if stmt is None:
            self.error(8179, 2, 16, f'Could not find prepared statement with handle '
                                    f'{params[0].value}.', 'sp_execute')
            return 0, []
        decl, sql = stmt
        return self.run_with_params(sql, decl, params[1:])

    def sp_prepexec(self, params):
        if len(params) < 3:
            raise WireError('sp_prepexec needs @handle, @params and @stmt')
        decl = params[1].value or ''
        sql = self.text_param(params, 2, '@stmt')
        h = self.new_handle(decl, sql)
        status, outputs = self.run_with_params(sql, decl, params[3:])
        return status, [self.handle_output(params[0], h)] + outputs

    def sp_unprepare(self, params):
        if not params or not isinstance(params[0].value, int):
            raise WireError('sp_unprepare needs the statement handle')
        with self.conn.engine_lock:
            self.conn.prepared.pop(params[0].value, None)
        return 0, []

    def declared_params(self, name):
        """[(name, Column, ...)] of a procedure: configured, or created by CREATE PROCEDURE."""
        key = name.lower().split('.')[-1].strip('[]')
        declared = self.conn.server.procedures.get(key)
        if declared is None:
            engine = self.conn.server.engine
            with self.conn.engine_lock:
                proc = getattr(engine, 'procedures', {}).get(key)
            declared = getattr(proc, 'params', None)
        return declared

    def procedure(self, name, params):
        declared = self.declared_params(name)
        args, outputs, out_info = {}, [], []
        for i, p in enumerate(params):
            pname = p.name
            col = p.column
            if not pname and declared and i < len(declared):
                pname, col = declared[i][0], declared[i][1]
            elif declared:
                for d in declared:
                    if d[0].lower() == ('@' + pname.lstrip('@')).lower():
                        col = d[1]
            if not pname:
                pname = f'#{i}'                 # positional: the engine binds it by place
            else:
                pname = '@' + pname.lstrip('@')
            args[pname] = (col, None if p.default else p.value)
            if p.output:
                outputs.append(pname)
                out_info.append((pname, p.ordinal, col, p.column))
        events = self.execute(lambda s: s.call_procedure(name, args, outputs,
                                                         wait=self.engine_wait))
        status = self.emit(events, in_proc=True)
        variables = getattr(self.conn.session, 'variables', {})
        return status, [self.output_as_sent(ordinal, pname, col, sent, variables.get(pname))
                        for pname, ordinal, col, sent in out_info]

    def output_as_sent(self, ordinal, pname, col, sent, value):
        """A decimal output comes back in the precision and scale the client sent it with, as
        SQL Server returns it: rounded to that scale; too many digits are an overflow."""
        mod = self.conn.server.engine_mod
        convert = getattr(mod, 'convert', None)
        if convert is None or sent.type not in ('decimal', 'numeric') or \
                col.type not in ('decimal', 'numeric'):
            return ordinal, pname, col, value
        if value is not None:
            try:
                value = convert(value, col, sent)
            except mod.EngineError as e:
                m = e.message
                self.error(m.number, m.state, m.cls, m.text)
                value = None
        return ordinal, pname, sent, value

    # -- transaction manager
    def transaction(self):
        r = Reader(self.payload)
        self.headers(r)
        rtype = r.u16()

        def name():
            n = r.u8()
            return r.take(n).decode('utf-16-le', errors='replace') if n else ''

        session = self.conn.session
        changes = []
        with self.conn.engine_lock:
            try:
                if rtype == 5:
                    iso = r.u8()
                    name()
                    changes = [session.begin(iso or None)]
                elif rtype == 7:
                    name()
                    begin_new = bool(r.u8()) if r.remaining() else False
                    changes = session.commit(begin_new)
                elif rtype == 8:
                    sp = name()
                    begin_new = bool(r.u8()) if r.remaining() else False
                    changes = session.rollback(sp or None, begin_new)
                elif rtype == 9:
                    session.save(name())
                elif rtype in (0, 1, 6):
                    self.error(8501, 3, 16, 'MSDTC on server is unavailable.')
                else:
                    raise WireError(f'unknown transaction manager request {rtype}')
            except self.conn.server.engine_mod.EngineError as e:
                self.resp.token(self.conn.message_token(e.message))
                self.resp.error = self.resp.error or e.message.cls >= 11
        for ev in changes or []:
            self.envchange(ev)
        self.resp.done(0, 0, 0)
