#!/usr/bin/env python3
"""Records what FreeTDS tsql and tedious send for one SQL batch of about 140 KB (UTF-16) with a
packet size of 512, without TLS: python3 record_batches.py OUTDIR.

Writes OUTDIR/<client>.tds (the client's bytes as the server received them: PRELOGIN, LOGIN7,
then its requests) and OUTDIR/<client>.sql (UTF-8: the text of the large batch as the client
sends it). A client that is not installed is left out with a message; the batch must come back
from the server intact, else the script fails.
"""
import os
import shutil
import sys

from support import (PASSWORD, USER, ServerProcess, batch_text, have_tedious, recorded_messages,
                     scratch, tedious, tsql)
from packets import PT_SQLBATCH

PACKET_SIZE = 512
# Text in and beyond the BMP and an escaped quote, so that code units and surrogate pairs fall
# across packet boundaries; 280 packets, so that the packet ids wrap.
UNIT = "abc é 世界 😀 '' xyz "
VALUE = UNIT.replace("''", "'") * 3900
SQL = "SELECT N'" + UNIT * 3900 + "' AS big"


def run_tsql(port, d):
    out, err = tsql(port, SQL + '\ngo\n', d)
    if VALUE not in out:
        raise RuntimeError('tsql did not get the value back: ' + (out + err)[-2000:])
    return SQL + '\n'            # tsql ends every line of a batch with a newline


def run_tedious(port, _d):
    out = tedious({'port': port, 'user': USER, 'password': PASSWORD, 'packetSize': PACKET_SIZE,
                   'steps': [{'batch': SQL}]})
    if out.get('results', [{}])[0].get('rows') != [[VALUE]]:
        raise RuntimeError('tedious did not get the value back: ' + str(out)[-2000:])
    return SQL


CLIENTS = [('tsql', run_tsql, lambda: shutil.which('tsql'), 'FreeTDS tsql (Debian freetds-bin)'),
           ('tedious', run_tedious, have_tedious, 'tedious (npm ci in tools/tdsserver/peers)')]


def record(name, run, outdir):
    d = scratch(f'tdsserver-record-{name}-')
    rec = os.path.join(d, 'rec')
    # the server grants 512 whatever the client asks: FreeTDS asks for at least 4096
    server = ServerProcess({'engine': 'sqlengine', 'record': rec, 'packet_size': PACKET_SIZE}, d)
    try:
        text = run(server.port, d)
    finally:
        server.stop()
    (recording,) = os.listdir(rec)
    last = recorded_messages(os.path.join(rec, recording))[-1]
    if last[0] != PT_SQLBATCH or batch_text(last[2]) != text:
        raise RuntimeError(f'{name}: the recording does not end with the batch')
    shutil.copyfile(os.path.join(rec, recording), os.path.join(outdir, name + '.tds'))
    with open(os.path.join(outdir, name + '.sql'), 'w', encoding='utf-8', newline='') as f:
        f.write(text)


def main(outdir):
    os.makedirs(outdir, exist_ok=True)
    for name, run, available, what in CLIENTS:
        for ext in ('.tds', '.sql'):
            if os.path.exists(os.path.join(outdir, name + ext)):
                os.remove(os.path.join(outdir, name + ext))
        if not available():
            print(f'{name}: not recorded, {what} is not installed')
            continue
        record(name, run, outdir)
        print(f'{name}: recorded in {os.path.join(outdir, name + ".tds")}')


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
