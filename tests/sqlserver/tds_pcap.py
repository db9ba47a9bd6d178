# Wraps TDS messages (hex, one a line, on stdin) into a pcap of one client-to-server
# TCP stream on port 1433 and prints what tshark's TDS dissector makes of it.
import struct, subprocess, sys, tempfile

fields = sys.argv[1:]
msgs = [bytes.fromhex(l.strip()) for l in sys.stdin if l.strip()]
out = bytearray(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 262144, 101))
seq = 1000
# Long messages go out in segments of at most 16000 bytes.
segments = [m[k:k + 16000] for m in msgs for k in range(0, max(len(m), 1), 16000)]
for i, m in enumerate(segments):
    tcp = struct.pack('>HHIIBBHHH', 40000, 1433, seq, 1, 5 << 4, 0x18, 65535, 0, 0)
    ip = struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp) + len(m), i & 0xFFFF, 0, 64, 6, 0,
                     bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
    pkt = ip + tcp + m
    out += struct.pack('<IIII', i, 0, len(pkt), len(pkt)) + pkt
    seq += len(m)
with tempfile.NamedTemporaryFile(suffix='.pcap') as f:
    f.write(out); f.flush()
    args = ['tshark', '-r', f.name, '-d', 'tcp.port==1433,tds', '-o', 'tds.desegment_buffers:TRUE', '-Y', 'tds',
            '-T', 'fields', '-E', 'separator=;', '-E', 'aggregator=|']
    args += fields
    sys.stdout.write(subprocess.run(args, capture_output=True, text=True).stdout)
