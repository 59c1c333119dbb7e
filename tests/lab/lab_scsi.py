#!/usr/bin/env python3
"""lab_scsi: the SG_IO transport, the SCSI commands and the drive bring-up on
a real Linux kernel's SCSI disks (QEMU under ../shared/lab), checked against
what sg3-utils read from the same disks.

The disks, in drive order, and what each is expected to answer:
  0 MASTERDISK  QEMU scsi-hd, 512-byte blocks, serial MSER0001. Page 4 is
                answered, page 3 refused (ILLEGAL REQUEST): the format page
                read fails, which the bring-up tolerates. WCE already on.
                START STOP UNIT is accepted and the disk stays ready.
  1 TARGET4K    QEMU scsi-hd with 4096-byte blocks, serial T4K00001;
                otherwise as drive 0.
  2 NOSERIAL    QEMU scsi-hd without a serial number (no VPD page 0x80)
                and with its write cache off: the bring-up switches WCE on
                with MODE SELECT; the serial stays empty. 3 TiB (a sparse
                image): READ CAPACITY(10) answers all ones, and the size
                comes from READ CAPACITY(16).
  3 scsi_debug  the kernel's scsi_debug disk, 4096-byte blocks: page 4
                refused, page 3 without saved values (refused), serial
                "4000", WCE and DISC on; after a stop TEST UNIT READY says
                not ready until the next start.
Exit status 0 when everything matches, 1 on a mismatch, 77 (skipped) with
a message when this machine cannot run the lab.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

PRODUCTS = ["MASTERDISK", "TARGET4K", "NOSERIAL", "scsi_debug"]
STAYS_READY_AFTER_STOP = {0: True, 1: True, 2: True, 3: False}


def skip(why):
    print(f"lab_scsi: SKIPPED: {why}")
    sys.exit(77)


def find_lab(source):
    shared = os.environ.get("QUENDRAL_SHARED") or os.path.join(source, "..", "shared")
    lab = os.path.join(shared, "lab", "scsi-lab")
    return lab if os.path.isfile(lab) else None


def hexbytes(text):
    return [int(x, 16) for x in text.split()]


def mode_page(data):
    """Page bytes of a MODE SENSE(6) reply, or None."""
    if len(data) < 4:
        return None
    offset = 4 + data[3]
    return data[offset:] if offset < len(data) else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    lab = find_lab(args.source)
    if not lab:
        skip("../shared/lab/scsi-lab not found (set QUENDRAL_SHARED to the shared folder)")
    info = subprocess.run(["bash", lab, "info"], capture_output=True, text=True, timeout=120)
    if info.returncode != 0:
        said = (info.stderr or info.stdout).strip().splitlines()
        skip("the lab cannot run here: " + (said[-1] if said else "scsi-lab info failed"))

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    shutil.copy(args.probe, os.path.join(args.work, "scsi-lab-probe"))
    guest = os.path.join(args.source, "tests", "lab", "scsi_guest.sh")
    cmd = ["bash", lab, "run", "--hba", "m=lsi53c895a,addr=5.0",
           "--disk", "m:m.img,size=64M,scsi-id=0,serial=MSER0001,vendor=LAB,product=MASTERDISK",
           "--disk", "m:t1.img,size=64M,scsi-id=1,lbs=4096,serial=T4K00001,vendor=LAB,product=TARGET4K",
           "--disk", "m:t2.img,size=3T,scsi-id=2,vendor=LAB,product=NOSERIAL,write-cache=off",
           "--load", "scsi_debug:sector_size=4096 dev_size_mb=16",
           "--add", "scsi-lab-probe", "--env", "PRODUCTS=" + " ".join(PRODUCTS), "--timeout", "400", guest]
    run = subprocess.run(cmd, cwd=args.work, capture_output=True, text=True, timeout=500)
    out = run.stdout
    with open(os.path.join(args.work, "guest.log"), "w") as f:
        f.write(out + "\n--- stderr\n" + run.stderr)
    if run.returncode != 0:
        print(out[-3000:])
        print(run.stderr[-3000:], file=sys.stderr)
        print(f"lab_scsi: the guest ended with {run.returncode}")
        print("0 passed, 1 failed")
        return 1

    probes = {}
    scan = None
    for line in out.splitlines():
        if not line.startswith("PROBE "):
            continue
        fields = dict(re.findall(r"(\w+)=('[^']*'|\S+)", line))
        fields = {k: v.strip("'") if v.startswith("'") else v for k, v in fields.items()}
        if "scan" in fields:
            scan = fields
        else:
            probes[int(fields["drive"])] = fields
    sg = {}
    for m in re.finditer(r"^SG node=(\S+) (\w+) ?(.*)$", out, re.M):
        sg.setdefault(m.group(1), {})[m.group(2)] = m.group(3)

    passed, failed = 0, 0

    def check(what, got, want):
        nonlocal passed, failed
        if got == want:
            passed += 1
        else:
            failed += 1
            print(f"MISMATCH {what}: program {got!r}, sg3-utils/expected {want!r}")

    check("scan result", scan and scan["scan"], "0")
    check("target mask", scan and scan["tgtMask"], "0x07")
    for d, product in enumerate(PRODUCTS):
        p = probes.get(d)
        if not p:
            check(f"drive {d} probed", None, product)
            continue
        s = sg.get(p["node"], {})
        inq = hexbytes(s.get("inquiry", ""))
        vpd = hexbytes(s.get("vpd80", ""))
        cap = hexbytes(s.get("readcap", ""))
        cap16 = hexbytes(s.get("readcap16", ""))
        page4 = mode_page(hexbytes(s.get("page4", "")))
        before = mode_page(hexbytes(s.get("cache_before", "")))
        after = mode_page(hexbytes(s.get("cache_after", "")))
        tag = f"drive {d} ({product})"
        check(tag + " identified", (p["init"], p["error"]), ("0", "0"))
        check(tag + " model", p["model"], bytes(inq[16:32]).decode("ascii", "replace").rstrip("\0"))
        serial = bytes(vpd[4:4 + min(vpd[3], 20)]).decode("ascii", "replace") if len(vpd) >= 4 else ""
        check(tag + " serial", p["serial"], serial.split("\0")[0])
        if len(cap16) >= 12:
            check(tag + " capacity", int(p["total"]), int.from_bytes(bytes(cap16[0:8]), "big") + 1)
            check(tag + " block size", int(p["lbs"]), int.from_bytes(bytes(cap16[8:12]), "big"))
        else:
            check(tag + " sg_readcap --16 answered", len(cap16), 32)
        if len(cap) == 8:
            big = int.from_bytes(bytes(cap[0:4]), "big") == 0xFFFFFFFF
            check(tag + " READ CAPACITY(10) all ones only past 2^32 sectors", big, d == 2)
        else:
            check(tag + " sg_readcap answered", len(cap), 8)
        heads = page4[5] if page4 and len(page4) > 5 and page4[5] else 16
        check(tag + " heads", int(p["h"]), heads)
        check(tag + " sectors per track", int(p["s"]), 63)
        check(tag + " cylinders", int(p["c"]), int(p["total"]) // (heads * 63))
        check(tag + " caching before", int(p["cache_before"]), before[2] if before else -1)
        check(tag + " caching after", int(p["cache_after"]), after[2] if after else -1)
        check(tag + " write cache on after bring-up", (int(p["cache_after"]) & 0x05), 0x04)
        check(tag + " TEST UNIT READY", p["tur"], "1")
        check(tag + " STOP", p["stop"], "0")
        check(tag + " ready after stop", p["tur_stopped"], "1" if STAYS_READY_AFTER_STOP[d] else "2")
        check(tag + " START", p["start"], "0")
        check(tag + " ready after start", p["tur_started"], "1")
        check(tag + " sg_turs after all", s.get("turs"), "0")
    check("NOSERIAL caching switched on", (probes.get(2, {}).get("cache_before"), probes.get(2, {}).get("cache_after")),
          ("0", "4"))
    print(f"lab_scsi: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
