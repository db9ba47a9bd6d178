"""PRELOGIN: the option exchange, the encryption decision and the TLS handshake inside PRELOGIN
packets."""
import ssl
import struct

from packets import PT_PRELOGIN, ProtocolError, packetize

OPT_VERSION, OPT_ENCRYPTION, OPT_INSTOPT, OPT_THREADID, OPT_MARS, OPT_TRACEID, OPT_FEDAUTH = range(7)
OPT_TERMINATOR = 0xFF

ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0, 1, 2, 3

# Server setting (configuration "encryption") -> answer for each client request.
# Client: 0 off, 1 on, 2 not supported, 3 required.
ANSWERS = {
    'off': {0: ENCRYPT_OFF, 1: ENCRYPT_ON, 2: ENCRYPT_NOT_SUP, 3: ENCRYPT_ON},
    'on': {0: ENCRYPT_ON, 1: ENCRYPT_ON, 2: ENCRYPT_REQ, 3: ENCRYPT_ON},
    'required': {0: ENCRYPT_REQ, 1: ENCRYPT_REQ, 2: ENCRYPT_REQ, 3: ENCRYPT_REQ},
    'not_supported': {0: ENCRYPT_NOT_SUP, 1: ENCRYPT_NOT_SUP, 2: ENCRYPT_NOT_SUP,
                      3: ENCRYPT_NOT_SUP},
}


def parse_options(payload):
    """{token: data} of a PRELOGIN payload; every offset and length is checked."""
    options = {}
    pos = 0
    while True:
        if pos >= len(payload):
            raise ProtocolError('PRELOGIN option table without terminator')
        token = payload[pos]
        if token == OPT_TERMINATOR:
            break
        if pos + 5 > len(payload):
            raise ProtocolError('PRELOGIN option table truncated')
        offset, length = struct.unpack('>HH', payload[pos + 1:pos + 5])
        if offset + length > len(payload):
            raise ProtocolError(f'PRELOGIN option {token} points outside the message')
        options[token] = payload[offset:offset + length]
        pos += 5
    return options


def build_options(items):
    """PRELOGIN payload from [(token, data)] in order."""
    table_len = 5 * len(items) + 1
    table, data = [], []
    offset = table_len
    for token, value in items:
        table.append(struct.pack('>BHH', token, offset, len(value)))
        data.append(value)
        offset += len(value)
    return b''.join(table) + b'\xff' + b''.join(data)


class PreloginResult:
    def __init__(self, client_encrypt, answer, instance, mars):
        self.client_encrypt = client_encrypt
        self.answer = answer
        self.instance = instance
        self.mars = mars

    @property
    def tls(self):
        """'none', 'login' (TLS for LOGIN7 only) or 'full'."""
        if self.answer == ENCRYPT_NOT_SUP or (self.answer == ENCRYPT_OFF and
                                              self.client_encrypt == ENCRYPT_NOT_SUP):
            return 'none'
        return 'login' if self.answer == ENCRYPT_OFF else 'full'


def answer_prelogin(payload, config):
    """Parse the client's PRELOGIN and build the reply payload."""
    opts = parse_options(payload)
    if OPT_VERSION not in opts:
        raise ProtocolError('PRELOGIN without VERSION')
    client_encrypt = opts.get(OPT_ENCRYPTION, b'\x02')[:1] or b'\x02'
    client_encrypt = client_encrypt[0] & 0x03      # bit 0x80 (certificate authentication) ignored
    setting = config.encryption if config.has_certificate() else 'not_supported'
    answer = ANSWERS[setting][client_encrypt]
    inst = opts.get(OPT_INSTOPT, b'\x00').split(b'\x00')[0].decode('latin-1')
    instopt = b'\x00'
    if inst and inst.upper() not in ('MSSQLSERVER', config.instance.upper()):
        instopt = b'\x01'
    mars = bool(opts.get(OPT_MARS, b'\x00')[:1] == b'\x01') and config.mars
    items = [(OPT_VERSION, config.server_version_bytes() + b'\x00\x00'),
             (OPT_ENCRYPTION, bytes([answer])),
             (OPT_INSTOPT, instopt),
             (OPT_THREADID, b''),
             (OPT_MARS, b'\x01' if mars else b'\x00')]
    return PreloginResult(client_encrypt, answer, inst, mars), build_options(items), instopt == b'\x01'


def tls_context(config):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(config.certificate, config.key)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if config.tls_max_version == '1.2':
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if config.tls_ciphers:
        ctx.set_ciphers(config.tls_ciphers)
    ctx.options |= ssl.OP_NO_TICKET
    ctx.num_tickets = 0
    return ctx


def handshake(reader, transport, ctx, packet_size=4096):
    """Runs the server side of the TLS handshake whose records travel in PRELOGIN packets.

    Returns the SSLObject and its BIOs for `Transport.start_tls`.
    """
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=True)
    while True:
        try:
            obj.do_handshake()
            finished = True
        except ssl.SSLWantReadError:
            finished = False
        except ssl.SSLError as e:
            data = outgoing.read()
            if data:
                transport.send(packetize(PT_PRELOGIN, data, packet_size))
            raise ProtocolError(f'TLS handshake failed: {e}') from e
        data = outgoing.read()
        if data:
            transport.send(packetize(PT_PRELOGIN, data, packet_size))
        if finished:
            return obj, incoming, outgoing
        ptype, _status, payload = reader.read_message()
        if ptype != PT_PRELOGIN:
            raise ProtocolError(f'packet type {ptype} during the TLS handshake')
        incoming.write(payload)
