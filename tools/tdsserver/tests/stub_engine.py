"""A tiny stand-in for the SQL engine, for the protocol tests only: a fixed set of statements
with known results, so that these tests prove the wire format and not the SQL layer."""
import datetime
import decimal
import re
import uuid

from sqlengine import Column, Delay, EngineError, EnvChange, Message, ResultSet, ReturnStatus
from sqlengine_types import DateTime, Time

D = decimal.Decimal


def t7(h, m, s, us, n100):
    t = Time(h, m, s, us)
    t.nanos100 = n100
    return t


def dt7(*a, n100=0, tz=None):
    v = DateTime(*a, tzinfo=tz)
    v.nanos100 = n100
    return v


def C(name, type, length=0, precision=0, scale=0):
    return Column(name=name, type=type, length=length, precision=precision, scale=scale)


# Every type, with the edge values of the real-server capture.
ALL_TYPES = [
    (C('c_bit', 'bit'), True),
    (C('c_tiny', 'tinyint'), 255),
    (C('c_small', 'smallint'), -32768),
    (C('c_int', 'int'), -2147483648),
    (C('c_big', 'bigint'), 9223372036854775807),
    (C('c_real', 'real'), 3.5),
    (C('c_float', 'float'), -1.25e300),
    (C('c_dec', 'decimal', precision=38, scale=10), D('1234567890123456789012345678.0123456789')),
    (C('c_num', 'numeric', precision=5, scale=2), D('-999.99')),
    (C('c_money', 'money'), D('-922337203685477.5808')),
    (C('c_smoney', 'smallmoney'), D('214748.3647')),
    (C('c_char', 'char', 5), 'ab'),
    (C('c_vchar', 'varchar', 20), 'café'),
    (C('c_vmax', 'varchar', -1), 'v' * 9000),
    (C('c_nchar', 'nchar', 5), 'été'),
    (C('c_nvchar', 'nvarchar', 20), '世界'),
    (C('c_nvmax', 'nvarchar', -1), 'é' * 5000),
    (C('c_bin', 'binary', 4), b'\x01\x02\x03\x04'),
    (C('c_vbin', 'varbinary', 16), b'\xde\xad\xbe\xef'),
    (C('c_vbmax', 'varbinary', -1), b'x' * 10000),
    (C('c_date', 'date'), datetime.date(1, 1, 1)),
    (C('c_time0', 'time', scale=0), datetime.time(23, 59, 59)),
    (C('c_time7', 'time', scale=7), t7(12, 34, 56, 123456, 7)),
    (C('c_dt', 'datetime'), datetime.datetime(1753, 1, 1, 0, 0, 0, 3333)),
    (C('c_sdt', 'smalldatetime'), datetime.datetime(2079, 6, 6, 23, 59)),
    (C('c_dt20', 'datetime2', scale=0), datetime.datetime(9999, 12, 31, 23, 59, 59)),
    (C('c_dt27', 'datetime2', scale=7), dt7(2026, 12, 21, 10, 11, 12, 123456, n100=7)),
    (C('c_dto0', 'datetimeoffset', scale=0),
     datetime.datetime(2026, 12, 21, 10, 11, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=-8)))),
    (C('c_dto7', 'datetimeoffset', scale=7),
     dt7(2026, 12, 21, 10, 11, 12, 123456, n100=7, tz=datetime.timezone(datetime.timedelta(hours=14)))),
    (C('c_guid', 'uniqueidentifier'), uuid.UUID('6F9619FF-8B86-D011-B42D-00C04FC964FF')),
    (C('c_xml', 'xml'), '<a b="1">x</a>'),
    (C('c_text', 'text'), 'text value'),
    (C('c_ntext', 'ntext'), 'ntext value'),
    (C('c_image', 'image'), b'\xca\xfe'),
    (C('c_var', 'sql_variant'), (C('', 'int'), 42)),
    (C('c_ts', 'timestamp'), b'\x00\x00\x00\x00\x00\x00\x07\xd1'),
]
for c, _ in ALL_TYPES:
    c.table = 'all_types' if c.type in ('text', 'ntext', 'image') else None


class Engine:
    def __init__(self, databases, default_database, workdir):
        self.databases = databases
        self.procedures = {}
        self.next_tran = 1

    def add_procedure(self, name, params, body):
        self.procedures[name.lower()] = (params, body)

    def open_session(self, database, user):
        if database not in self.databases:
            raise EngineError(Message(4060, 1, 11, f'Cannot open database "{database}" requested '
                                                   'by the login. The login failed.'))
        return Session(self, database)


class Session:
    def __init__(self, engine, database):
        self.engine = engine
        self.database = database
        self.trancount = 0
        self.tran = ''
        self.variables = {}

    def _begin(self):
        self.trancount = 1
        self.tran = f'{self.engine.next_tran:016x}'
        self.engine.next_tran += 1
        return EnvChange('begin_tran', '', self.tran)

    def begin(self, isolation=None):
        return self._begin()

    def commit(self, begin_new=False):
        old, self.tran, self.trancount = self.tran, '', 0
        return [EnvChange('commit_tran', old, '')] + ([self._begin()] if begin_new else [])

    def rollback(self, savepoint=None, begin_new=False):
        if savepoint:
            return []
        old, self.tran, self.trancount = self.tran, '', 0
        return [EnvChange('rollback_tran', old, '')] + ([self._begin()] if begin_new else [])

    def save(self, name):
        pass

    def close(self):
        pass

    def execute(self, sql, params=None, outputs=None, wait=None):
        # WAITFOR comes back as a Delay event: the server waits after the batch (the real
        # engine calls `wait` instead), so MARS sessions are not held up by it here
        s = sql.strip().rstrip(';')
        low = s.lower()
        params = params or {}
        if low in ('select * from all_types', 'select * from all_types_but_variant'):
            types = [t for t in ALL_TYPES if low.endswith('all_types') or t[0].type != 'sql_variant']
            cols = [c for c, _ in types]
            return [ResultSet(cols, [tuple(v for _, v in types), tuple(None for _ in cols)])]
        if low == 'select 40 + 2 as answer':
            return [ResultSet([C('answer', 'int')], [(42,)])]
        m = re.fullmatch(r"waitfor delay '00:00:(\d+)'", low)
        if m:
            return [Delay(int(m.group(1)))]
        if low in ('begin tran', 'begin transaction'):
            return [self._begin()]
        if low in ('commit', 'commit tran', 'commit transaction'):
            return self.commit()
        if low == 'select @@trancount as n':
            return [ResultSet([C('n', 'int')], [(self.trancount,)])]
        if low == 'select @a + 1 as r, @s as s; set @o = @a * 10':
            a = params['@a'][1]
            self.variables['@o'] = a * 10
            return [ResultSet([C('r', 'int'), C('s', 'nvarchar', 20)], [(a + 1, params['@s'][1])])]
        m = re.fullmatch(r"print '([^']*)'", low)
        if m:
            return [Message(0, 1, 0, m.group(1))]
        return [Message(102, 1, 15, f"Incorrect syntax near '{s[:20]}'.")]

    def call_procedure(self, name, args, outputs, wait=None):
        if name.lower() != 'p_double':
            raise EngineError(Message(2812, 62, 16, f"Could not find stored procedure '{name}'."))
        a = args['@a'][1]
        self.variables['@b'] = a * 2
        return [ResultSet([C('a', 'int'), C('r', 'nvarchar', 10)], [(a, 'row')]), ReturnStatus(7)]
