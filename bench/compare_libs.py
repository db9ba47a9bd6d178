#!/usr/bin/env python3
"""Runs fetch modes of kvor_bench with two builds of the shared libraries, alternating them run by
run against one test server, and prints medians side by side (wall and processor seconds of the
fetch, user and system seconds and peak resident set of the whole process, through GNU time).
kvor_bench finds its libraries through RUNPATH, which LD_LIBRARY_PATH overrides: the same client
runs with either build. Usage:

    bench/compare_libs.py BUILD_DIR OLD_LIB_DIR NEW_LIB_DIR [--runs N] [--rows N]
        [--modes recordset,query,...] [--pause SECONDS]
    bench/compare_libs.py --builds OLD_BUILD_DIR NEW_BUILD_DIR [...]

--pause sleeps before every run (memory the system took back while it was idle). --builds
compares two trees whose headers differ: each build runs its own kvor_bench with its own
libraries. Modes ending in -tls run against a second server that requires TLS."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import run_bench


def run_once(kvor, lib_dir, mode, port, sql):
    """(fetch seconds, fetch processor seconds, user s, system s, peak KB) of one process."""
    env = dict(os.environ, LD_LIBRARY_PATH=lib_dir) if lib_dir else None
    r = subprocess.run(['/usr/bin/time', '-f', 'time=%U %S %M', kvor, mode, str(port), sql],
                       capture_output=True, env=env)
    err = r.stderr.decode(errors='replace')
    if r.returncode:
        raise RuntimeError(f'{mode} with {lib_dir} failed: {err[-2000:]}')
    user, system, peak = err.strip().splitlines()[-1].split('=')[1].split()
    out = json.loads(r.stdout.decode().strip().splitlines()[-1])
    return out['seconds'], out['cpu_seconds'], float(user), float(system), int(peak)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('build', nargs='?')
    ap.add_argument('old')
    ap.add_argument('new', nargs='?')
    ap.add_argument('--builds', action='store_true')
    ap.add_argument('--runs', type=int, default=7)
    ap.add_argument('--rows', type=int, default=1000000)
    ap.add_argument('--modes', default='recordset,query,recordset-stream,query-uni')
    ap.add_argument('--pause', type=float, default=0)
    a = ap.parse_args()
    if a.builds:
        a.new, a.old = a.old, a.build  # the positionals fill from the left
        clients = {n: (os.path.join(os.path.abspath(d), 'bench', 'kvor_bench'), None)
                   for n, d in (('old', a.old), ('new', a.new))}
    else:
        kvor = os.path.join(os.path.abspath(a.build), 'bench', 'kvor_bench')
        clients = {n: (kvor, os.path.abspath(d)) for n, d in (('old', a.old), ('new', a.new))}
    modes = a.modes.split(',')
    work = tempfile.mkdtemp(prefix='kvor-compare-')
    results = {}
    servers = []
    try:
        plain = run_bench.Server(work, [a.rows])
        servers.append(plain)
        tls = None
        if any(m.endswith('-tls') for m in modes):
            tls = run_bench.Server(work, [a.rows], tls=True)
            servers.append(tls)
        sql = run_bench.select_of(a.rows)
        kvor_new = clients['new'][0]
        for server, mode in ((plain, 'floor'), (tls, 'floor-tls')):
            if server:  # the server builds the result
                run_bench.run_measured([kvor_new, mode, str(server.port), sql])
        print(f'{a.rows} rows, {a.runs} runs of each, pause {a.pause} s; load average before: '
              f'{run_bench.load_average()}')
        for i in range(a.runs):
            for mode in modes:
                port = (tls if mode.endswith('-tls') else plain).port
                for name in (('old', 'new') if i % 2 == 0 else ('new', 'old')):
                    time.sleep(a.pause)
                    kvor, lib_dir = clients[name]
                    results.setdefault((mode, name), []).append(run_once(kvor, lib_dir, mode, port, sql))
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f'load average after: {run_bench.load_average()}\n')
    print('| mode | library | wall s | CPU s | user s | system s | peak MB |')
    print('|---|---|---:|---:|---:|---:|---:|')
    for mode in modes:
        for name in ('old', 'new'):
            runs = results[(mode, name)]
            wall, cpu, user, system, peak = (statistics.median(r[k] for r in runs) for k in range(5))
            print(f'| {mode} | {name} | {wall:.3f} | {cpu:.3f} | {user:.2f} | {system:.2f} | {peak / 1024:.1f} |')


if __name__ == '__main__':
    main()
