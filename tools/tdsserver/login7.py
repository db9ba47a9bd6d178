"""LOGIN7: the whole record parsed, every offset and length checked, passwords de-obfuscated."""
import struct
from dataclasses import dataclass

from packets import ProtocolError
from tdstypes import TDS72

FIXED_70 = 86          # fixed part up to SSPI/AtchDBFile (TDS 7.0 and 7.1)
FIXED_72 = 94          # with ChangePassword and SSPILong

# (field, offset of ib/cch in the fixed part)
STRING_FIELDS = [('host', 36), ('user', 40), ('password', 44), ('app', 48), ('server', 52),
                 ('extension', 56), ('library', 60), ('language', 64), ('database', 68)]
MAX_CHARS = 128


@dataclass
class Login:
    tds_version: int = 0
    packet_size: int = 4096
    client_prog_ver: int = 0
    client_pid: int = 0
    connection_id: int = 0
    option_flags1: int = 0
    option_flags2: int = 0
    type_flags: int = 0
    option_flags3: int = 0
    client_lcid: int = 0
    host: str = ''
    user: str = ''
    password: str = ''
    app: str = ''
    server: str = ''
    library: str = ''
    language: str = ''
    database: str = ''
    new_password: str = ''
    change_password: bool = False
    read_only: bool = False
    sspi: bytes = b''
    features: dict = None


def deobfuscate(data):
    """The LOGIN7 password rule undone: XOR 0xA5, then swap the two 4-bit halves."""
    out = bytearray()
    for b in data:
        b ^= 0xA5
        out.append(((b & 0x0F) << 4) | (b >> 4))
    return bytes(out)


def obfuscate(data):
    return bytes((((b & 0x0F) << 4) | (b >> 4)) ^ 0xA5 for b in data)


def parse_login7(payload):
    if len(payload) < FIXED_70:
        raise ProtocolError(f'LOGIN7 of {len(payload)} bytes is shorter than its fixed part')
    length, version, packet_size, prog_ver, pid, conn_id = struct.unpack_from('<IIIIII', payload)
    if length > len(payload) or length < FIXED_70:
        raise ProtocolError(f'LOGIN7 length {length} does not match the {len(payload)} bytes sent')
    record = payload[:length]
    login = Login(tds_version=version, packet_size=packet_size, client_prog_ver=prog_ver,
                  client_pid=pid, connection_id=conn_id)
    login.option_flags1, login.option_flags2, login.type_flags, login.option_flags3 = \
        record[24:28]
    login.client_lcid = struct.unpack_from('<I', record, 32)[0]
    fixed = FIXED_72 if version >= TDS72 and length >= FIXED_72 else FIXED_70

    def field_bytes(pos, units=2, name='field'):
        ib, cch = struct.unpack_from('<HH', record, pos)
        if cch == 0:
            return b''
        end = ib + cch * units
        if ib < fixed or end > length:
            raise ProtocolError(f'LOGIN7 {name} (offset {ib}, length {cch}) lies outside the record')
        return record[ib:end]

    def text(data, name):
        if len(data) // 2 > MAX_CHARS:
            raise ProtocolError(f'LOGIN7 {name} exceeds {MAX_CHARS} characters')
        return data.decode('utf-16-le', errors='replace')

    feature_ext_at = None
    for name, pos in STRING_FIELDS:
        if name == 'extension':
            # with fExtension (OptionFlags3 0x10) ibExtension points to a 4-byte offset of the
            # feature extension block
            ib, cch = struct.unpack_from('<HH', record, pos)
            if login.option_flags3 & 0x10 and cch:
                if cch < 4 or ib < fixed or ib + 4 > length:
                    raise ProtocolError('LOGIN7 extension offset lies outside the record')
                feature_ext_at = struct.unpack_from('<I', record, ib)[0]
            continue
        data = field_bytes(pos, name=name)
        if name == 'password':
            data = deobfuscate(data)
        setattr(login, name, text(data, name))
    login.sspi = field_bytes(78, units=1, name='SSPI')
    field_bytes(82, name='AtchDBFile')
    if fixed == FIXED_72:
        login.new_password = text(deobfuscate(field_bytes(86, name='ChangePassword')),
                                  'ChangePassword')
        sspi_long = struct.unpack_from('<I', record, 90)[0]
        if sspi_long and login.sspi:
            raise ProtocolError('LOGIN7 SSPILong is not supported')
    login.change_password = bool(login.option_flags3 & 0x01)
    login.read_only = bool(login.type_flags & 0x20)
    login.features = parse_features(record, feature_ext_at, fixed) if feature_ext_at else {}
    return login


def parse_features(record, at, fixed):
    if at < fixed or at >= len(record):
        raise ProtocolError('LOGIN7 feature extension lies outside the record')
    features = {}
    pos = at
    while True:
        if pos >= len(record):
            raise ProtocolError('LOGIN7 feature extension without terminator')
        fid = record[pos]
        if fid == 0xFF:
            return features
        if pos + 5 > len(record):
            raise ProtocolError('LOGIN7 feature extension truncated')
        n = struct.unpack_from('<I', record, pos + 1)[0]
        if pos + 5 + n > len(record):
            raise ProtocolError(f'LOGIN7 feature {fid} lies outside the record')
        features[fid] = record[pos + 5:pos + 5 + n]
        pos += 5 + n
