# The gateway's side of the echo tests: runs in the peer namespace (whose
# kernel is told not to answer echo requests itself), reads each echo request
# and answers as the mode says. Prints "ready" once it listens.
#   reply        an echo reply, as the kernel would give it
#   foreign      an echo reply with another identifier
#   options      an echo reply in an IP packet with options (header of 24 bytes)
#   short        an ICMP message of four bytes
#   unreachable  a destination-unreachable message quoting the request
#   unreachable-foreign  the same, quoting a request with another identifier
import socket
import struct
import sys


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmp(kind, code, rest):
    body = struct.pack('!BBH', kind, code, 0) + rest
    return struct.pack('!BBH', kind, code, checksum(body)) + rest


mode = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
if mode == 'options':
    s.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, b'\x01\x01\x01\x00')
print('ready', flush=True)
while True:
    packet, (source, _) = s.recvfrom(2048)
    header = (packet[0] & 0x0F) * 4
    request = packet[header:]
    if len(request) < 8 or request[0] != 8:
        continue
    ident, sequence = struct.unpack('!HH', request[4:8])
    if mode in ('reply', 'options'):
        answer = icmp(0, 0, request[4:])
    elif mode == 'foreign':
        answer = icmp(0, 0, struct.pack('!HH', ident ^ 0x5555, sequence) + request[8:])
    elif mode == 'short':
        answer = icmp(0, 0, b'')[:4]
    elif mode == 'unreachable':
        answer = icmp(3, 1, b'\0\0\0\0' + packet[:header + 8])
    elif mode == 'unreachable-foreign':
        quoted = bytearray(packet[:header + 8])
        quoted[header + 4] ^= 0x55
        answer = icmp(3, 1, b'\0\0\0\0' + bytes(quoted))
    else:
        sys.exit('unknown mode ' + mode)
    s.sendto(answer, (source, 0))
