#!/usr/bin/env python3
"""Runs the fetch, insert and login benchmarks against the test server (tools/tdsserver) and
prints a table of medians. Each run is a process of its own, so that its peak memory (its
maximum resident set, through GNU time) is its own. Usage (tools/bench.sh runs it):

    bench/run_bench.py BUILD_DIR [--runs N] [--rows N] [--insert-rows N] [--logins N]

A fetch client is one entry of FETCH_CLIENTS: a name and a function from (port, sql) to the
command line; it prints {"count": rows, "seconds": S, ...} with the time from sending the
request to the last row (the login is not timed)."""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, 'tools', 'tdsserver', 'tdsserver.py')

# The ten columns of the fetch result.
COLUMNS = [
    {'name': 'id', 'type': 'int'}, {'name': 'big', 'type': 'bigint'},
    {'name': 'name', 'type': 'nvarchar', 'length': 50}, {'name': 'note', 'type': 'varchar', 'length': 100},
    {'name': 'amount', 'type': 'decimal', 'precision': 18, 'scale': 4}, {'name': 'ratio', 'type': 'float'},
    {'name': 'created', 'type': 'datetime2', 'scale': 7}, {'name': 'flag', 'type': 'bit'},
    {'name': 'guid', 'type': 'uniqueidentifier'}, {'name': 'data', 'type': 'varbinary', 'length': 64},
]


def select_of(rows):
    return f'SELECT * FROM bench_rows_{rows}'


class Server:
    """The test server on a free port with the generated results, for the life of the object."""

    def __init__(self, work, row_counts, record=None, tls=False):
        self.dir = tempfile.mkdtemp(prefix='server-', dir=work)
        config = {'generated_results': [{'sql': select_of(n), 'rows': n, 'columns': COLUMNS}
                                        for n in row_counts]}
        if tls:
            config.update(tls_config(self.dir))
        with open(os.path.join(self.dir, 'config.json'), 'w') as f:
            json.dump(config, f)
        port_file = os.path.join(self.dir, 'port')
        args = [sys.executable, SERVER, '--host', '127.0.0.1', '--port', '0', '--config',
                os.path.join(self.dir, 'config.json'), '--ready-file', port_file]
        if record:
            args += ['--record', record]
        self.log = open(os.path.join(self.dir, 'log'), 'w')
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(600):
            if os.path.exists(port_file) and open(port_file).read().strip():
                self.port = int(open(port_file).read())
                return
            time.sleep(0.05)
        raise RuntimeError('the test server did not start')

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        self.log.close()


# Full encryption as SQL Server negotiates it: TLS 1.2, ECDHE with an RSA certificate, AES-128-GCM.
TLS_SUITE = 'ECDHE-RSA-AES128-GCM-SHA256'


def tls_config(directory):
    """A self-signed RSA-2048 certificate and the server settings that require TLS with TLS_SUITE."""
    cert, key = os.path.join(directory, 'cert.pem'), os.path.join(directory, 'key.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
                    '-days', '2', '-subj', '/CN=localhost'], check=True, capture_output=True)
    return {'encryption': 'required', 'certificate': cert, 'key': key, 'tls_max_version': '1.2',
            'tls_ciphers': TLS_SUITE}


def run_measured(args, env=None):
    """Runs one client: its JSON line and its peak resident set in KB. GNU time measures it:
    the rusage of a child forked from this (large) interpreter would count the fork's pages."""
    r = subprocess.run(['/usr/bin/time', '-f', 'peak_kb=%M'] + args, capture_output=True, env=env)
    err = r.stderr.decode(errors='replace')
    if r.returncode:
        raise RuntimeError(f'{" ".join(args[:3])} failed: {err[-2000:]}')
    peak = int(err.strip().splitlines()[-1].split('=')[1])
    return json.loads(r.stdout.decode().strip().splitlines()[-1]), peak


def freetds_conf(work, port, encryption='off'):
    conf = os.path.join(work, f'freetds-{port}.conf')
    with open(conf, 'w') as f:
        f.write(f'[kvor]\n\thost = 127.0.0.1\n\tport = {port}\n\ttds version = 7.4\n'
                f'\tencryption = {encryption}\n\tclient charset = UTF-8\n')
    return conf


def tls_fetch_clients(build, work):
    """The fetch over a session encrypted whole (a server that requires TLS)."""
    kvor = os.path.join(build, 'bench', 'kvor_bench')
    freetds = os.path.join(build, 'bench', 'freetds_fetch')
    clients = [
        ('floor (socket read), TLS', lambda port, sql: ([kvor, 'floor-tls', str(port), sql], None)),
        ('(a) TTDS7RecordSet FetchAll, TLS', lambda port, sql: ([kvor, 'recordset-tls', str(port), sql], None)),
        ('(a) TTDS7RecordSet blocks dropped, TLS',
         lambda port, sql: ([kvor, 'recordset-stream-tls', str(port), sql], None)),
        ('(b) TMSQuery unidirectional, TLS', lambda port, sql: ([kvor, 'query-uni-tls', str(port), sql], None)),
    ]
    if os.path.exists(freetds):
        clients.append(('(c) FreeTDS db-lib, TLS', lambda port, sql: (
            [freetds, 'kvor', sql], dict(os.environ, FREETDSCONF=freetds_conf(work, port, 'require')))))
    return clients


def fetch_clients(build, work):
    kvor = os.path.join(build, 'bench', 'kvor_bench')
    freetds = os.path.join(build, 'bench', 'freetds_fetch')
    tedious = os.path.join(ROOT, 'bench', 'clients', 'tedious_fetch.js')
    clients = [
        ('floor (socket read)', lambda port, sql: ([kvor, 'floor', str(port), sql], None)),
        ('(a) TTDS7RecordSet FetchAll', lambda port, sql: ([kvor, 'recordset', str(port), sql], None)),
        ('(a) TTDS7RecordSet blocks dropped', lambda port, sql: ([kvor, 'recordset-stream', str(port), sql], None)),
        ('(b) TMSQuery FetchAll', lambda port, sql: ([kvor, 'query', str(port), sql], None)),
        ('(b) TMSQuery unidirectional', lambda port, sql: ([kvor, 'query-uni', str(port), sql], None)),
    ]
    if os.path.exists(freetds):
        clients.append(('(c) FreeTDS db-lib', lambda port, sql: (
            [freetds, 'kvor', sql], dict(os.environ, FREETDSCONF=freetds_conf(work, port)))))
    if shutil.which('node') and os.path.isdir(os.path.join(ROOT, 'tools', 'tdsserver', 'peers', 'node_modules')):
        clients.append(('(d) tedious', lambda port, sql: (['node', tedious, str(port), sql], None)))
    return clients


def median_run(runs, make):
    """Median seconds and median peak KB of runs runs; the count of the last."""
    seconds, peaks, count = [], [], 0
    for _ in range(runs):
        args, env = make()
        out, peak = run_measured(args, env)
        seconds.append(out['seconds'])
        peaks.append(peak)
        count = out['count']
    return statistics.median(seconds), statistics.median(peaks), count


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('build')
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('--rows', type=int, default=1000000)
    ap.add_argument('--small-rows', type=int, default=100000, help='second size, for memory growth')
    ap.add_argument('--insert-rows', type=int, default=100000)
    ap.add_argument('--logins', type=int, default=200)
    ap.add_argument('--dump-runs', type=int, help='runs of the dump and its restores (default: --runs); '
                    'each restore of 100,000 rows is 100,000 statements through the Python test server')
    ap.add_argument('--parts', default='fetch,login,insert,dump',
                    help='which tables to measure (comma-separated: fetch, login, insert, dump)')
    ap.add_argument('--response-file', help='where to keep the fetch response (the decode benchmark reads it)')
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix='kvor-bench-')
    kvor = os.path.join(build, 'bench', 'kvor_bench')
    parts = set(a.parts.split(','))
    try:
        server = Server(work, [a.rows, a.small_rows] if 'fetch' in parts else [])
        try:
            if 'fetch' in parts:
                fetch_tables(kvor, build, work, server, a)
            if 'login' in parts:
                login_table(kvor, server.port, a.runs, a.logins)
        finally:
            server.stop()
        if 'insert' in parts:
            try:
                insert_table(kvor, work, a.runs, a.insert_rows)
            except RuntimeError as e:
                print(f'\ninsert: not measured: {e}')
        if 'dump' in parts:
            dump_table(kvor, work, a.dump_runs or a.runs, [a.insert_rows // 10, a.insert_rows])
        if a.response_file:
            print(f'\nresponse kept in {a.response_file}')
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fetch_tables(kvor, build, work, server, a):
    """The fetch by every client, plain and (at a second server that requires TLS) encrypted."""
    # The first request of each result has the server build and cache it.
    response = a.response_file or os.path.join(work, 'response.tds')
    first, _ = run_measured([kvor, 'floor', str(server.port), select_of(a.rows), response])
    run_measured([kvor, 'floor', str(server.port), select_of(a.small_rows)])
    wire_bytes = first['bytes']
    print(f'fetch: {a.rows} rows x {len(COLUMNS)} columns, {wire_bytes / 1e6:.1f} MB on the wire, '
          f'median of {a.runs} runs; load average before: {load_average()}')
    rows = fetch_rows(fetch_clients(build, work), server.port, a)
    tls_server = Server(work, [a.rows, a.small_rows], tls=True)
    try:
        for n in (a.rows, a.small_rows):  # the server builds its results
            run_measured([kvor, 'recordset-stream-tls', str(tls_server.port), select_of(n)])
        rows += fetch_rows(tls_fetch_clients(build, work), tls_server.port, a)
    finally:
        tls_server.stop()
    print_fetch(rows, a.rows, wire_bytes, a.small_rows)
    print(f'load average after: {load_average()}')


def load_average():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def fetch_rows(clients, port, a):
    """(name, median seconds, peak KB, peak KB at the small size) of each client."""
    rows = []
    for name, make in clients:
        secs, peak, count = median_run(a.runs, lambda: make(port, select_of(a.rows)))
        _, small_peak, _ = median_run(1, lambda: make(port, select_of(a.small_rows)))
        if name.startswith('floor'):
            count = a.rows
        if count != a.rows:
            raise RuntimeError(f'{name} read {count} rows, not {a.rows}')
        rows.append((name, secs, peak, small_peak))
    return rows


def print_fetch(rows, count, wire_bytes, small):
    print(f'\n| client | seconds | rows/s | MB/s | peak MB ({count} rows) | peak MB ({small} rows) |')
    print('|---|---:|---:|---:|---:|---:|')
    for name, secs, peak, small_peak in rows:
        print(f'| {name} | {secs:.3f} | {count / secs:,.0f} | {wire_bytes / secs / 1e6:.0f} | '
              f'{peak / 1024:.1f} | {small_peak / 1024:.1f} |')
    by_name = {name: secs for name, secs, _, _ in rows}
    plain = [n for n in by_name if not n.endswith(', TLS')]
    ours = [n for n in plain if n.startswith('(a)') or n.startswith('(b)')]
    others = [n for n in plain if n.startswith('(c)') or n.startswith('(d)') or n.startswith('floor')]
    print('\nspeed ratios (how many times faster the first is; the floor: how many times slower):')
    for n in ours:
        for o in others:
            r = by_name[n] / by_name[o] if o.startswith('floor') else by_name[o] / by_name[n]
            print(f'  {n} vs {o}: {r:.2f}x')
    encrypted = [n for n in by_name if n.endswith(', TLS')]
    if encrypted:
        print('\nencrypted fetch (TLS time over the same client\'s plain time; ours against FreeTDS over TLS,'
              ' beside the same against plain FreeTDS):')
        freetds_tls, freetds = by_name.get('(c) FreeTDS db-lib, TLS'), by_name.get('(c) FreeTDS db-lib')
        for n in encrypted:
            base = by_name.get(n[:-len(', TLS')])
            line = f'  {n}: {by_name[n] / base:.2f}x its plain time' if base else f'  {n}:'
            if freetds_tls and freetds and not n.startswith('(c)'):
                line += (f'; vs FreeTDS over TLS {freetds_tls / by_name[n]:.2f}x'
                         f' (plain: {freetds / base:.2f}x)' if base else '')
            print(line)


def login_table(kvor, port, runs, count):
    print(f'\nlogin: {count} connections opened and closed, median of {runs} runs')
    print('| mode | seconds | connections/s |')
    print('|---|---:|---:|')
    for mode, label in (('login', 'TMSSQLConnection, no pooling'), ('login-pooled', 'MSConnectionPool'),
                        ('connection', 'TMSConnection, Pooling off'),
                        ('connection-pooled', 'TMSConnection, Pooling on')):
        n = count * 10 if mode.endswith('pooled') else count
        secs, _, done = median_run(runs, lambda: ([kvor, mode, str(port), str(n)], None))
        print(f'| {label} ({done}) | {secs:.3f} | {done / secs:,.0f} |')


def insert_table(kvor, work, runs, count):
    """Array DML and the loader at a server that records what its clients send: the
    request bytes. The Python test server's executing of the rows dominates the wall
    time, so the rate of building requests is taken over the client's own processor time."""
    print(f'\ninsert: {count} rows (int, nvarchar, float, datetime2), '
          f'median of {runs} runs (the test server executes them)')
    print('| client | seconds | rows/s | request MB | client CPU s | request MB/s (wall) | request MB/s (client CPU) |')
    print('|---|---:|---:|---:|---:|---:|---:|')
    for mode, label in (('insert', 'array DML (ExecuteBatch)'), ('loader', 'TMSLoader')):
        insert_row(kvor, work, runs, count, mode, label)


def insert_row(kvor, work, runs, count, mode, label):
    secs_all, cpu_all, sent_all = [], [], []
    for i in range(runs):
        record = os.path.join(work, f'record-{mode}-{i}')
        os.makedirs(record)
        server = Server(work, [], record=record)
        try:
            out, _ = run_measured([kvor, mode, str(server.port), str(count)])
        finally:
            server.stop()
        if out['count'] != count:
            raise RuntimeError(f'{mode} reported {out["count"]} rows, not {count}')
        secs_all.append(out['seconds'])
        cpu_all.append(out['cpu_seconds'])
        sent_all.append(sum(os.path.getsize(os.path.join(record, f)) for f in os.listdir(record)))
    secs, cpu, sent = statistics.median(secs_all), statistics.median(cpu_all), statistics.median(sent_all)
    print(f'| {label} | {secs:.3f} | {count / secs:,.0f} | {sent / 1e6:.1f} | {cpu:.3f} | {sent / secs / 1e6:.1f} | '
          f'{sent / cpu / 1e6:.1f} |')


def dump_table(kvor, work, runs, counts):
    """TMSDump of a table straight into a file, then the file run back into the emptied
    table through TMSScript and, beside it, through FreeTDS tsql (the same statements, one
    batch each, as the script runs them): the times, the script's size and the peak
    memory at two row counts (flat memory: the same peak for both)."""
    print(f'\ndump: TMSDump.BackupToFile of a table (int, nvarchar, decimal, datetime2(7), varbinary), '
          f'restored through TMSScript.ExecuteFile and through tsql, median of {runs} runs')
    print('| rows | dump s | rows/s | script MB | dump peak MB | TMSScript restore s | restore peak MB | '
          'tsql s | tsql peak MB | TMSScript vs tsql |')
    print('|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|')
    server = Server(work, [])
    try:
        for count in counts:
            run_measured([kvor, 'dump-fill', str(server.port), str(count)])
            out_file = os.path.join(work, f'dump-{count}.sql')
            secs_all, peaks = [], []
            for _ in range(runs):
                out, peak = run_measured([kvor, 'dump', str(server.port), str(count), out_file])
                if out['count'] != count:
                    raise RuntimeError(f'dump wrote {out["count"]} rows, not {count}')
                secs_all.append(out['seconds'])
                peaks.append(peak)
            restore, restore_peak, tsql, tsql_peak = restore_runs(kvor, work, server.port, runs, count, out_file)
            secs = statistics.median(secs_all)
            tsql_text = f'{tsql:.3f} | {tsql_peak / 1024:.1f} | {tsql / restore:.2f}x' if tsql else 'n/a | n/a | n/a'
            print(f'| {count:,} | {secs:.3f} | {count / secs:,.0f} | {out["bytes"] / 1e6:.1f} | '
                  f'{statistics.median(peaks) / 1024:.1f} | {restore:.3f} | {restore_peak / 1024:.1f} | {tsql_text} |')
    finally:
        server.stop()


def restore_runs(kvor, work, port, runs, count, dump_file):
    """Median seconds and peak KB of the restore through TMSScript and through tsql (0 when
    tsql is missing); each run starts from the emptied table and must leave count rows."""
    tsql = shutil.which('tsql')
    batches = dump_file + '.go'
    with open(dump_file, encoding='utf-8') as f, open(batches, 'w', encoding='utf-8') as g:
        for line in f:
            g.write(line)
            if line.rstrip().endswith(';'):
                g.write('go\n')
    conf = os.path.join(work, 'freetds-tsql.conf')
    with open(conf, 'w') as f:
        f.write('[global]\n\ttds version = 7.4\n\tclient charset = UTF-8\n')
    ours, ours_peak, theirs, theirs_peak = [], [], [], []
    for _ in range(runs):
        out, peak = run_measured([kvor, 'restore', str(port), str(count), dump_file])
        if out['count'] != count:
            raise RuntimeError(f'TMSScript restored {out["count"]} rows, not {count}')
        ours.append(out['seconds'])
        ours_peak.append(peak)
        if not tsql:
            continue
        run_measured([kvor, 'empty', str(port), str(count)])
        with open(batches, 'rb') as stdin:
            start = time.monotonic()
            r = subprocess.run(['/usr/bin/time', '-f', 'peak_kb=%M', tsql, '-H', '127.0.0.1', '-p', str(port),
                                '-U', 'test', '-P', 'Test-Passw0rd'], stdin=stdin, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=dict(os.environ, FREETDSCONF=conf))
            theirs.append(time.monotonic() - start)
        if r.returncode:
            raise RuntimeError(f'tsql failed: {r.stderr.decode(errors="replace")[-2000:]}')
        theirs_peak.append(int(r.stderr.decode().strip().splitlines()[-1].split('=')[1]))
        back, _ = run_measured([kvor, 'count', str(port), str(count)])
        if back['count'] != count:
            raise RuntimeError(f'tsql restored {back["count"]} rows, not {count}')
    median = statistics.median
    return (median(ours), median(ours_peak), median(theirs) if theirs else 0,
            median(theirs_peak) if theirs_peak else 0)


if __name__ == '__main__':
    main()
