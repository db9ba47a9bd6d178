"""Shared helpers of the server's tests: a server on a free port, test certificates made with
the openssl CLI, and the peer clients (FreeTDS tsql, tedious)."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PEERS = os.path.join(ROOT, 'peers')
sys.path.insert(0, ROOT)
sys.path.insert(0, HERE)

USER, PASSWORD = 'test', 'Test-Passw0rd'


def scratch(prefix):
    """A temporary directory removed when the test process ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    atexit.register(shutil.rmtree, d, True)
    return d


class ServerProcess:
    """tdsserver.py in a child process, with the stub engine unless the config says otherwise."""

    def __init__(self, config=None, workdir=None, args=()):
        self.dir = workdir or scratch('tdsserver-')
        cfg = {'engine': 'stub_engine'}
        cfg.update(config or {})
        tag = uuid.uuid4().hex[:12]
        cfg_path = os.path.join(self.dir, f'config-{tag}.json')
        with open(cfg_path, 'w') as f:
            json.dump(cfg, f)
        ready = os.path.join(self.dir, f'port-{tag}')
        env = dict(os.environ, PYTHONPATH=HERE + os.pathsep + os.environ.get('PYTHONPATH', ''))
        self.log = open(os.path.join(self.dir, f'server-{tag}.log'), 'w+')
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, 'tdsserver.py'),
                                      '--port', '0', '--ready-file', ready, '--config', cfg_path,
                                      *args],
                                     env=env, stdout=self.log, stderr=self.log)
        deadline = time.time() + 20
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.time() > deadline:
                self.log.seek(0)
                raise RuntimeError('server did not start: ' + self.log.read())
            time.sleep(0.05)
        time.sleep(0.02)
        with open(ready) as f:
            self.port = int(f.read())

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        """Stops the server; a Python traceback in its log (a fault inside the server, not a
        refused request) fails the test that stops it."""
        self.proc.terminate()
        self.proc.wait(10)
        log = self.output()
        self.log.close()
        if 'Traceback' in log:
            raise AssertionError('the server failed inside:\n' + log)


def recorded_messages(path):
    """The messages of a recorded client stream: [(type, status, payload, [packet headers])],
    a header being (type, status, length, spid, packet id, window)."""
    from packets import HEADER, ST_EOM
    with open(path, 'rb') as f:
        data = f.read()
    out, pos, headers, parts = [], 0, [], []
    while pos < len(data):
        if pos + 8 > len(data):
            raise ValueError(f'{path}: a packet header is cut at byte {pos}')
        header = HEADER.unpack_from(data, pos)
        if header[2] < 8 or pos + header[2] > len(data):
            raise ValueError(f'{path}: packet at byte {pos} has length {header[2]}')
        headers.append(header)
        parts.append(data[pos + 8:pos + header[2]])
        pos += header[2]
        if header[1] & ST_EOM:
            out.append((headers[0][0], headers[0][1], b''.join(parts), headers))
            headers, parts = [], []
    if headers:
        raise ValueError(f'{path}: the last message has no end-of-message packet')
    return out


def batch_text(payload):
    """The SQL text of a SQL batch of TDS 7.2 on (ALL_HEADERS, then UTF-16)."""
    skip = int.from_bytes(payload[:4], 'little')
    return payload[skip:].decode('utf-16-le')


def openssl(*args, cwd):
    subprocess.run(['openssl', *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(d):
    """A test CA and server certificates: valid, expired, wrong host name, untrusted root."""
    if not shutil.which('openssl'):
        return None
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem',
            '-days', '2', '-subj', '/CN=kvor test CA', cwd=d)
    openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'other-ca.key', '-out',
            'other-ca.pem', '-days', '2', '-subj', '/CN=other CA', cwd=d)

    def server_cert(name, cn, san, ca='ca', days='2', start=None):
        with open(os.path.join(d, name + '.ext'), 'w') as f:
            f.write(f'subjectAltName={san}\nbasicConstraints=CA:FALSE\n')
        openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', name + '.key', '-out',
                name + '.csr', '-subj', f'/CN={cn}', cwd=d)
        args = ['x509', '-req', '-in', name + '.csr', '-CA', ca + '.pem', '-CAkey', ca + '.key',
                '-CAcreateserial', '-out', name + '.pem', '-extfile', name + '.ext']
        if start:
            # expired: valid for one day, ending yesterday (x509 -not_before/-not_after need 3.0+)
            args += ['-not_before', start[0], '-not_after', start[1]]
        else:
            args += ['-days', days]
        openssl(*args, cwd=d)
    server_cert('valid', 'localhost', 'DNS:localhost,IP:127.0.0.1')
    server_cert('wronghost', 'elsewhere.invalid', 'DNS:elsewhere.invalid')
    server_cert('untrusted', 'localhost', 'DNS:localhost,IP:127.0.0.1', ca='other-ca')
    try:
        server_cert('expired', 'localhost', 'DNS:localhost,IP:127.0.0.1',
                    start=('20200101000000Z', '20200102000000Z'))
    except subprocess.CalledProcessError:
        pass
    return d


def have_tedious():
    return shutil.which('node') and os.path.isdir(os.path.join(PEERS, 'node_modules', 'tedious'))


def tedious(job):
    """Runs peers/client.js with a job; returns its JSON result."""
    r = subprocess.run(['node', os.path.join(PEERS, 'client.js'), '-'], input=json.dumps(job),
                       capture_output=True, text=True, timeout=60)
    if not r.stdout.strip():
        raise RuntimeError('tedious client failed: ' + r.stderr)
    return json.loads(r.stdout)


def tsql(port, script, d, user=USER, password=PASSWORD, version='7.4', encryption='off',
         database=None):
    """Runs FreeTDS tsql with a freetds.conf of its own; returns (stdout, stderr)."""
    conf = os.path.join(d, f'freetds-{port}-{version}-{encryption}.conf')
    with open(conf, 'w') as f:
        f.write(f'[kvor]\n\thost = 127.0.0.1\n\tport = {port}\n\ttds version = {version}\n'
                f'\tencryption = {encryption}\n\tclient charset = UTF-8\n')
    args = ['tsql', '-S', 'kvor', '-U', user, '-P', password, '-o', 'q']
    if database:
        args += ['-D', database]
    r = subprocess.run(args, input=script, capture_output=True, encoding='utf-8',
                       errors='replace', timeout=60,
                       env=dict(os.environ, FREETDSCONF=conf))
    return r.stdout, r.stderr
