#!/usr/bin/python3
"""The simulated iPhone's audio: sends PCM as sealed RTP-like UDP packets on an audio stream, and
receives the car's microphone, checking every packet, into a WAV file.

Packets (both directions): 12-byte RTP head (0x80, payload type, u16 sequence, u32 timestamp,
u32 SSRC, big-endian), the PCM (16-bit signed, big-endian, interleaved) sealed with
ChaCha20-Poly1305 under the stream key with bytes 4..11 as additional data, the 16-byte tag, and
the 8-byte nonce tail (a u64 counter little-endian; the nonce is four zero bytes and the tail).

usage:
  audio.py send --port P --key HEX --rate R --channels C --pcm FILE [--frames N] [--fast]
                [--host ADDR] [--rtp START]
      FILE holds raw 16-bit little-endian PCM at R Hz with C channels (sox -t raw); sent in packets
      of N frames (default 352 at 44100 Hz, else R / 100), at the real rate unless --fast.
  audio.py mic --key HEX --rate R --channels C --out WAV [--packets N] [--seconds S]
               [--port P] [--frames F]
      Binds [::1]:P (0: any), prints "ready port=<port>" and receives until N packets (or S
      seconds, default 10) arrived; every packet is opened and its sequence, timestamp and
      counter checked (0 first, +1, +frames, +1); F, when given, is the frames per packet
      expected. Writes WAV (R Hz, C channels) and prints
      "mic packets=<n> bytes=<b> frames=<f> errors=<e>"; exit status 1 when any check failed.

The iPhone's audio formats (the audioFormat bits the accessory's /info offers) map to rates as
the accessory reads them: bit 2..11 8000, 16000, 24000, 32000, 44100 Hz (even bit mono, odd
stereo), bit 14 48000 Hz mono, bit 15 48000 Hz stereo.
"""
import argparse
import array
import math
import os
import socket
import struct
import sys
import threading
import time
import wave

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

from screen import stream_key

FORMATS = {
    (8000, 1): 1 << 2, (8000, 2): 1 << 3, (16000, 1): 1 << 4, (16000, 2): 1 << 5,
    (24000, 1): 1 << 6, (24000, 2): 1 << 7, (32000, 1): 1 << 8, (32000, 2): 1 << 9,
    (44100, 1): 1 << 10, (44100, 2): 1 << 11, (48000, 1): 1 << 14, (48000, 2): 1 << 15,
}


def audio_format(rate, channels):
    """The audioFormat bit of a linear PCM rate and channel count."""
    return FORMATS[(rate, channels)]


def nonce_of(counter):
    return b'\0\0\0\0' + struct.pack('<Q', counter)


def seal(key, pcm_be, sequence, timestamp, counter, payload_type=0x60, ssrc=0x1234ABCD):
    head = struct.pack('>BBHII', 0x80, payload_type, sequence & 0xFFFF, timestamp & 0xFFFFFFFF,
                       ssrc)
    sealed = ChaCha20Poly1305(key).encrypt(nonce_of(counter), pcm_be, head[4:12])
    return head + sealed + struct.pack('<Q', counter)


def open_packet(key, packet):
    """(sequence, timestamp, counter, PCM big-endian) of a packet, or None when it does not open."""
    if len(packet) < 36:
        return None
    sequence, timestamp = struct.unpack('>HI', packet[2:8])
    counter = struct.unpack('<Q', packet[-8:])[0]
    try:
        pcm = ChaCha20Poly1305(key).decrypt(b'\0\0\0\0' + packet[-8:], packet[12:-8], packet[4:12])
    except Exception:  # the tag did not match
        return None
    return sequence, timestamp, counter, pcm


def swap16(data):
    """16-bit samples from one byte order to the other."""
    b = bytearray(data[:len(data) // 2 * 2])
    b[0::2], b[1::2] = b[1::2], b[0::2]
    return bytes(b)


def send_stream(host, port, key, pcm_le, rate, channels, frames, fast=False, rtp=0):
    """Sends the PCM (little-endian) in packets of `frames` frames; returns the packets sent."""
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    step = frames * channels * 2
    start = time.monotonic()
    sent = 0
    for at in range(0, len(pcm_le) - step + 1, step):
        if not fast:
            due = start + sent * frames / rate
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        packet = seal(key, swap16(pcm_le[at:at + step]), sent, rtp + sent * frames, sent)
        sock.sendto(packet, (host, port))
        sent += 1
    sock.close()
    return sent


class MicReceiver:
    """Receives the car's microphone on one UDP port and checks every packet."""

    def __init__(self, key, rate, channels, port=0, frames=None, host='::1'):
        self.key, self.rate, self.channels, self.frames = key, rate, channels, frames
        self.sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.pcm = bytearray()
        self.packets = self.bytes = self.errors = 0
        self.notes = []

    def error(self, text):
        self.errors += 1
        if len(self.notes) < 10:
            self.notes.append(text)

    def take(self, packet):
        opened = open_packet(self.key, packet)
        if opened is None:
            self.error('packet %d does not open' % self.packets)
            return
        sequence, timestamp, counter, pcm = opened
        frames = len(pcm) // (2 * self.channels)
        n = self.packets
        if packet[0] != 0x80 or packet[1] != 0x64:
            self.error('packet %d: head %02x %02x' % (n, packet[0], packet[1]))
        if sequence != n & 0xFFFF or counter != n:
            self.error('packet %d: sequence %d counter %d' % (n, sequence, counter))
        expected_ts = (self.frames_before()) & 0xFFFFFFFF
        if timestamp != expected_ts:
            self.error('packet %d: timestamp %d, expected %d' % (n, timestamp, expected_ts))
        if self.frames is not None and frames != self.frames:
            self.error('packet %d: %d frames, expected %d' % (n, frames, self.frames))
        self.pcm += swap16(pcm)
        self.packets += 1
        self.bytes += len(packet)

    def frames_before(self):
        return len(self.pcm) // (2 * self.channels)

    def run(self, packets=None, seconds=10.0):
        end = time.monotonic() + seconds
        while packets is None or self.packets < packets:
            left = end - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(min(left, 0.5))
            try:
                packet = self.sock.recv(65536)
            except socket.timeout:
                continue
            self.take(packet)

    def write(self, path):
        """The WAV file, replaced whole (a reader never sees half of it)."""
        tmp = path + '.tmp'
        with wave.open(tmp, 'wb') as w:
            w.setnchannels(self.channels)
            w.setsampwidth(2)
            w.setframerate(self.rate)
            w.writeframes(bytes(self.pcm))
        os.replace(tmp, path)


def tone(rate, channels, seconds, hz=1000.0, dbfs=-6.0):
    """A sine as 16-bit little-endian PCM, the same on every channel."""
    amp = 32767 * 10 ** (dbfs / 20)
    one = array.array('h', (int(round(amp * math.sin(2 * math.pi * hz * n / rate)))
                            for n in range(int(rate * seconds))))
    if channels > 1:
        many = array.array('h', bytes(2 * len(one) * channels))
        for ch in range(channels):
            many[ch::channels] = one
        one = many
    if sys.byteorder != 'little':
        one.byteswap()
    return one.tobytes()


class SessionAudio:
    """The AirPlay session's sound (client.py --session): a main stream (type 100, "media",
    44.1 kHz stereo) carrying `seconds` of a 1 kHz tone at -6 dBFS at the real rate, and, when
    `mic` is set, the car's microphone asked for with our own data port in the same SETUP and
    kept in DIR/mic.wav (rewritten every second and at the end). `say` gets the line
    "media sent packets=<n> frames=<f>" once the tone is out (or the stop cut it)."""

    RATE, CHANNELS, CONNECTION_ID = 44100, 2, 2

    def __init__(self, iphone, c, seconds, mic, say=lambda text: None):
        self.iphone, self.c, self.seconds, self.say = iphone, c, seconds, say
        self.stopping = threading.Event()
        self.threads = []
        self.sent = 0
        self.mic = None
        self.mic_path = os.path.join(iphone.home, 'mic.wav')
        fmt = audio_format(self.RATE, self.CHANNELS)
        stream = {'type': 100, 'audioType': 'media', 'audioFormat': fmt,
                  'streamConnectionID': self.CONNECTION_ID}
        if mic:
            self.mic = MicReceiver(stream_key(c.ch.shared, self.CONNECTION_ID,
                                              'DataStream-Input-Encryption-Key'),
                                   self.RATE, self.CHANNELS, host='::')
            stream['dataPort'] = self.mic.port
        st, ans = c.plist_request('SETUP', 'rtsp://%s/1' % iphone.address, {'streams': [stream]})
        ports = [e.get('dataPort', 0) for e in (ans or {}).get('streams', [])
                 if isinstance(e, dict) and e.get('type') == 100]
        if st != 200 or not ports or not ports[0]:
            self.error = 'audio: no stream (status %s, %r)' % (st, ans)
            return
        self.error = None
        self.port = ports[0]
        self.key = stream_key(c.ch.shared, self.CONNECTION_ID, 'DataStream-Output-Encryption-Key')
        for target in (self.send_loop,) + ((self.mic_loop,) if self.mic else ()):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self.threads.append(t)

    def send_loop(self):
        pcm = tone(self.RATE, self.CHANNELS, self.seconds)
        sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        frames = 352
        step = frames * self.CHANNELS * 2
        start = time.monotonic()
        to = self.iphone.target(self.port)
        for at in range(0, len(pcm) - step + 1, step):
            if self.stopping.wait(max(0.0, start + self.sent * frames / self.RATE -
                                      time.monotonic())):
                break
            sock.sendto(seal(self.key, swap16(pcm[at:at + step]), self.sent,
                             self.sent * frames, self.sent), to)
            self.sent += 1
        sock.close()
        self.say('media sent packets=%d frames=%d' % (self.sent, self.sent * frames))

    def mic_loop(self):
        written = time.monotonic()
        self.mic.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                self.mic.take(self.mic.sock.recv(65536))
            except socket.timeout:
                pass
            except OSError:
                break
            if time.monotonic() - written >= 1 and self.mic.packets:
                self.mic.write(self.mic_path)
                written = time.monotonic()

    def stop(self):
        """Ends both directions; the summary line."""
        self.stopping.set()
        for t in self.threads:
            t.join(10)
        if self.error:
            return self.error
        text = 'audio sent packets=%d' % self.sent
        if self.mic:
            self.mic.write(self.mic_path)
            self.mic.sock.close()
            for note in self.mic.notes:
                self.c.log('mic error: ' + note)
            text += '; mic packets=%d frames=%d errors=%d' % (
                self.mic.packets, self.mic.frames_before(), self.mic.errors)
        return text


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    sub = ap.add_subparsers(dest='command', required=True)
    s = sub.add_parser('send')
    s.add_argument('--host', default='::1')
    s.add_argument('--port', type=int, required=True)
    s.add_argument('--key', required=True)
    s.add_argument('--rate', type=int, required=True)
    s.add_argument('--channels', type=int, required=True)
    s.add_argument('--pcm', required=True)
    s.add_argument('--frames', type=int)
    s.add_argument('--rtp', type=int, default=0)
    s.add_argument('--fast', action='store_true')
    m = sub.add_parser('mic')
    m.add_argument('--port', type=int, default=0)
    m.add_argument('--key', required=True)
    m.add_argument('--rate', type=int, required=True)
    m.add_argument('--channels', type=int, required=True)
    m.add_argument('--out', required=True)
    m.add_argument('--packets', type=int)
    m.add_argument('--seconds', type=float, default=10.0)
    m.add_argument('--frames', type=int)
    a = ap.parse_args(argv)
    key = bytes.fromhex(a.key)
    if len(key) != 32:
        print('the key is 32 bytes', file=sys.stderr)
        return 2
    if a.command == 'send':
        frames = a.frames or (352 if a.rate == 44100 else a.rate // 100)
        with open(a.pcm, 'rb') as f:
            pcm = f.read()
        n = send_stream(a.host, a.port, key, pcm, a.rate, a.channels, frames, a.fast, a.rtp)
        print('sent packets=%d frames=%d' % (n, n * frames), flush=True)
        return 0
    r = MicReceiver(key, a.rate, a.channels, a.port, a.frames)
    print('ready port=%d' % r.port, flush=True)
    r.run(a.packets, a.seconds)
    r.write(a.out)
    for note in r.notes:
        print('mic error: ' + note, flush=True)
    print('mic packets=%d bytes=%d frames=%d errors=%d' %
          (r.packets, r.bytes, r.frames_before(), r.errors), flush=True)
    return 1 if r.errors else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
