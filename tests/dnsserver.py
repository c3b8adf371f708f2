"""A DNS server for browser tests: UDP on port 53 of a loopback address of
its own, one name with one A record, TTL 0, whose address the test changes
while it runs. Other names are refused, so a browser asking it reaches
nothing off this machine; other types of the name get an empty answer.
Every query is counted."""
import socket
import struct
import threading

A = 1
NOERROR, FORMERR, REFUSED = 0, 1, 5

# Loopback addresses tried in turn for port 53; the first free one is used.
CANDIDATES = ["127.0.0.%d" % i for i in range(77, 97)]


def parse_query(packet):
    """(id, flags, name, qtype, qclass, end of the question) of a query, or
    None when it is not one question in plain labels."""
    if len(packet) < 12 or len(packet) > 4096:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, i = [], 12
    while True:
        if i >= len(packet):
            return None
        n = packet[i]
        i += 1
        if n == 0:
            break
        # No compression pointers in a question; a label is at most 63 bytes.
        if n > 63 or i + n > len(packet):
            return None
        labels.append(packet[i:i + n].decode("ascii", "replace"))
        i += n
    if i + 4 > len(packet) or len(labels) > 127:
        return None
    qtype, qclass = struct.unpack("!HH", packet[i:i + 4])
    return qid, flags, ".".join(labels).lower(), qtype, qclass, i + 4


def answer(packet, name, address):
    """The reply to packet (bytes) for the name now at address, and the
    parsed question (None when malformed)."""
    q = parse_query(packet)
    if q is None:
        # Answers are never answered.
        if len(packet) < 12 or packet[2] & 0x80:
            return None, None
        qid = struct.unpack("!H", packet[:2])[0]
        return struct.pack("!HHHHHH", qid, 0x8000 | FORMERR, 0, 0, 0, 0), None
    qid, flags, qname, qtype, qclass, end = q
    question = packet[12:end]
    rd = flags & 0x0100
    if qname != name or qclass != 1:
        return struct.pack("!HHHHHH", qid, 0x8000 | rd | 0x80 | REFUSED, 1, 0, 0, 0) + question, q
    records = b""
    count = 0
    if qtype == A:
        # Name by pointer to the question (offset 12), TTL 0.
        records = struct.pack("!HHHIH", 0xC00C, A, 1, 0, 4) + socket.inet_aton(address)
        count = 1
    head = struct.pack("!HHHHHH", qid, 0x8400 | rd | 0x80 | NOERROR, 1, count, 0, 0)
    return head + question + records, q


class DnsServer:
    """Answers `name` with `address` (an IPv4 text) until point_to() says
    otherwise; listens on 127.0.0.x:53 (self.host) in a thread of its own.
    Raises OSError when no candidate address has port 53 free, or the
    process may not bind it."""

    def __init__(self, name, address, hosts=CANDIDATES):
        self.name = name.lower().rstrip(".")
        self.address = address
        self.lock = threading.Lock()
        self.queries = []  # (qtype, address answered) of each query for the name
        self.others = 0    # queries for other names (refused: nothing leaves the machine), or malformed
        self.sock = None
        error = None
        for host in hosts:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((host, 53))
            except OSError as e:
                s.close()
                error = e
                # Lacking the right to bind port 53 fails on every address.
                if isinstance(e, PermissionError):
                    break
                continue
            self.sock, self.host = s, host
            break
        if self.sock is None:
            raise error or OSError("no loopback address with port 53 free")
        self.sock.settimeout(0.1)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def point_to(self, address):
        with self.lock:
            self.address = address

    def asked(self, qtype=A, address=None):
        """How many queries of qtype for the name were answered (with address,
        when given)."""
        with self.lock:
            return sum(t == qtype and (address is None or a == address) for t, a in self.queries)

    def _run(self):
        while not self.done.is_set():
            try:
                packet, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                reply, q = answer(packet, self.name, self.address)
                if q is not None and q[2] == self.name:
                    self.queries.append((q[3], self.address if q[3] == A else None))
                else:
                    self.others += 1
            if reply:
                try:
                    self.sock.sendto(reply, peer)
                except OSError:
                    pass

    def close(self):
        self.done.set()
        self.thread.join(5)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
