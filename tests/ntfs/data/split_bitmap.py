#!/usr/bin/env python3
# Splits the cluster bitmap of an NTFS partition image into two runs:
# its first K clusters stay, the rest move to free clusters close behind.
import struct, sys
path = sys.argv[1]; keep = int(sys.argv[2])
f = open(path, 'r+b'); img = bytearray(f.read())
bps, spc = struct.unpack_from('<H', img, 11)[0], img[13]
cs = bps * spc
mft = struct.unpack_from('<Q', img, 0x30)[0] * cs
recsz = 1024
off = mft + 6 * recsz
rec = bytearray(img[off:off + recsz])
usa, cnt = struct.unpack_from('<HH', rec, 4)
usn = rec[usa:usa + 2]
for i in range(1, cnt):
    assert rec[i * 512 - 2:i * 512] == usn
    rec[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
a = struct.unpack_from('<H', rec, 0x14)[0]
while True:
    t, ln = struct.unpack_from('<II', rec, a)
    if t == 0x80 and rec[a + 9] == 0: break
    a += ln
ro = struct.unpack_from('<H', rec, a + 0x20)[0]
h = rec[a + ro]; l, o = h & 15, h >> 4
length = int.from_bytes(rec[a + ro + 1:a + ro + 1 + l], 'little')
lcn = int.from_bytes(rec[a + ro + 1 + l:a + ro + 1 + l + o], 'little', signed=True)
assert length > keep
move = length - keep
bm = bytearray(img[lcn * cs:(lcn + length) * cs])
def used(c): return bm[c // 8] >> (c % 8) & 1
# free clusters within +127 of the bitmap's end, so that the second run's
# delta fits one byte
dest = None
for d in list(range(lcn + length, lcn + 127 - move)) + list(range(max(0, lcn - 128), lcn - move)):
    if all(not used(d + i) for i in range(move)): dest = d; break
assert dest is not None, 'no room'
img[dest * cs:(dest + move) * cs] = img[(lcn + keep) * cs:(lcn + length) * cs]
for c in range(lcn + keep, lcn + length): bm[c // 8] &= ~(1 << (c % 8))
for c in range(dest, dest + move): bm[c // 8] |= 1 << (c % 8)
img[lcn * cs:(lcn + keep) * cs] = bm[:keep * cs]
img[dest * cs:(dest + move) * cs] = bm[keep * cs:]
def field(v, signed):
    n = 1
    while not (-(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1)) if signed else v < (1 << (8 * n - 1))): n += 1
    return v.to_bytes(n, 'little', signed=True)
r1l, r1o = field(keep, False), field(lcn, True)
r2l, r2o = field(move, False), field(dest - lcn, True)
runs = bytes([len(r1l) | len(r1o) << 4]) + r1l + r1o + bytes([len(r2l) | len(r2o) << 4]) + r2l + r2o + b'\0'
assert ro + len(runs) <= struct.unpack_from('<I', rec, a + 4)[0], 'runs do not fit'
rec[a + ro:a + ro + len(runs)] = runs
for i in range(1, cnt):
    rec[usa + 2 * i:usa + 2 * i + 2] = rec[i * 512 - 2:i * 512]
    rec[i * 512 - 2:i * 512] = usn
img[off:off + recsz] = rec
f.seek(0); f.write(img); f.close()
print('split', lcn, keep, dest, move)
