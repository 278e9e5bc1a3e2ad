"""RTSP-like requests and answers of the iPhone's AirPlay connections, plain or sealed.

A Channel runs over any byte stream given as two functions: send(bytes) and recv() (some bytes,
b"" when the other side closed). Once `keys` (pairing.Keys) is set every byte both ways is sealed.
"""


class Channel:
    def __init__(self, send, recv, log=None):
        self._send, self._recv = send, recv
        self._log = log or (lambda text: None)
        self.cseq = 0
        self.keys = None
        self.shared = None
        self.buf = b""

    def log(self, text):
        self._log(text)

    def send_raw(self, data):
        try:
            self._send(data)
        except OSError:
            pass

    def plain_bytes(self):
        """More bytes of the other side, opened when sealed; b"" when it closed."""
        while True:
            try:
                data = self._recv()
            except OSError:
                data = b""
            if not data or not self.keys:
                return data
            out = self.keys.open(data)
            if out:
                return out

    def message(self, head_line, headers, body=b""):
        head = head_line + "\r\n"
        for k, v in headers:
            head += "%s: %s\r\n" % (k, v)
        head += "Content-Length: %d\r\n\r\n" % len(body)
        msg = head.encode() + body
        return self.keys.seal(msg) if self.keys else msg

    def request(self, method, url, body=b"", ctype=None):
        """One request and its answer: (status, body), or (None, None) when the connection
        closed first."""
        self.cseq += 1
        headers = [("CSeq", self.cseq)]
        if ctype:
            headers.append(("Content-Type", ctype))
        self.send_raw(self.message("%s %s RTSP/1.0" % (method, url), headers, body))
        st, _, body = self.read_message()
        self.log("%s %s (%d bytes) -> %s (%d bytes)" % (method, url, len(body or b""), st,
                                                         len(body or b"")))
        return st, body

    def read_message(self):
        """(status or None, head lines, body) of the next message; a request's "status" is its
        first line. (None, None, None) when the connection closed."""
        while b"\r\n\r\n" not in self.buf:
            more = self.plain_bytes()
            if not more:
                return None, None, None
            self.buf += more
        head, rest = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        while len(rest) < length:
            more = self.plain_bytes()
            if not more:
                return None, None, None
            rest += more
        self.buf = rest[length:]
        first = lines[0].split()
        status = int(first[1]) if first and first[0].startswith(("RTSP/", "HTTP/")) else lines[0]
        return status, lines, rest[:length]
