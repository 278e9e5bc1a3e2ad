"""Independent reader and writer of property lists for the tests: Python's plistlib.

  plist_peer.py canon FILE...        one line per file: the tree in the tests' canonical text
  plist_peer.py redump IN OUT        loads IN and writes it again as a binary list (keys unsorted)
"""
import plistlib
import struct
import sys


def canon(v):
    if isinstance(v, bool):
        return 'T' if v else 'F'
    if isinstance(v, int):
        return 'i%d' % v
    if isinstance(v, float):
        return 'r' + struct.pack('>d', v).hex()
    if isinstance(v, str):
        return 's' + v.encode('utf-8').hex()
    if isinstance(v, bytes):
        return 'd' + v.hex()
    if isinstance(v, list):
        return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict):
        return '{' + ','.join(k.encode('utf-8').hex() + '=' + canon(x) for k, x in v.items()) + '}'
    raise TypeError(type(v))


def main():
    if sys.argv[1] == 'canon':
        for name in sys.argv[2:]:
            with open(name, 'rb') as f:
                print(canon(plistlib.load(f)))
    elif sys.argv[1] == 'redump':
        with open(sys.argv[2], 'rb') as f:
            value = plistlib.load(f)
        with open(sys.argv[3], 'wb') as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
    else:
        sys.exit('unknown mode ' + sys.argv[1])


main()
