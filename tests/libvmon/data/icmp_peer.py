# The gateway's side of the echo tests: runs in the peer namespace (whose
# kernel is told not to answer echo requests itself), reads the first echo
# request and answers as the mode says; a second mode names a message sent
# right after the first (the probe must pass over the first and take the
# second). Later requests (a fresh probe sends two) go unanswered: an answer
# to them could reach the probe of the next test case. Prints "ready" once it
# listens.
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


def answer(mode, packet, header, request, ident, sequence):
    if mode in ('reply', 'options'):
        return icmp(0, 0, request[4:])
    if mode == 'foreign':
        return icmp(0, 0, struct.pack('!HH', ident ^ 0x5555, sequence) + request[8:])
    if mode == 'short':
        return icmp(0, 0, b'')[:4]
    if mode == 'unreachable':
        return icmp(3, 1, b'\0\0\0\0' + packet[:header + 8])
    if mode == 'unreachable-foreign':
        quoted = bytearray(packet[:header + 8])
        quoted[header + 4] ^= 0x55
        return icmp(3, 1, b'\0\0\0\0' + bytes(quoted))
    sys.exit('unknown mode ' + mode)


modes = sys.argv[1:]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
if 'options' in modes:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, b'\x01\x01\x01\x00')
print('ready', flush=True)
while True:
    packet, (source, _) = s.recvfrom(2048)
    header = (packet[0] & 0x0F) * 4
    request = packet[header:]
    if len(request) < 8 or request[0] != 8:
        continue
    ident, sequence = struct.unpack('!HH', request[4:8])
    for mode in modes:
        s.sendto(answer(mode, packet, header, request, ident, sequence), (source, 0))
    break
