#!/usr/bin/env python3
"""Test fixtures and a judge for FAT copies, with mkfs.fat, mtools and sfdisk.

make OUT.img SIZE_MIB PART...   builds a master disk image (cylinder layout,
    63 sectors a track, 255 heads). PART is KIND:MIB[:OPTION...] with KIND
    fat16, fat32 or raw, MIB the partition's size (0: the rest of the disk);
    partitions after the first three go into an extended partition.
    Options: logical (start the extended partition here), tree (the standard
    tree), frag (fragmented files), dirs=N (N directories), full (fill the
    volume to about 85 %), tail (data also at the volume's end), spc=N
    (sectors per cluster), label=TEXT.
corrupt IMG WHAT   damages the FAT16 volume of partition 1 (made with the tree
    option): loop (a file's chain loops back), selfdir (a directory holds
    itself), free (an entry points at a free cluster), range (an entry points
    past the FAT), short (a file's chain is shorter than its size), spc0 (no
    cluster size), total (more sectors than the partition), cross (two
    chains run into one cluster), fatrange (a chain names a cluster no
    volume has); of a FAT32 volume: fat16size (a 16-bit FAT size beside the
    32-bit one), rootentries (a root entry count).
judge MASTER TARGET M=T[,M=T...]   checks each mapped FAT partition of the
    target with fsck.fat -n and compares its files, directories, sizes,
    contents and volume label with the master's. Prints one line per
    partition; exit status 1 on any difference.
"""
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

CYL = 255 * 63


def run(*cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def mt(img, *args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLS_NO_VFAT="0")
    return subprocess.run(args[:1] + ("-i", img) + args[1:], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env)


def payload(rng, n):
    return rng.randbytes(n)


def put(img, rng, path, size, tmp):
    local = os.path.join(tmp, "f")
    with open(local, "wb") as f:
        f.write(payload(rng, size))
    mt(img, "mcopy", "-o", local, "::" + path)


def fill(img, opts, cluster, tmp, capacity):
    rng = random.Random(7)
    if "tail" in opts:
        # A filler takes the front, the data lands behind it, the filler goes.
        put(img, rng, "/FILLER.BIN", int(capacity * 0.7), tmp)
    if "tree" in opts:
        mt(img, "mmd", "::/Deep")
        path = "/Deep"
        for lv in range(1, 13):
            path += "/Level %02d" % lv
            mt(img, "mmd", "::" + path)
        put(img, rng, path + "/bottom.txt", 777, tmp)
        mt(img, "mmd", "::/Wide Directory")
        for i in range(300):
            put(img, rng, "/Wide Directory/file number %03d.dat" % i, rng.randrange(0, 3000), tmp)
        for name, size in [("README.TXT", 1200), ("Long file name.text", 5000), ("empty", 0),
                           ("edge-1", cluster - 1), ("edge0", cluster), ("edge1", cluster + 1)]:
            put(img, rng, "/" + name, size, tmp)
        mt(img, "mmd", "::/Empty Dir")
        mt(img, "mattrib", "+h", "::/README.TXT")
        mt(img, "mattrib", "+r", "::/edge0")
    if "frag" in opts:
        mt(img, "mmd", "::/Frag")
        for i in range(40):
            put(img, rng, "/Frag/s%02d.bin" % i, 3 * cluster, tmp)
        for i in range(0, 40, 2):
            mt(img, "mdel", "::/Frag/s%02d.bin" % i)
        for i in range(5):
            put(img, rng, "/Frag/big%d.bin" % i, 12 * cluster, tmp)
    for o in opts:
        if o.startswith("dirs="):
            n = int(o[5:])
            mt(img, "mmd", "::/D")
            made = 1
            for a in range(100):
                if made >= n:
                    break
                mt(img, "mmd", "::/D/%02d" % a)
                made += 1
                subs = ["::/D/%02d/%02d" % (a, b) for b in range(min(40, n - made))]
                if subs:
                    mt(img, "mmd", *subs)
                    made += len(subs)
    if "big" in opts or "full" in opts:
        share = 0.85 if "full" in opts else 0.5
        left = int(capacity * share)
        n = 0
        while left > 0:
            size = min(left, 8 << 20)
            put(img, rng, "/BIG%03d.BIN" % n, size, tmp)
            left -= size
            n += 1
    if "tail" in opts:
        mt(img, "mdel", "::/FILLER.BIN")


def make(out, size_mib, parts):
    total = size_mib * 2048
    last_cyl = total // CYL * CYL
    layout, cyl, ext_start, logical = [], 0, None, False
    for p in parts:
        f = p.split(":")
        kind, mib, opts = f[0], int(f[1]), f[2:]
        if not logical and ("logical" in opts or len(layout) == 3):
            logical = True
            ext_start = cyl
        start = cyl + 63 if (logical or cyl == 0) else cyl
        end = last_cyl if mib == 0 else min(last_cyl, (cyl + mib * 2048 + CYL - 1) // CYL * CYL)
        layout.append(dict(kind=kind, start=start, size=end - start, opts=opts, logical=logical))
        cyl = end
    script = ["label: dos", "unit: sectors"]
    for p in layout:
        if p["logical"]:
            break
        script.append("start=%d, size=%d, type=%s" % (p["start"], p["size"], typeid(p)))
    if ext_start is not None:
        script.append("start=%d, type=f" % ext_start)
        for p in layout:
            if p["logical"]:
                script.append("start=%d, size=%d, type=%s" % (p["start"], p["size"], typeid(p)))
    with open(out, "wb") as f:
        f.truncate(total * 512)
    r = subprocess.run(["sfdisk", "-q", "--no-reread", "--no-tell-kernel", out], input="\n".join(script) + "\n",
                       text=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode:
        sys.exit("sfdisk: " + r.stdout)
    tmp = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(out)))
    try:
        for n, p in enumerate(layout):
            img = os.path.join(tmp, "p%d.img" % n)
            with open(img, "wb") as f:
                f.truncate(p["size"] * 512)
            if p["kind"] == "raw":
                rng = random.Random(n)
                with open(img, "r+b") as f:
                    f.write(rng.randbytes(p["size"] * 512))
            else:
                label = next((o[6:] for o in p["opts"] if o.startswith("label=")), "VOL%d" % n)
                spc = next((o[4:] for o in p["opts"] if o.startswith("spc=")), None)
                cmd = ["mkfs.fat", "-F", "16" if p["kind"] == "fat16" else "32", "-n", label, "-i",
                       "%08X" % (0x1234000 + n), "-h", str(p["start"]), "-S", "512"]
                if spc:
                    cmd += ["-s", spc]
                run(*cmd, img)
                cluster = int(spc or boot_spc(img)) * 512
                fill(img, p["opts"], cluster, tmp, p["size"] * 512)
                out_fsck = run("fsck.fat", "-n", img, check=False)
                if out_fsck.returncode:
                    sys.exit("fixture not clean: " + out_fsck.stdout)
            run("dd", "if=" + img, "of=" + out, "bs=1M", "seek=%d" % (p["start"] * 512), "oflag=seek_bytes",
                "conv=notrunc,sparse", "status=none")
    finally:
        shutil.rmtree(tmp)


def boot_spc(img):
    with open(img, "rb") as f:
        return f.read(14)[13]


def typeid(p):
    return {"fat16": "6", "fat32": "c", "raw": "83"}[p["kind"]]


def partitions(img):
    j = json.loads(run("sfdisk", "-J", img).stdout)
    out = {}
    for p in j["partitiontable"].get("partitions", []):
        num = int(p["node"][len(img):])
        out[num] = (p["start"], p["size"], p["type"])
    return out


def extract(img, start, size, dest):
    run("dd", "if=" + img, "of=" + dest, "bs=1M", "skip=%d" % (start * 512), "count=%d" % (size * 512),
        "iflag=skip_bytes,count_bytes", "conv=sparse", "status=none")


def tree(img, dest):
    os.makedirs(dest)
    mt(img, "mcopy", "-s", "-n", "-m", "::/*", dest + "/") if mt(img, "mdir", "-b", "::/").stdout.strip() else None
    files = {}
    for root, dirs, names in os.walk(dest):
        for d in dirs:
            files[os.path.relpath(os.path.join(root, d), dest)] = "dir"
        for n in names:
            with open(os.path.join(root, n), "rb") as f:
                files[os.path.relpath(os.path.join(root, n), dest)] = hashlib.sha256(f.read()).hexdigest()
    return files


def label(img):
    return mt(img, "mlabel", "-s", "::").stdout.strip()


def judge(master, target, mapping):
    mp, tp = partitions(master), partitions(target)
    ok = True
    tmp = tempfile.mkdtemp(dir=os.path.dirname(os.path.abspath(target)))
    try:
        for pair in mapping.split(","):
            m, t = (int(x) for x in pair.split("="))
            if t not in tp:
                print("p%d: target partition %d missing" % (m, t))
                ok = False
                continue
            mi, ti = os.path.join(tmp, "m%d" % m), os.path.join(tmp, "t%d" % t)
            extract(master, mp[m][0], mp[m][1], mi)
            extract(target, tp[t][0], tp[t][1], ti)
            if mp[m][2] == "83":
                with open(mi, "rb") as a, open(ti, "rb") as b:
                    same = a.read() == b.read(mp[m][1] * 512)
                print("p%d: raw %s" % (m, "equal" if same else "DIFFERS"))
                ok = ok and same
                continue
            f = run("fsck.fat", "-n", ti, check=False)
            if f.returncode:
                print("p%d: fsck.fat: %s" % (m, f.stdout.strip().replace("\n", " | ")))
                ok = False
                continue
            a, b = tree(mi, mi + ".d"), tree(ti, ti + ".d")
            if a != b:
                diff = sorted(set(a.items()) ^ set(b.items()))[:5]
                print("p%d: trees differ: %s" % (m, diff))
                ok = False
                continue
            if label(mi) != label(ti):
                print("p%d: label %r, master %r" % (m, label(ti), label(mi)))
                ok = False
                continue
            print("p%d: ok (%d entries)" % (m, len(a)))
    finally:
        shutil.rmtree(tmp)
    return ok


def corrupt(img, what):
    start = partitions(img)[1][0]
    with open(img, "r+b") as f:
        def rd(lba, n=1):
            f.seek(lba * 512)
            return bytearray(f.read(n * 512))

        def wr(lba, data):
            f.seek(lba * 512)
            f.write(data)

        boot = rd(start)
        spc, res, nfat = boot[13], int.from_bytes(boot[14:16], "little"), boot[16]
        root_n, fatsz = int.from_bytes(boot[17:19], "little"), int.from_bytes(boot[22:24], "little")
        fat1 = start + res
        root = fat1 + nfat * fatsz
        c2 = root + root_n // 16

        def entries(lba, count):
            data = rd(lba, count)
            for i in range(0, len(data), 32):
                yield lba * 512 + i, data[i:i + 32]

        def find(lba, count, name):
            for off, e in entries(lba, count):
                if e[0:11] == name.encode():
                    return off, int.from_bytes(e[26:28], "little")
            sys.exit("no entry " + name)

        def setfat(c, v):
            for k in range(nfat):
                f.seek((fat1 + k * fatsz) * 512 + c * 2)
                f.write(v.to_bytes(2, "little"))

        def setclu(off, c):
            f.seek(off + 26)
            f.write(c.to_bytes(2, "little"))

        if what in ("fat16size", "rootentries"):
            # A FAT32 boot sector that also names a 16-bit FAT size or a
            # root directory area, as only FAT16 has them.
            field = slice(22, 24) if what == "fat16size" else slice(17, 19)
            boot[field] = (16 if what == "fat16size" else 512).to_bytes(2, "little")
            wr(start, boot)
            return
        if what == "spc0":
            boot[13] = 0
            wr(start, boot)
        elif what == "total":
            boot[19:21] = b"\0\0"
            boot[32:36] = (int.from_bytes(boot[32:36], "little") or 0).to_bytes(4, "little")
            total = partitions(img)[1][1] + 5000
            boot[32:36] = total.to_bytes(4, "little")
            wr(start, boot)
        elif what in ("loop", "short"):
            off, c = find(root, root_n // 16, "EDGE1      ")
            f.seek((fat1) * 512 + c * 2)
            nxt = int.from_bytes(f.read(2), "little")
            if what == "loop":
                setfat(nxt, c)
            else:
                setfat(c, 0xFFFF)
        elif what in ("cross", "fatrange"):
            off, c = find(root, root_n // 16, "EDGE1      ")
            f.seek((fat1) * 512 + c * 2)
            nxt = int.from_bytes(f.read(2), "little")
            if what == "cross":
                # README's one cluster runs on into EDGE1's second: two
                # clusters name the same next one.
                off2, r = find(root, root_n // 16, "README  TXT")
                setfat(r, nxt)
            else:
                setfat(nxt, 0xFFF0)   # a cluster number no volume has
        elif what == "selfdir":
            off, deep = find(root, root_n // 16, "DEEP       ")
            off2, lvl = find(c2 + (deep - 2) * spc, spc, "LEVEL0~1   ")
            setclu(off2, deep)
        elif what in ("free", "range"):
            off, c = find(root, root_n // 16, "EMPTYD~1   ")
            setclu(off, fatsz * 256 - 3 if what == "free" else 0xFFF0)
        else:
            sys.exit("unknown damage " + what)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "corrupt":
        corrupt(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if len(sys.argv) >= 4 and sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    elif len(sys.argv) == 5 and sys.argv[1] == "judge":
        sys.exit(0 if judge(sys.argv[2], sys.argv[3], sys.argv[4]) else 1)
    else:
        sys.exit(__doc__)
