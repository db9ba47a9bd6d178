"""Scripted responses (token sequences keyed by SQL text), faults, and the cached large result."""
import datetime
import decimal
import re
import threading
import uuid

import tokens
from config import column_from_json, value_from_json


def build_tokens(helpers, version, server_name):
    """Response bytes from a list of token helpers, e.g.
    [{"result": {"columns": [{"name": "a", "type": "int"}], "rows": [[1]]}},
     {"done": {"status": 16, "curcmd": 193, "count": 1}}]"""
    out = []
    for helper in helpers:
        (kind, arg), = helper.items()
        if kind == 'result':
            cols = [column_from_json(c) for c in arg['columns']]
            enc = tokens.ResultEncoder(cols, version)
            out.append(enc.colmetadata())
            out.append(enc.rows([tuple(value_from_json(c, v) for c, v in zip(cols, row))
                                 for row in arg.get('rows', [])]))
        elif kind in ('done', 'doneproc', 'doneinproc'):
            fn = {'done': tokens.done, 'doneproc': tokens.doneproc,
                  'doneinproc': tokens.doneinproc}[kind]
            out.append(fn(arg.get('status', 0), arg.get('curcmd', 0), arg.get('count', 0),
                          version))
        elif kind in ('error', 'info'):
            fn = tokens.error if kind == 'error' else tokens.info
            out.append(fn(arg['number'], arg.get('state', 1), arg.get('class', 16 if kind == 'error'
                                                                         else 0),
                          arg['text'], arg.get('server', server_name), arg.get('procedure', ''),
                          arg.get('line', 1), version))
        elif kind == 'returnstatus':
            out.append(tokens.returnstatus(arg))
        elif kind == 'returnvalue':
            col = column_from_json(arg['column'])
            out.append(tokens.returnvalue(arg.get('ordinal', 0), arg['name'], col,
                                          value_from_json(col, arg.get('value')), version))
        elif kind == 'envchange':
            out.append(tokens.envchange_text(arg['type'], arg.get('new', ''), arg.get('old', '')))
        elif kind == 'order':
            out.append(tokens.order(arg))
        elif kind == 'raw':
            out.append(bytes.fromhex(arg))
        else:
            raise ValueError(f'unknown scripted token {kind!r}')
    return b''.join(out)


class Script:
    def __init__(self, entry):
        self.sql = entry['sql']
        self.match = entry.get('match', 'exact')
        self.tokens = entry.get('tokens')
        self.fault = entry.get('fault', {})
        self.seen = 0                 # matching requests so far (a fault's "at" counts them)
        self.regex = re.compile(self.sql, re.S | re.I) if self.match == 'regex' else None

    def matches(self, sql):
        text = sql.strip()
        if self.match == 'regex':
            return bool(self.regex.fullmatch(text))
        if self.match == 'prefix':
            return text.lower().startswith(self.sql.strip().lower())
        return text == self.sql.strip()


GENERATED_EPOCH = datetime.datetime(2000, 1, 1)


def generated_value(col, i):
    t = col.type
    if t in ('int', 'bigint', 'smallint', 'tinyint'):
        return i % 256 if t == 'tinyint' else i
    if t in ('float', 'real'):
        return i * 1.5
    if t in ('nvarchar', 'varchar', 'nchar', 'char'):
        return f'row {i}'
    if t in ('varbinary', 'binary'):
        return i.to_bytes(4, 'big')
    if t == 'bit':
        return bool(i & 1)
    if t in ('decimal', 'numeric'):
        return decimal.Decimal(i * 10 ** col.scale + i % 10 ** col.scale).scaleb(-col.scale)
    if t in ('datetime2', 'datetime'):
        return GENERATED_EPOCH + datetime.timedelta(seconds=i, microseconds=i % 1000 * 1000)
    if t == 'uniqueidentifier':
        return uuid.UUID(int=i * 0x9E3779B97F4A7C15 % (1 << 128))
    raise ValueError(f'generated results support int, float, text, binary, bit, decimal, datetime2, '
                     f'datetime and uniqueidentifier, not {t}')


class GeneratedResult:
    """A large result made once per TDS version and sent from a cache: {"sql": ..., "rows": N,
    "columns": [...]}. Row i holds i, i * 1.5, 'row i', ... by column type."""

    def __init__(self, entry):
        self.sql = entry['sql'].strip()
        self.count = entry['rows']
        self.columns = [column_from_json(c) for c in entry['columns']]
        self.cache = {}
        self.lock = threading.Lock()

    def body(self, version):
        with self.lock:
            if version not in self.cache:
                enc = tokens.ResultEncoder(self.columns, version)
                rows = (tuple(generated_value(c, i) for c in self.columns)
                        for i in range(1, self.count + 1))
                self.cache[version] = enc.colmetadata() + b''.join(enc.row(r) for r in rows)
            return self.cache[version]
