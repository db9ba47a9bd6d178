"""Reads one SELECT from the test server with tedious and with FreeTDS tsql and prints
every value in one canonical text form, one line per value:
    <row>\t<column>\t<tedious text>\t<tsql text>
Usage: peer_values.py PORT SQL. Date and time values: tedious's to the millisecond
("YYYY-MM-DD HH:MM:SS.mmm", the date or the time alone for DATE and TIME), tsql's to the
minute; binary as lowercase hex; floats with 17 significant digits; NULL for null."""
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, '..', '..', 'tools', 'tdsserver', 'peers')
MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec']
DATE_TYPES = {'Date', 'Time', 'DateTime2', 'DateTimeN', 'DateTime', 'SmallDateTime', 'DateTimeOffset'}


def tedious_text(value, kind):
    if value is None:
        return 'NULL'
    if isinstance(value, bool):
        return '1' if value else '0'
    if isinstance(value, float):
        return '%.17g' % value
    if isinstance(value, dict):
        iso = value['iso'].rstrip('Z').replace('T', ' ')
        return iso[:10] if kind == 'Date' else iso[11:23] if kind == 'Time' else iso[:23]
    if isinstance(value, str) and value.startswith('0x') and kind in ('Binary', 'VarBinary', 'Image'):
        return value[2:]
    return str(value)


def tsql_text(value, kind):
    if kind not in DATE_TYPES or value == 'NULL':
        return value
    m = re.match(r'(\w{3}) +(\d+) (\d+) +(\d+):(\d+)(AM|PM)$', value)
    if not m:
        return value
    hour = int(m.group(4)) % 12 + (12 if m.group(6) == 'PM' else 0)
    date = '%04d-%02d-%02d' % (int(m.group(3)), MONTHS.index(m.group(1)) + 1, int(m.group(2)))
    clock = '%02d:%s' % (hour, m.group(5))
    return date if kind == 'Date' else clock if kind == 'Time' else date + ' ' + clock


def main():
    port, sql = int(sys.argv[1]), sys.argv[2]
    job = {'port': port, 'user': 'test', 'password': 'Test-Passw0rd', 'database': 'testdb',
           'steps': [{'batch': sql}]}
    ted = json.loads(subprocess.run(['node', os.path.join(PEERS, 'client.js'), json.dumps(job)],
                                    capture_output=True, text=True, timeout=60).stdout)
    result = ted['results'][0]
    kinds = [c['type'] for c in result['columns']]
    names = [c['name'] for c in result['columns']]
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, 'freetds.conf')
        with open(conf, 'w') as f:
            f.write(f'[kvor]\n\thost = 127.0.0.1\n\tport = {port}\n\ttds version = 7.4\n'
                    '\tencryption = off\n\tclient charset = UTF-8\n')
        out = subprocess.run(['tsql', '-S', 'kvor', '-U', 'test', '-P', 'Test-Passw0rd', '-D', 'testdb',
                              '-o', 'q'], input=sql + '\ngo\n', capture_output=True, encoding='utf-8',
                             timeout=60, env=dict(os.environ, FREETDSCONF=conf)).stdout
    lines = [line.split('\t') for line in out.splitlines()[1:] if line]
    for r, row in enumerate(result['rows']):
        for c, value in enumerate(row):
            t = tsql_text(lines[r][c], kinds[c]) if r < len(lines) and c < len(lines[r]) else '?'
            print('%d\t%s\t%s\t%s' % (r, names[c], tedious_text(value, kinds[c]), t))


main()
