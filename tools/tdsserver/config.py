"""Server configuration: defaults, the JSON file, and JSON values turned into typed values."""
import datetime
import decimal
import json
import os
import uuid

from tdstypes import VERSIONS, Column

DEFAULTS = {
    'server_name': 'KVORTEST',
    'instance': 'MSSQLSERVER',
    'tds_version': '7.4',
    'server_version': '15.0.2000',
    'encryption': 'not_supported',     # off | on | required | not_supported
    'certificate': None,
    'key': None,
    'tls_max_version': '1.2',
    'tls_ciphers': None,
    'mars': True,
    'users': {'test': 'Test-Passw0rd'},
    'databases': ['master', 'testdb'],
    'default_database': 'testdb',
    'default_language': 'us_english',
    'workdir': None,
    'browser_port': None,
    'engine': 'sqlengine',
    'procedures': [],
    'scripts': [],
    'generated_results': [],
    'record': None,
    'packet_size': None,
}

ENCRYPTION_SETTINGS = ('off', 'on', 'required', 'not_supported')


class Config:
    def __init__(self, values=None):
        merged = dict(DEFAULTS)
        merged.update(values or {})
        unknown = set(merged) - set(DEFAULTS)
        if unknown:
            raise ValueError(f'unknown configuration keys: {", ".join(sorted(unknown))}')
        self.__dict__.update(merged)
        if self.tds_version not in VERSIONS:
            raise ValueError(f'tds_version must be one of {", ".join(VERSIONS)}')
        if self.encryption not in ENCRYPTION_SETTINGS:
            raise ValueError(f'encryption must be one of {", ".join(ENCRYPTION_SETTINGS)}')
        if self.encryption != 'not_supported' and not self.has_certificate():
            raise ValueError('encryption other than not_supported needs certificate and key')
        if self.default_database not in self.databases:
            raise ValueError('default_database must be one of databases')
        self.users = dict(self.users)

    @classmethod
    def load(cls, path):
        with open(path, encoding='utf-8') as f:
            values = json.load(f)
        base = os.path.dirname(os.path.abspath(path))
        for k in ('certificate', 'key', 'workdir', 'record'):
            if values.get(k):
                values[k] = os.path.join(base, values[k])
        return cls(values)

    def has_certificate(self):
        return bool(self.certificate and self.key)

    @property
    def tds_word(self):
        return VERSIONS[self.tds_version]

    def server_version_bytes(self):
        major, minor, build = (int(x) for x in self.server_version.split('.')[:3])
        return bytes([major, minor]) + build.to_bytes(2, 'big')


def column_from_json(entry):
    return Column(name=entry.get('name', ''), type=entry['type'].lower(),
                  length=entry.get('length', 0), precision=entry.get('precision', 0),
                  scale=entry.get('scale', 7 if entry['type'].lower() in
                                  ('time', 'datetime2', 'datetimeoffset') else 0),
                  nullable=entry.get('nullable', True), identity=entry.get('identity', False),
                  table=entry.get('table'), base_name=entry.get('base_name'),
                  key=entry.get('key', False))


def value_from_json(col, v):
    """A JSON value as the Python value of a column of that type."""
    if v is None:
        return None
    t = col.type
    if t in ('decimal', 'numeric', 'money', 'smallmoney'):
        return decimal.Decimal(str(v))
    if t in ('binary', 'varbinary', 'image', 'timestamp', 'rowversion'):
        return bytes.fromhex(v[2:] if v.startswith('0x') else v)
    if t == 'uniqueidentifier':
        return uuid.UUID(v)
    if t == 'date':
        return datetime.date.fromisoformat(v)
    if t == 'time':
        return datetime.time.fromisoformat(v[:15])
    if t in ('datetime', 'smalldatetime', 'datetime2', 'datetimeoffset'):
        return datetime.datetime.fromisoformat(v)
    if t == 'sql_variant':
        base = column_from_json(v['base'])
        return (base, value_from_json(base, v['value']))
    if t == 'bit':
        return bool(v)
    return v
