#!/usr/bin/env bash
# Runs one layout of the discovery cases in the SCSI lab's guest:
#   run_lab.sh LAYOUT TEST_BINARY      (LAYOUT: original, epia, 1to4)
# Exits 77 (skipped) when the lab or what it needs is not on this machine.
set -uo pipefail
layout=$1 bin=$2
here=$(cd "$(dirname "$0")" && pwd)
lab=${QUENDRAL_SHARED:-$here/../../../shared}/lab/scsi-lab
skip() { echo "SKIP: $*"; exit 77; }
[ -f "$lab" ] || skip "no SCSI lab at $lab"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (scsi-lab setup)"
info=$(bash "$lab" info 2>&1) || skip "the lab cannot run here: $info"

work=$(mktemp -d "${TMPDIR:-/tmp}/quendral-lab-XXXXXX")
trap 'rm -rf "$work"' EXIT
img() { truncate -s 16M "$work/$1.img"; echo "$work/$1.img"; }

args=(--timeout 300 --mem 768 --env QUENDRAL_LAB_GUEST="$layout" --env ASAN_OPTIONS=detect_leaks=0)
# The system disk (sda, host 0): on a RAID controller, which the PCI search
# for SCSI bus controllers skips; on SCSI 1-4 an adapter of its own.
if [ "$layout" = 1to4 ]; then
  args+=(--hba sys=lsi53c895a,addr=3.0 --disk "sys:$(img sys),scsi-id=0")
else
  args+=(--hba sys=megasas,addr=3.0 --disk "sys:$(img sys)")
fi
case $layout in
  original)
    # Both adapters behind two bridges, at 0000:00:02.0/0000:01:00.0/0000:02:04.x.
    q() { for a in "$@"; do args+=(--qemu-arg "$a"); done; }
    args+=(--load sym53c8xx)
    q -device pci-bridge,id=br1,chassis_nr=1,addr=2.0,shpc=off
    q -device pci-bridge,id=br2,chassis_nr=2,bus=br1,addr=0.0,shpc=off
    q -device lsi53c895a,id=t,bus=br2,addr=4.0,multifunction=on
    q -device lsi53c895a,id=m,bus=br2,addr=4.1
    q -drive "if=none,id=dt,file=$(img t),format=raw" -device scsi-hd,id=dt0,bus=t.0,drive=dt,scsi-id=3
    q -drive "if=none,id=dm,file=$(img m),format=raw" -device scsi-hd,id=dm0,bus=m.0,drive=dm,scsi-id=0
    ;;
  epia)
    args+=(--hba t=lsi53c895a,addr=5.0 --hba m=lsi53c895a,addr=5.1
           --disk "t:$(img t),scsi-id=3" --disk "m:$(img m),scsi-id=0")
    ;;
  1to4)
    for h in 1 2 3 4 5 6 7; do args+=(--hba "h$h=lsi53c895a,addr=$((3 + h)).0"); done
    for h in 1 2 4 5 6 7; do args+=(--disk "h$h:$(img h$h),scsi-id=0"); done
    ;;
  *) echo "unknown layout $layout" >&2; exit 2 ;;
esac
filter=LabGuest.OneToOne
[ "$layout" = 1to4 ] && filter=LabGuest.OneToFour
bash "$lab" run "${args[@]}" "$bin" --gtest_filter="$filter" --gtest_brief=0
status=$?
[ $status = 125 ] && echo "the lab failed before the test ended" >&2
exit $status
