#!/bin/sh
# Guest half of the lab_scsi test: finds each disk's block node by its
# INQUIRY product text, runs scsi-lab-probe on them in drive order, then
# dumps what sg3-utils read from the same disks (raw replies in hex).
node() {
    for b in /sys/block/sd*; do
        if [ "$(sed 's/ *$//' "$b/device/model")" = "$1" ]; then echo "/dev/${b##*/}"; return; fi
    done
}
hex() { od -An -tx1 -v | tr -s ' \n' '  '; echo; }
nodes=""
for p in $PRODUCTS; do
    n=$(node "$p")
    [ -n "$n" ] || { echo "LAB missing disk $p"; ls /sys/block; exit 3; }
    nodes="$nodes $n"
done
for n in $nodes; do
    echo "SG node=$n cache_before $(sg_modes -6 -r -p 8 "$n" 2>/dev/null | hex)"
done
./scsi-lab-probe $nodes || exit 4
for n in $nodes; do
    echo "SG node=$n inquiry $(sg_inq -r "$n" 2>/dev/null | hex)"
    echo "SG node=$n vpd80 $(sg_inq -r -p 0x80 "$n" 2>/dev/null | hex)"
    echo "SG node=$n readcap $(sg_readcap -r "$n" 2>/dev/null | hex)"
    echo "SG node=$n readcap16 $(sg_readcap -l -r "$n" 2>/dev/null | hex)"
    echo "SG node=$n page4 $(sg_modes -6 -r -p 4 "$n" 2>/dev/null | hex)"
    echo "SG node=$n page3 $(sg_modes -6 -r -c 3 -p 3 "$n" 2>/dev/null | hex)"
    echo "SG node=$n cache_after $(sg_modes -6 -r -p 8 "$n" 2>/dev/null | hex)"
    sg_turs "$n" >/dev/null 2>&1; echo "SG node=$n turs $?"
done
exit 0
