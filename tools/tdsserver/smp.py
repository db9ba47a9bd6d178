"""MARS: the server side of the Session Multiplexing Protocol (SYN, ACK, DATA, FIN, windows)."""
import queue
import struct
import threading

from packets import ConnectionClosed, ProtocolError

SMID = 0x53
SYN, ACK, FIN, DATA = 0x01, 0x02, 0x04, 0x08
HDR = struct.Struct('<BBHIII')
WINDOW = 4


class SmpSession:
    def __init__(self, mux, sid):
        self.mux = mux
        self.sid = sid
        self.send_seq = 0
        self.peer_window = WINDOW
        self.recv_seq = 0
        self.recv_window = WINDOW
        self.data = queue.Queue()
        self.cond = threading.Condition()
        self.closed = False

    # -- called by the connection's reader
    def on_packet(self, flags, seq, window, payload):
        with self.cond:
            if window < self.peer_window and not (flags & SYN):
                raise ProtocolError('SMP window moved backwards')
            self.peer_window = window
            self.cond.notify_all()
        if flags == DATA:
            if seq != self.recv_seq + 1 or seq > self.recv_window:
                raise ProtocolError(f'SMP DATA sequence {seq} unexpected')
            self.recv_seq = seq
            self.data.put(payload)
        elif flags == FIN:
            self.closed = True
            self.data.put(b'')
            self.mux.transmit(self, FIN)
        elif flags != ACK:
            raise ProtocolError(f'SMP flags {flags:#x} not valid')

    # -- the session's byte source for its PacketReader
    def recv(self):
        data = self.data.get()
        if not data:
            raise ConnectionClosed('SMP session closed')
        self.recv_window += 1
        self.mux.transmit(self, ACK)
        return data

    def send(self, data):
        """Sends TDS packets, one SMP DATA packet each as SQL Server does, waiting for the
        peer's window before each."""
        pos = 0
        while pos < len(data):
            length = int.from_bytes(data[pos + 2:pos + 4], 'big') if len(data) - pos >= 8 else 0
            end = pos + length if 8 <= length <= len(data) - pos else len(data)
            with self.cond:
                while self.send_seq + 1 > self.peer_window:
                    if self.closed or self.mux.dead:
                        raise ConnectionClosed('SMP session closed')
                    self.cond.wait(0.5)
            self.mux.transmit(self, DATA, data[pos:end])
            pos = end


class SmpMux:
    def __init__(self, transport, reader, on_new_session):
        self.transport = transport
        self.reader = reader              # PacketReader of the connection (used as a byte buffer)
        self.sessions = {}
        self.on_new_session = on_new_session
        self.lock = threading.Lock()
        self.dead = False

    def transmit(self, session, flags, payload=b''):
        # numbering and writing under one lock, so that an ACK never overtakes the DATA it counts
        with self.lock:
            if flags == DATA:
                session.send_seq += 1
            hdr = HDR.pack(SMID, flags, session.sid, 16 + len(payload), session.send_seq,
                           session.recv_window)
            self.transport.send(hdr + payload)

    def run(self):
        """Reads SMP packets until the connection ends."""
        try:
            while True:
                smid, flags, sid, length, seq, window = HDR.unpack(self.reader.read_exact(16))
                if smid != SMID or length < 16:
                    raise ProtocolError('bad SMP header')
                payload = self.reader.read_exact(length - 16) if length > 16 else b''
                if flags == SYN:
                    if sid in self.sessions:
                        raise ProtocolError(f'SMP SYN for open session {sid}')
                    s = SmpSession(self, sid)
                    s.peer_window = window
                    self.sessions[sid] = s
                    self.on_new_session(s)
                    continue
                s = self.sessions.get(sid)
                if s is None:
                    raise ProtocolError(f'SMP packet for unknown session {sid}')
                s.on_packet(flags, seq, window, payload)
                if s.closed:
                    del self.sessions[sid]
        finally:
            self.dead = True
            for s in self.sessions.values():
                s.closed = True
                s.data.put(b'')
                with s.cond:
                    s.cond.notify_all()
