"""Service Broker and query notifications of the test server.

Broker objects live per database in memory: message types (VALIDATION = NONE, EMPTY,
WELL_FORMED_XML), contracts, queues and services, with SQL Server's built-in ones (DEFAULT,
the EndDialog, Error and DialogTimer message types, the query-notification contract).
Statements: CREATE/DROP MESSAGE TYPE, CONTRACT, QUEUE, SERVICE; BEGIN DIALOG [CONVERSATION];
SEND ON CONVERSATION; RECEIVE [TOP (n)] ... FROM queue [WHERE conversation_handle = | 
conversation_group_id = ...]; WAITFOR (RECEIVE ...) [, TIMEOUT ms], held until a message comes,
the time-out passes or an ATTENTION arrives; END CONVERSATION [WITH ERROR = n DESCRIPTION = s]
[WITH CLEANUP]; MOVE CONVERSATION ... TO ...; BEGIN CONVERSATION TIMER (...) TIMEOUT = s.
Ending a conversation posts the EndDialog (or Error) message to the far end; a message that
fails the validation of its type is not queued: the sender receives an Error message instead.

Catalog views (materialised when a statement names them): sys.services, sys.service_queues,
sys.service_contracts, sys.service_message_types, sys.conversation_endpoints, sys.databases
and master.dbo.sysprocesses.

Query notifications: a request whose ALL_HEADERS carry the query notification header
subscribes the tables its statements read; a later INSERT, UPDATE, DELETE or TRUNCATE on one of
them (by any connection) ends the subscription and posts a QueryNotification message to the
queue of the service its SSB deployment names ("service=NAME").

Importing the module installs it into the SQL engine (parser statements, session hooks)."""
import threading
import time
import uuid
import xml.dom.minidom
import xml.parsers.expat
from xml.sax.saxutils import escape

import rpc
import sqlengine as E
import sqlengine_parse as P
from sqlengine_types import Column, convert, encode, err

SB = 'http://schemas.microsoft.com/SQL/ServiceBroker/'
END_DIALOG = SB + 'EndDialog'
ERROR = SB + 'Error'
DIALOG_TIMER = SB + 'DialogTimer'
QN_TYPE = 'http://schemas.microsoft.com/SQL/Notifications/QueryNotification'
QN_CONTRACT = 'http://schemas.microsoft.com/SQL/Notifications/PostQueryNotification'
QN_SERVICE = 'http://schemas.microsoft.com/SQL/Notifications/QueryNotificationService'
VALIDATION = {'none': 'N', 'empty': 'E', 'well_formed_xml': 'X'}
VALIDATION_DESC = {'N': 'NONE', 'E': 'EMPTY', 'X': 'XML'}
POLL = 0.02          # seconds between looks at a queue while a WAITFOR (RECEIVE) waits


def _name(n, length=128):
    return Column(name=n, type='nvarchar', length=length)


RECEIVE_COLUMNS = [
    Column(name='status', type='tinyint'), Column(name='priority', type='tinyint'),
    Column(name='queuing_order', type='bigint'),
    Column(name='conversation_group_id', type='uniqueidentifier'),
    Column(name='conversation_handle', type='uniqueidentifier'),
    Column(name='message_sequence_number', type='bigint'), _name('service_name', 512),
    Column(name='service_id'), _name('service_contract_name', 256),
    Column(name='service_contract_id'), _name('message_type_name', 256),
    Column(name='message_type_id'), Column(name='validation', type='nchar', length=2),
    Column(name='message_body', type='varbinary', length=-1)]


class Endpoint:
    def __init__(self, db, service, far_service, contract, initiator, group=None):
        self.db = db
        self.handle = uuid.uuid4()
        self.conversation_id = uuid.uuid4()
        self.group = group or uuid.uuid4()
        self.service = service
        self.far_service = far_service
        self.contract = contract
        self.initiator = initiator
        self.far = None          # the far end's Endpoint once it exists
        self.state = 'CO'
        self.send_seq = 0
        self.lifetime = None


class Database:
    def __init__(self, name, index):
        self.name = name
        self.database_id = index
        self.guid = uuid.uuid5(uuid.NAMESPACE_URL, 'tdsserver-broker/' + name)
        self.next_id = 65536
        self.types = {}          # lower name -> [id, name, validation]
        self.contracts = {}      # lower name -> [id, name, {type: sent_by}]
        self.queues = {}         # lower name -> [id, name, [messages]]
        self.services = {}       # lower name -> [id, name, queue lower name, [contracts]]
        self.endpoints = {}      # handle -> Endpoint
        for n, v in (('DEFAULT', 'N'), (END_DIALOG, 'E'), (ERROR, 'X'), (DIALOG_TIMER, 'E'),
                     (QN_TYPE, 'X')):
            self.types[n.lower()] = [self.new_id(), n, v]
        self.contracts['default'] = [self.new_id(), 'DEFAULT', {'default': 'ANY'}]
        self.contracts[QN_CONTRACT.lower()] = [self.new_id(), QN_CONTRACT,
                                               {QN_TYPE.lower(): 'INITIATOR'}]

    def new_id(self):
        self.next_id += 1
        return self.next_id


class Broker:
    """The broker state of one engine."""

    def __init__(self, engine):
        self.engine = engine
        self.lock = threading.RLock()
        self.dbs = {}
        self.order = 0
        self.sessions = set()
        self.subscriptions = []     # [db, {(db, lower table)}, id, key, service, deadline]
        self.next_notification = 0

    def db(self, name):
        with self.lock:
            d = self.dbs.get(name.lower())
            if d is None:
                d = self.dbs[name.lower()] = Database(name, len(self.dbs) + 5)
            return d

    # -- queues
    def enqueue(self, ep, mtype, body, seq):
        """Puts a message for endpoint ep into its service's queue."""
        d = ep.db
        svc = d.services.get(ep.service.lower())
        if svc is None:
            return
        queue = d.queues.get(svc[2])
        if queue is None:
            return
        t = d.types.get(mtype.lower())
        c = d.contracts.get(ep.contract.lower())
        self.order += 1
        queue[2].append(dict(status=1, priority=5, queuing_order=self.order,
                             conversation_group_id=ep.group, conversation_handle=ep.handle,
                             message_sequence_number=seq, service_name=svc[1],
                             service_id=svc[0], service_contract_name=c[1] if c else ep.contract,
                             service_contract_id=c[0] if c else 0,
                             message_type_name=t[1] if t else mtype,
                             message_type_id=t[0] if t else 0,
                             validation=(t[2] if t else 'N').ljust(2),
                             message_body=body))

    def far_end(self, ep):
        """The far endpoint of ep, made on the first message toward it."""
        if ep.far is None:
            far = Endpoint(ep.db, ep.far_service, ep.service, ep.contract, False)
            far.far = ep
            ep.far = far
            ep.db.endpoints[far.handle] = far
        return ep.far

    def post_error(self, ep, code, text):
        body = (f'<Error xmlns="{SB}Error"><Code>{code}</Code><Description>{escape(text)}'
                f'</Description></Error>').encode('utf-16-le')
        self.enqueue(ep, ERROR, body, ep.far.send_seq if ep.far else 0)

    # -- query notifications
    def subscribe(self, session, header, tables):
        notify_id, deployment, timeout = header
        service = ''
        for part in deployment.split(';'):
            k, _, v = part.partition('=')
            if k.strip().lower() == 'service':
                service = v.strip()
        if not tables or not service:
            return
        with self.lock:
            self.subscriptions.append([session.database, set(tables), notify_id, service,
                                       time.monotonic() + timeout if timeout else None])

    def changed(self, db, table, info):
        key = (db.lower(), table.lower())
        with self.lock:
            fire = [s for s in self.subscriptions if key in s[1]]
            self.subscriptions = [s for s in self.subscriptions if key not in s[1]]
            for database, _, notify_id, service, _ in fire:
                self.notify(database, notify_id, service, 'change', 'data', info)

    def notify(self, database, notify_id, service, ntype, source, info):
        d = self.db(database)
        if service.lower() not in d.services:
            return
        self.next_notification += 1
        ep = Endpoint(d, service, QN_SERVICE, QN_CONTRACT, False)
        d.endpoints[ep.handle] = ep
        body = (f'<qn:QueryNotification xmlns:qn="{QN_TYPE}" id="{self.next_notification}" '
                f'type="{ntype}" source="{source}" info="{info}" database_id="{d.database_id}" '
                f'sid="0x01"><qn:Message>{escape(notify_id)}</qn:Message>'
                f'</qn:QueryNotification>').encode('utf-16-le')
        self.enqueue(ep, QN_TYPE, body, 0)


def broker_of(session):
    e = session.engine
    b = getattr(e, 'broker', None)
    if b is None:
        with e.lock:
            b = getattr(e, 'broker', None)
            if b is None:
                b = e.broker = Broker(e)
    return b


# ------------------------------------------------------------------------------- parsing

def _name_arg(p):
    """A name given as an identifier, a string or a variable: ('n', text) or ('e', node)."""
    t = p.peek()
    if t.kind in ('var', 'str') or (t.kind == 'name' and t.value.lower() == 'n'
                                    and p.peek(1).kind == 'str'):
        return ('e', p.expr())
    return ('n', '.'.join(x for x in p.multipart() if x))


def _authorization(p):
    if p.accept_kw('authorization'):
        p.ident(True)


def parse_begin(p, orig):
    if p.is_kw('dialog', k=1):
        p.next(), p.next()
        p.accept_kw('conversation')
        h = p.next()
        if h.kind != 'var':
            raise P.syntax_error(h.text, h.line)
        p.expect_kw('from')
        p.expect_kw('service')
        frm = _name_arg(p)
        p.expect_kw('to')
        p.expect_kw('service')
        to = p.expr()
        instance = p.expr() if p.accept_op(',') else None
        contract = None
        if p.accept_kw('on'):
            p.expect_kw('contract')
            contract = _name_arg(p)
        opts = {}
        if p.accept_kw('with'):
            while True:
                w = p.expect_kw('related_conversation', 'related_conversation_group', 'lifetime',
                                'encryption')
                p.expect_op('=')
                opts[w] = p.expect_kw('on', 'off') if w == 'encryption' else p.expr()
                if not p.accept_op(','):
                    break
        return P.N('begin_dialog', handle=h.value, frm=frm, to=to, instance=instance,
                   contract=contract, opts=opts)
    if p.is_kw('conversation', k=1) and p.is_kw('timer', k=2):
        p.next(), p.next(), p.next()
        p.expect_op('(')
        h = p.expr()
        p.expect_op(')')
        p.expect_kw('timeout')
        p.expect_op('=')
        return P.N('conversation_timer', handle=h, timeout=p.expr())
    return orig(p)


def parse_send(p):
    p.next()
    p.expect_kw('on')
    p.expect_kw('conversation')
    handles = [p.expr()]
    while p.accept_op(','):
        handles.append(p.expr())
    mtype = None
    if p.accept_kw('message'):
        p.expect_kw('type')
        mtype = _name_arg(p)
    body = None
    if p.accept_op('('):
        body = p.expr()
        p.expect_op(')')
    return P.N('send', handles=handles, mtype=mtype, body=body)


def parse_receive(p):
    p.next()
    top = None
    if p.accept_kw('top'):
        p.expect_op('(')
        top = p.expr()
        p.expect_op(')')
    cols = []
    while True:
        if p.accept_op('*'):
            cols.append('*')
        else:
            cols.append(p.ident(True))
        if not p.accept_op(','):
            break
    p.expect_kw('from')
    queue = p.multipart()
    where = None
    if p.accept_kw('where'):
        col = p.expect_kw('conversation_handle', 'conversation_group_id')
        p.expect_op('=')
        where = (col, p.expr())
    return P.N('receive', top=top, cols=cols, queue=queue, where=where, wait=None, timeout=None)


def parse_waitfor(p, orig):
    if not p.is_op('(', k=1):
        return orig(p)
    p.next(), p.next()
    if not p.is_kw('receive'):
        p.fail()
    s = parse_receive(p)
    p.expect_op(')')
    s.wait = True
    if p.accept_op(','):
        p.expect_kw('timeout')
        s.timeout = p.expr()
    return s


def parse_end(p):
    p.next()
    p.expect_kw('conversation')
    h = p.expr()
    error = description = None
    cleanup = False
    while p.accept_kw('with'):
        if p.accept_kw('cleanup'):
            cleanup = True
            continue
        p.expect_kw('error')
        p.expect_op('=')
        error = p.expr()
        p.expect_kw('description')
        p.expect_op('=')
        description = p.expr()
    return P.N('end_conversation', handle=h, error=error, description=description,
               cleanup=cleanup)


def parse_move(p):
    p.next()
    p.expect_kw('conversation')
    h = p.expr()
    p.expect_kw('to')
    return P.N('move_conversation', handle=h, group=p.expr())


def parse_create(p, orig):
    if p.is_kw('queue', k=1):
        p.next(), p.next()
        name = p.multipart()
        if p.accept_kw('with'):
            # the queue's options (STATUS, RETENTION, ACTIVATION ...) are not kept
            while not (p.peek().kind == 'eof' or p.is_op(';') or
                       p.is_kw('if', 'create', 'drop', 'begin', 'end', 'select', 'declare', 'set',
                               'exec', 'execute', 'insert', 'update', 'delete')):
                p.next()
        return P.N('create_queue', name=name[-1])
    if p.is_kw('service', k=1):
        p.next(), p.next()
        name = p.ident(True)
        _authorization(p)
        p.expect_kw('on')
        p.expect_kw('queue')
        queue = p.multipart()[-1]
        contracts = []
        if p.accept_op('('):
            while True:
                contracts.append(p.ident(True))
                if not p.accept_op(','):
                    break
            p.expect_op(')')
        return P.N('create_service', name=name, queue=queue, contracts=contracts)
    if p.is_kw('message', k=1) and p.is_kw('type', k=2):
        p.next(), p.next(), p.next()
        name = p.ident(True)
        _authorization(p)
        validation = 'N'
        if p.accept_kw('validation'):
            p.expect_op('=')
            validation = VALIDATION.get(p.expect_kw('none', 'empty', 'well_formed_xml'))
        return P.N('create_message_type', name=name, validation=validation)
    if p.is_kw('contract', k=1):
        p.next(), p.next()
        name = p.ident(True)
        _authorization(p)
        p.expect_op('(')
        types = {}
        while True:
            t = p.ident(True)
            p.expect_kw('sent')
            p.expect_kw('by')
            types[t.lower()] = p.expect_kw('initiator', 'target', 'any').upper()
            if not p.accept_op(','):
                break
        p.expect_op(')')
        return P.N('create_contract', name=name, types=types)
    return orig(p)


def parse_drop(p, orig):
    what = None
    if p.is_kw('queue', 'service', 'contract', k=1):
        what = p.peek(1).value.lower()
        p.next(), p.next()
    elif p.is_kw('message', k=1) and p.is_kw('type', k=2):
        what = 'message type'
        p.next(), p.next(), p.next()
    if what is None:
        return orig(p)
    return P.N('broker_drop', what=what, name=p.multipart()[-1])


# ------------------------------------------------------------------------------- statements

def _text(s, arg):
    if arg[0] == 'n':
        return arg[1]
    col, v = s.scalar(arg[1])
    return '' if v is None else str(v)


def _guid(s, e):
    col, v = s.scalar(e)
    if v is None:
        raise err(8426, 16, 1, 'The conversation handle "NULL" is not found.')
    return convert(v, col, Column(type='uniqueidentifier'))


def _endpoint(s, d, h):
    ep = d.endpoints.get(h)
    if ep is None:
        raise err(8426, 16, 1, f'The conversation handle "{str(h).upper()}" is not found.')
    return ep


def _not_found(kind, name):
    return err(15151, 16, 1, f"Cannot find the {kind} '{name}', because it does not exist or "
                             "you do not have permission.")


def _exists(kind, name):
    return err(15282 if kind != 'queue' else 2714, 16, 1,
               f"There is already an object named '{name}' in the database." if kind == 'queue'
               else f"A {kind} with name '{name}' already exists.")


def do_create_queue(s, st):
    b = broker_of(s)
    with b.lock:
        d = b.db(s.database)
        if st.name.lower() in d.queues:
            raise _exists('queue', st.name)
        d.queues[st.name.lower()] = [d.new_id(), st.name, []]


def do_create_service(s, st):
    b = broker_of(s)
    with b.lock:
        d = b.db(s.database)
        if st.name.lower() in d.services:
            raise _exists('service', st.name)
        if st.queue.lower() not in d.queues:
            raise _not_found('queue', st.queue)
        for c in st.contracts:
            if c.lower() not in d.contracts:
                raise err(8425, 16, 1, f"The service contract '{c}' is not found.")
        d.services[st.name.lower()] = [d.new_id(), st.name, st.queue.lower(), st.contracts]


def do_create_message_type(s, st):
    b = broker_of(s)
    with b.lock:
        d = b.db(s.database)
        if st.name.lower() in d.types:
            raise _exists('message type', st.name)
        d.types[st.name.lower()] = [d.new_id(), st.name, st.validation]


def do_create_contract(s, st):
    b = broker_of(s)
    with b.lock:
        d = b.db(s.database)
        if st.name.lower() in d.contracts:
            raise _exists('contract', st.name)
        for t in st.types:
            if t not in d.types:
                raise err(8428, 16, 1, f"The message type '{t}' is not found.")
        d.contracts[st.name.lower()] = [d.new_id(), st.name, st.types]


def do_broker_drop(s, st):
    b = broker_of(s)
    with b.lock:
        d = b.db(s.database)
        table = {'queue': d.queues, 'service': d.services, 'contract': d.contracts,
                 'message type': d.types}[st.what]
        if st.name.lower() not in table:
            raise _not_found(st.what, st.name)
        if st.what == 'queue' and any(v[2] == st.name.lower() for v in d.services.values()):
            raise err(3729, 16, 1,
                      f"Cannot drop the queue '{st.name}' because it is being referenced by "
                      "object(s).")
        del table[st.name.lower()]
        if st.what == 'service':
            for h, ep in list(d.endpoints.items()):
                if ep.service.lower() == st.name.lower():
                    del d.endpoints[h]


def do_begin_dialog(s, st):
    b = broker_of(s)
    frm, to = _text(s, st.frm), s.scalar(st.to)[1]
    contract = _text(s, st.contract) if st.contract else 'DEFAULT'
    with b.lock:
        d = b.db(s.database)
        if frm.lower() not in d.services:
            raise _not_found('service', frm)
        if contract.lower() not in d.contracts:
            raise err(8425, 16, 1, f"The service contract '{contract}' is not found.")
        group = None
        related = st.opts.get('related_conversation')
        if related is not None:
            group = _endpoint(s, d, _guid(s, related)).group
        elif st.opts.get('related_conversation_group') is not None:
            group = _guid(s, st.opts['related_conversation_group'])
        ep = Endpoint(d, d.services[frm.lower()][1], str(to or ''), d.contracts[contract.lower()][1],
                      True, group)
        if st.opts.get('lifetime') is not None:
            ep.lifetime = int(s.scalar(st.opts['lifetime'])[1])
        d.endpoints[ep.handle] = ep
    slot = s.var(st.handle)
    slot[1] = convert(ep.handle, Column(type='uniqueidentifier'), slot[0])


def _valid(validation, body):
    if validation == 'E':
        return not body, 'The message body is not empty.'
    if validation == 'X' and body:
        text = body.decode('utf-16-le', errors='replace') if len(body) % 2 == 0 and b'\x00' in body \
            else body.decode('utf-8', errors='replace')
        try:
            xml.dom.minidom.parseString(text.lstrip('\ufeff'))
        except (xml.parsers.expat.ExpatError, ValueError) as e:
            return False, f'XML parsing: {e}'
    return True, ''


def do_send(s, st):
    b = broker_of(s)
    mtype = _text(s, st.mtype) if st.mtype else 'DEFAULT'
    body = None
    if st.body is not None:
        col, v = s.scalar(st.body)
        body = None if v is None else (bytes(v) if isinstance(v, (bytes, bytearray)) else
                                       str(v).encode('utf-16-le'))
    with b.lock:
        d = b.db(s.database)
        t = d.types.get(mtype.lower())
        if t is None:
            raise err(8428, 16, 1, f"The message type '{mtype}' is not found.")
        for e in st.handles:
            ep = _endpoint(s, d, _guid(s, e))
            if ep.state != 'CO':
                raise err(8429, 16, 1, 'The conversation endpoint is not in a valid state for '
                          f"SEND. The current endpoint state is '{ep.state}'.")
            contract = d.contracts.get(ep.contract.lower())
            if contract and mtype.lower() not in contract[2]:
                raise err(8431, 16, 1, f"The message type '{mtype}' is not part of the service "
                          'contract.')
            far = b.far_end(ep)
            ok, why = _valid(t[2], body)
            if not ok:
                # The target refuses the message: the sender hears of it by an Error message
                # and the conversation is over.
                ep.state = 'DI'
                b.post_error(ep, -9615, f"A message of type '{t[1]}' failed the validation on "
                             f'the target service. {why}')
                continue
            b.enqueue(far, mtype, body, ep.send_seq)
            ep.send_seq += 1


def _receive_now(d, st, s):
    """The messages RECEIVE takes now (removed from the queue), as result rows."""
    queue = d.queues.get(st.queue[-1].lower())
    if queue is None:
        raise err(208, 16, 1, f"Invalid object name '{'.'.join(st.queue)}'.")
    msgs = queue[2]
    if st.where is not None:
        col, v = st.where
        key = 'conversation_handle' if col == 'conversation_handle' else 'conversation_group_id'
        picked = [m for m in msgs if m[key] == v]
    elif msgs:
        group = msgs[0]['conversation_group_id']
        picked = [m for m in msgs if m['conversation_group_id'] == group]
    else:
        picked = []
    if st.top is not None:
        picked = picked[:st.top_value]
    for m in picked:
        msgs.remove(m)
    return picked


def do_receive(s, st):
    b = broker_of(s)
    st.top_value = None
    if st.top is not None:
        st.top_value = int(s.scalar(st.top)[1])
    if st.where is not None:
        st.where = (st.where[0], _guid(s, st.where[1]))
    timeout = None
    if st.wait and st.timeout is not None:
        timeout = int(s.scalar(st.timeout)[1])
    deadline = None if timeout is None or timeout < 0 else time.monotonic() + timeout / 1000
    while True:
        with b.lock:
            picked = _receive_now(b.db(s.database), st, s)
        if picked or not st.wait or (deadline is not None and time.monotonic() >= deadline):
            break
        step = POLL if deadline is None else max(0, min(POLL, deadline - time.monotonic()))
        if s.wait is not None:
            if not s.wait(step):
                raise E._Stop()
        else:
            time.sleep(step)
    names = [c.name for c in RECEIVE_COLUMNS]
    wanted = []
    for c in st.cols:
        if c == '*':
            wanted.extend(names)
        elif c.lower() in names:
            wanted.append(c.lower())
        else:
            raise err(207, 16, 1, f"Invalid column name '{c}'.")
    cols = [next(x for x in RECEIVE_COLUMNS if x.name == n) for n in wanted]
    rows = [tuple(m[n] for n in wanted) for m in picked]
    s.emit(E.ResultSet([Column(**vars(c)) for c in cols], rows))
    s.emit(E.RowCount(len(rows), 'select'))
    s.rowcount = len(rows)


def do_end_conversation(s, st):
    b = broker_of(s)
    error = description = None
    if st.error is not None:
        error = int(s.scalar(st.error)[1])
        description = str(s.scalar(st.description)[1] or '')
        if error <= 0:
            raise err(8418, 16, 1, 'The error code must be positive for '
                      'END CONVERSATION WITH ERROR.')
    with b.lock:
        d = b.db(s.database)
        ep = _endpoint(s, d, _guid(s, st.handle))
        del d.endpoints[ep.handle]
        if st.cleanup:
            for q in d.queues.values():
                q[2][:] = [m for m in q[2] if m['conversation_handle'] != ep.handle]
            if ep.far is not None:
                ep.far.far = None
            return
        far = ep.far
        if far is not None and far.state == 'CO' and far.handle in d.endpoints:
            far.state = 'DI'
            if error is None:
                b.enqueue(far, END_DIALOG, None, ep.send_seq)
            else:
                body = (f'<Error xmlns="{SB}Error"><Code>{error}</Code><Description>'
                        f'{escape(description)}</Description></Error>').encode('utf-16-le')
                b.enqueue(far, ERROR, body, ep.send_seq)


def do_move_conversation(s, st):
    b = broker_of(s)
    with b.lock:
        d = b.db(s.database)
        ep = _endpoint(s, d, _guid(s, st.handle))
        ep.group = _guid(s, st.group)


def do_conversation_timer(s, st):
    b = broker_of(s)
    seconds = int(s.scalar(st.timeout)[1])
    with b.lock:
        ep = _endpoint(s, b.db(s.database), _guid(s, st.handle))

    def fire():
        with b.lock:
            if ep.handle in ep.db.endpoints:
                b.enqueue(ep, DIALOG_TIMER, None, 0)
    timer = threading.Timer(seconds, fire)
    timer.daemon = True
    timer.start()


# ------------------------------------------------------------------------------- catalog views

def _views(s, b, name):
    d = b.db(s.database)
    g = Column(type='uniqueidentifier')
    if name == 'services':
        return ([_name('name', 256), Column(name='service_id'), Column(name='principal_id'),
                 Column(name='service_queue_id')],
                [(v[1], v[0], 1, d.queues[v[2]][0] if v[2] in d.queues else 0)
                 for v in d.services.values()])
    if name == 'service_queues':
        return ([_name('name'), Column(name='object_id'), Column(name='is_activation_enabled', type='bit'),
                 Column(name='is_receive_enabled', type='bit'),
                 Column(name='is_enqueue_enabled', type='bit')],
                [(v[1], v[0], False, True, True) for v in d.queues.values()])
    if name == 'service_contracts':
        return ([_name('name', 256), Column(name='service_contract_id'), Column(name='principal_id')],
                [(v[1], v[0], 1) for v in d.contracts.values()])
    if name == 'service_message_types':
        return ([_name('name', 256), Column(name='message_type_id'), Column(name='principal_id'),
                 Column(name='validation', type='nchar', length=2), _name('validation_desc', 60)],
                [(v[1], v[0], 1, v[2].ljust(2), VALIDATION_DESC[v[2]]) for v in d.types.values()])
    if name == 'conversation_endpoints':
        rows = []
        for ep in d.endpoints.values():
            svc = d.services.get(ep.service.lower())
            c = d.contracts.get(ep.contract.lower())
            rows.append((ep.handle, ep.conversation_id, ep.initiator, c[0] if c else 0, ep.group,
                         svc[0] if svc else 0, ep.state,
                         {'CO': 'CONVERSING', 'DI': 'DISCONNECTED_INBOUND', 'CD': 'CLOSED'}[ep.state],
                         ep.far_service, str(d.guid).upper()))
        return ([Column(name='conversation_handle', type='uniqueidentifier'),
                 Column(name='conversation_id', type='uniqueidentifier'),
                 Column(name='is_initiator', type='bit'), Column(name='service_contract_id'),
                 Column(name='conversation_group_id', type='uniqueidentifier'),
                 Column(name='service_id'), Column(name='state', type='char', length=2),
                 _name('state_desc', 60), _name('far_service', 256),
                 _name('far_broker_instance', 128)], rows)
    if name == 'databases':
        return ([_name('name'), Column(name='database_id'), Column(name='service_broker_guid', type=g.type),
                 Column(name='is_broker_enabled', type='bit')],
                [(n, b.db(n).database_id, b.db(n).guid, True) for n in s.engine.databases])
    if name == 'sysprocesses':
        with b.lock:
            spids = sorted(x.spid for x in b.sessions)
        return ([Column(name='spid', type='smallint'), _name('loginame')],
                [(p, 'test') for p in spids])
    return None


VIEWS = {'services', 'service_queues', 'service_contracts', 'service_message_types',
         'conversation_endpoints', 'databases'}


def _view_name(parts):
    name = parts[-1].lower()
    schema = parts[-2].lower() if len(parts) >= 2 else ''
    if schema == 'sys' and name in VIEWS:
        return name
    if name == 'sysprocesses' and len(parts) >= 2:
        return name
    return None


def materialise(s, view):
    b = broker_of(s)
    with b.lock:
        cols, rows = _views(s, b, view)
    tname = '#__sys_' + view
    s.sql(f'DROP TABLE IF EXISTS temp.{E.q(tname)}')
    s.sql(f'CREATE TABLE temp.{E.q(tname)} (' + ', '.join(E.q(c.name) for c in cols) + ')')
    for r in rows:
        s.sql(f'INSERT INTO temp.{E.q(tname)} VALUES (' + ', '.join('?' * len(cols)) + ')',
              [None if v is None else encode(c, v) for c, v in zip(cols, r)])
    for c in cols:
        c.table, c.base_name = tname, c.name
    s.temp[tname.lower()] = E.Table('temp', tname, cols, [], {}, {})
    return tname


# ------------------------------------------------------------------------------- installation

def install():
    Parser = P.Parser
    if getattr(Parser, '_broker_installed', False):
        return
    Parser._broker_installed = True
    for name, orig_name, fn in (('st_begin', 'st_begin', parse_begin),
                                ('st_waitfor', 'st_waitfor', parse_waitfor),
                                ('st_create', 'st_create', parse_create),
                                ('st_drop', 'st_drop', parse_drop)):
        orig = getattr(Parser, orig_name)
        setattr(Parser, name, (lambda f, o: lambda self: f(self, o))(fn, orig))
    Parser.st_send = parse_send
    Parser.st_receive = parse_receive
    Parser.st_end = parse_end
    Parser.st_move = parse_move

    # GET_TRANSMISSION_STATUS: the last transmission error of a conversation; every message
    # here is delivered at once, so none.
    import sqlengine_funcs as F
    F.FUNCS['get_transmission_status'] = (lambda ts: Column(type='nvarchar', length=4000),
                                          lambda a, ts: '')

    S = E.Session
    for kind, fn in (('create_queue', do_create_queue), ('create_service', do_create_service),
                     ('create_message_type', do_create_message_type),
                     ('create_contract', do_create_contract), ('broker_drop', do_broker_drop),
                     ('begin_dialog', do_begin_dialog), ('send', do_send),
                     ('receive', do_receive), ('end_conversation', do_end_conversation),
                     ('move_conversation', do_move_conversation),
                     ('conversation_timer', do_conversation_timer)):
        setattr(S, 'do_' + kind, fn)

    orig_resolve = S.resolve_name

    def resolve_name(self, parts):
        view = _view_name(parts)
        if view is not None:
            return 'temp', materialise(self, view)
        return orig_resolve(self, parts)
    S.resolve_name = resolve_name

    orig_table = S.table

    def table(self, parts, must=True):
        t = orig_table(self, parts, must)
        tables = getattr(self, '_qn_tables', None)
        if t is not None and tables is not None and t.db != 'temp':
            tables.add((t.db.lower(), t.name.lower()))
        return t
    S.table = table

    orig_execute = S.execute

    def execute(self, sql, params=None, outputs=None, wait=None):
        header = rpc.take_notification_header()
        if header is None:
            return orig_execute(self, sql, params, outputs, wait)
        self._qn_tables = set()
        try:
            return orig_execute(self, sql, params, outputs, wait)
        finally:
            tables, self._qn_tables = self._qn_tables, None
            broker_of(self).subscribe(self, header, tables)
    S.execute = execute

    def changing(kind, info):
        orig = getattr(S, 'do_' + kind)

        def run(self, st):
            orig(self, st)
            parts = st.target if isinstance(st.target, list) else getattr(st.target, 'parts', None)
            try:
                t = self.table(parts, must=False) if parts else None
            except E.EngineError:      # an alias of the FROM clause: not followed
                t = None
            if t is not None and t.db != 'temp':
                broker_of(self).changed(t.db, t.name, info)
        setattr(S, 'do_' + kind, run)
    for kind, info in (('insert', 'insert'), ('update', 'update'), ('delete', 'delete'),
                       ('truncate', 'truncate')):
        changing(kind, info)

    orig_open = E.Engine.open_session

    def open_session(self, database, user):
        s = orig_open(self, database, user)
        b = broker_of(s)
        with b.lock:
            b.sessions.add(s)
        return s
    E.Engine.open_session = open_session

    orig_close = S.close

    def close(self):
        b = broker_of(self)
        with b.lock:
            b.sessions.discard(self)
        orig_close(self)
    S.close = close


install()
