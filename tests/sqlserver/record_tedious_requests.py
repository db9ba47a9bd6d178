#!/usr/bin/env python3
"""Records what tedious sends for typed sp_executesql parameters and for the other request
kinds, against a recording test server: python3 record_tedious_requests.py OUTFILE.

OUTFILE gets one line per request: "<case> <packet type> <payload hex>", the payload being the
reassembled packets of the message without their headers. The cases are named here and in
Tds7TediousCompareTest.cpp, which builds the same requests with our library and compares.
Without tedious (npm ci in tools/tdsserver/peers) OUTFILE is left empty and the test skips.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'tools', 'tdsserver', 'tests'))

from support import PASSWORD, USER, ServerProcess, have_tedious, recorded_messages, scratch, tedious  # noqa: E402

STAMP = '2026-12-21T10:11:12.123Z'
TIME = '1970-01-01T10:11:12.123Z'
GUID = '6F9619FF-8B86-D011-B42D-00C04FC964FF'

# One sp_executesql "SELECT @p" per case: (name, tedious type, value, options); every type
# also with a null value (name + "_null").
PARAMS = [
    ('int', 'Int', -2147483648, None),
    ('bigint', 'BigInt', 9007199254740991, None),
    ('smallint', 'SmallInt', -32768, None),
    ('tinyint', 'TinyInt', 255, None),
    # What our signed byte and unsigned 16- and 32-bit integers go as: the next wider type.
    ('int8', 'SmallInt', -5, None),
    ('uint16', 'Int', 65535, None),
    ('uint32', 'BigInt', 4294967295, None),
    ('bit', 'Bit', True, None),
    ('float', 'Float', -1.25e300, None),
    ('real', 'Real', 3.5, None),
    ('decimal', 'Decimal', 12.345, {'precision': 10, 'scale': 3}),
    ('numeric', 'Numeric', -999.99, {'precision': 5, 'scale': 2}),
    ('money', 'Money', -12345.6789, None),
    ('nvarchar', 'NVarChar', 'h\u00e9llo \u4e16\u754c', {'length': 20}),
    ('nvarcharmax', 'NVarChar', '\u00e9' * 5000, None),
    ('varchar', 'VarChar', 'caf\u00e9', {'length': 20}),
    ('varbinary', 'VarBinary', '0102', {'length': 16}),
    ('varbinarymax', 'VarBinary', '78' * 9000, None),
    ('date', 'Date', {'iso': '2026-12-21T00:00:00.000Z'}, None),
    ('time7', 'Time', {'iso': TIME}, {'scale': 7}),
    ('time0', 'Time', {'iso': '1970-01-01T10:11:12.000Z'}, {'scale': 0}),
    ('datetime', 'DateTime', {'iso': STAMP}, None),
    ('smalldatetime', 'SmallDateTime', {'iso': '2026-12-21T10:11:00.000Z'}, None),
    ('datetime2_7', 'DateTime2', {'iso': STAMP}, {'scale': 7}),
    ('datetime2_3', 'DateTime2', {'iso': STAMP}, {'scale': 3}),
    ('datetimeoffset7', 'DateTimeOffset', {'iso': STAMP}, {'scale': 7}),
    ('datetimeoffset0', 'DateTimeOffset', {'iso': '2026-12-21T10:11:12.000Z'}, {'scale': 0}),
    ('guid', 'UniqueIdentifier', GUID, None),
]
# Values that round at the type's precision, without nulls.
ROUNDING = [
    ('time0_round', 'Time', {'iso': '1970-01-01T10:11:12.600Z'}, {'scale': 0}),
    ('datetime2_0_round', 'DateTime2', {'iso': '2026-12-21T23:59:59.600Z'}, {'scale': 0}),
    ('datetimeoffset0_round', 'DateTimeOffset', {'iso': '2026-12-21T23:59:59.600Z'}, {'scale': 0}),
    ('datetime_carry', 'DateTime', {'iso': '2026-12-21T23:59:59.999Z'}, None),
    ('smalldatetime_round', 'SmallDateTime', {'iso': '2026-12-21T10:11:40.000Z'}, None),
]

PROCEDURE = {'name': 'cmp_p', 'params': [{'name': '@a', 'type': 'int'}, {'name': '@b', 'type': 'int', 'output': True}],
             'body': 'SET @b = @a * 2'}

# The other request kinds, in order: (names of the messages each step sends, step).
KINDS = [
    (['executesql'], {'executesql': 'SELECT @i + 1 AS i, @s AS s',
                      'params': [{'name': 'i', 'type': 'Int', 'value': 41},
                                 {'name': 's', 'type': 'NVarChar', 'value': 'h\u00e9llo'}]}),
    (['prepare', 'execute', 'unprepare'], {'prepare': 'SELECT @a * 2 AS twice', 'params': [{'name': 'a', 'type': 'Int'}],
                                           'executions': [{'a': 21}]}),
    (['proc'], {'proc': 'cmp_p', 'params': [{'name': 'a', 'type': 'Int', 'value': 21},
                                            {'name': 'b', 'type': 'Int', 'value': None, 'output': True}]}),
    (['begin'], {'begin': 'tx1'}),
    (['commit'], {'commit': True}),
    (['tvp'], {'executesql': 'SELECT v, s FROM @t',
               'params': [{'name': 't', 'type': 'TVP',
                           'value': {'name': 'KvList', 'schema': 'dbo',
                                     'columns': [{'name': 'v', 'type': 'Int'},
                                                 {'name': 's', 'type': 'NVarChar', 'options': {'length': 10}}],
                                     'rows': [[1, 'one'], [2, None]]}}]}),
]


# The transaction manager's requests at each TDS version that has them: (tedious's
# version name, the test server's), and the steps with their names.
TM_VERSIONS = [('7_2', '7.2'), ('7_3_A', '7.3'), ('7_3_B', '7.3'), ('7_4', '7.4')]
TM_STEPS = [('begin', {'begin': 'tx1'}), ('save', {'save': 'sp1'}), ('rollback', {'rollback': True}),
            ('begin2', {'begin': 'tx2'}), ('commit', {'commit': True})]


def record(config, job, names, d, strict=False):
    """Runs tedious against a recording server; the last len(names) messages, named. Strict:
    every step must have succeeded."""
    rec = os.path.join(d, 'rec')
    server = ServerProcess(dict(config, engine='sqlengine', record=rec), d)
    try:
        out = tedious(dict(job, port=server.port, user=USER, password=PASSWORD))
    finally:
        server.stop()
    if not out.get('connected') or len(out['results']) != len(job['steps']) or (
            strict and any(r.get('error') for r in out['results'])):
        raise RuntimeError('tedious did not run every step: ' + str(out)[-2000:])
    (recording,) = os.listdir(rec)
    # PRELOGIN, LOGIN7 and what tedious sends after the login come first: the steps' requests
    # are the last messages.
    return zip(names, recorded_messages(os.path.join(rec, recording))[-len(names):])


def param_steps():
    names, steps = [], []
    for (name, kind, value, options), nulls in [(p, True) for p in PARAMS] + [(p, False) for p in ROUNDING]:
        for suffix, v in (('', value), ('_null', None)) if nulls else (('', value),):
            p = {'name': 'p', 'type': kind, 'value': v}
            if options:
                p['options'] = options
            names.append(name + suffix)
            steps.append({'executesql': 'SELECT @p', 'params': [p]})
    return names, steps


def main(outfile):
    with open(outfile, 'w'):
        pass
    if not have_tedious():
        print('tedious is not installed (npm ci in tools/tdsserver/peers): nothing recorded')
        return
    names, steps = param_steps()
    for kind_names, step in KINDS:
        names += kind_names
        steps.append(step)
    recorded = list(record({'procedures': [PROCEDURE]}, {'steps': steps}, names,
                           scratch('tdsserver-record-tedious-requests-')))
    for tedious_version, server_version in TM_VERSIONS:
        tm_names = [f'tm{tedious_version}_{n}' for n, _ in TM_STEPS]
        recorded += record({'tds_version': server_version},
                           {'tdsVersion': tedious_version, 'steps': [st for _, st in TM_STEPS]}, tm_names,
                           scratch('tdsserver-record-tedious-tm-'), strict=True)
        names += tm_names
    with open(outfile, 'w') as f:
        for name, (ptype, _status, payload, _headers) in recorded:
            f.write(f'{name} {ptype} {payload.hex()}\n')
    print(f'{len(names)} requests recorded in {outfile}')


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
