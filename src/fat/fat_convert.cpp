// The FAT16-to-FAT32 conversion: cluster size and cluster numbers stay, the
// FAT is widened entry by entry, and the FAT16 root directory moves into a
// cluster chain behind every cluster the master uses.
#include <algorithm>
#include <array>
#include <cstring>

#include "stream/stream.h"
#include "drive/sector.h"
#include "fat/fat.h"
#include "ondisk/fat_layout.h"
#include "panel/cpld.h"
#include "bootsect/bootsect.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

namespace {

constexpr uint32_t kConvertedReserved = 33;
constexpr uint32_t kTemplateSerial = 0x3E101CFE;

// Start-up code for a volume that cannot start the machine: it prints a
// line and halts.
constexpr uint8_t kNoSystemCode[] = {
    0xFA,              // cli
    0x31, 0xC0,        // xor ax, ax
    0x8E, 0xD8,        // mov ds, ax
    0x8E, 0xD0,        // mov ss, ax
    0xBC, 0x00, 0x7C,  // mov sp, 0x7c00
    0xFB,              // sti
    0xBE, 0x76, 0x7C,  // mov si, 0x7c76 (the message)
    0xAC,              // lodsb
    0x08, 0xC0,        // or al, al
    0x74, 0x06,        // jz halt
    0xB4, 0x0E,        // mov ah, 0x0e
    0xCD, 0x10,        // int 0x10
    0xEB, 0xF5,        // jmp lodsb
    0xF4,              // halt: hlt
    0xEB, 0xFD,        // jmp halt
};
constexpr char kNoSystemText[] = "This volume cannot start the machine.\r\n";

std::array<uint8_t, 512> makeBootTemplate() {
    std::array<uint8_t, 512> s{};
    FatBootCommon* b = fatBoot(s.data());
    Fat32BootTail* tail = fat32Tail(s.data());
    b->jump[0] = 0xEB;
    b->jump[1] = 0x58;
    b->jump[2] = 0x90;
    std::memcpy(b->oemName, "MSWIN4.1", 8);
    putLe16(b->bytesPerSector, 512);
    putLe16(b->reservedSectors, kConvertedReserved);
    b->numFats = 2;
    b->media = 0xF8;
    putLe16(tail->fsInfoSector, kFsInfoSector);
    putLe16(tail->backupBootSector, kBackupBootSector);
    tail->id.driveNumber = 0x80;
    tail->id.bootSignature = 0x29;
    putLe32(tail->id.volumeId, kTemplateSerial);
    std::memcpy(tail->id.volumeLabel, "NO NAME    ", 11);
    std::memcpy(tail->id.fsType, "FAT32   ", 8);
    static_assert(90 + sizeof kNoSystemCode == 0x76);
    std::memcpy(s.data() + 90, kNoSystemCode, sizeof kNoSystemCode);
    std::memcpy(s.data() + 0x76, kNoSystemText, sizeof kNoSystemText);
    s[510] = kSignature0;
    s[511] = kSignature1;
    return s;
}

std::array<uint8_t, 512> makeThirdTemplate() {
    std::array<uint8_t, 512> s{};
    s[510] = kSignature0;
    s[511] = kSignature1;
    return s;
}

const std::array<uint8_t, 512> bootTemplate = makeBootTemplate();
const std::array<uint8_t, 512> thirdTemplate = makeThirdTemplate();


uint32_t widen(uint16_t v) {
    // End marks (and the bad-cluster mark) keep their meaning in 28 bits.
    return v >= 0xFFF7 ? 0x0FFF0000u + v : v;
}

// What the conversion works from: the master volume, each target's start
// and FAT32 FAT size, and where the root directory goes.
struct ConvertPlan {
    FatVolume mv;
    int maxK = 0;
    uint64_t Tstart[kMaxTargets] = {};
    uint64_t F32[kMaxTargets] = {};
    uint64_t minF32 = UINT64_MAX;
    uint64_t U = 0;             // master FAT sectors up to the last one holding data
    uint64_t rootCluster = 0;   // the first cluster no used FAT sector describes
    uint64_t r = 0;             // the root directory's clusters
    uint8_t masterBoot[512] = {};
};

uint64_t convertedFatSize(uint64_t n, uint64_t spc) { return (n + spc * kFat32PerSector - 1) / (spc * kFat32PerSector); }

uint64_t fat1Of(const DriveArray* T, const ConvertPlan& P, int k) {
    return P.Tstart[k] + T->tgtDrives[k].s + kConvertedReserved;
}

int32_t readConvertMaster(DriveInfo* m, uint32_t mp, ConvertPlan* P) {
    int32_t rc = readFatVolume(m, mp, kCopyFat16, &P->mv);
    if (rc) return rc;
    P->r = (P->mv.rootSectors + P->mv.spc - 1) / P->mv.spc;
    std::memcpy(P->masterBoot, bootBuf, 512);
    DBG(dbgFat32Convert, "\nMaster sectors per FAT %ld\n", static_cast<long>(P->mv.fatSize));
    if (P->r > kFat32PerSector) {
        // The new root chain is built in one FAT sector.
        DBG(dbgFat32Convert, "cloneFat16To32: root directory of %lu clusters does not fit one FAT sector\n",
            static_cast<unsigned long>(P->r));
        return kErrOperationFailed;
    }
    return kOk;
}

// U: the master's FAT sectors up to the last one holding data.
int32_t measureUsedFat(DriveInfo* m, ConvertPlan* P) {
    uint8_t sec[512];
    for (uint64_t i = 0; i < P->mv.fatSize; ++i) {
        if (i % 10 == 0) blinkLeds(0);
        if (pollCopyKeys()) return kErrAborted;
        if (int32_t rc = readSectors(static_cast<uint32_t>(m->number), P->mv.fat1 + i, 1, sec); rc != kOk) return rc;
        bool any = false;
        for (int w = 0; w < 512 && !any; ++w) any = sec[w] != 0;
        if (any) P->U = i + 1;
    }
    DBG(dbgFat32Convert, "Last FAT sector with data %ld\n", static_cast<long>(P->U));
    P->rootCluster = P->U * 256;
    return kOk;
}

// Every target is checked before any is written: its FAT must hold the
// widened entries and the root chain, its volume the root's clusters.
int32_t checkConvertTargets(DriveArray* T, uint32_t tp, ConvertPlan* P) {
    const uint64_t C = P->mv.spc;
    for (int k = 0; k < P->maxK; ++k) {
        if (!targetActive(T, k)) continue;
        DriveInfo* t = &T->tgtDrives[k];
        uint64_t Tk = t->allPartitions[tp].sizeLBA;
        P->F32[k] = convertedFatSize(Tk, C);
        DBG(dbgFat32Convert, "Target %d sectors per FAT %ld\n", k, static_cast<long>(P->F32[k]));
        const int32_t rc = convertedVolumeFits(Tk, static_cast<uint64_t>(t->s) * t->h, C, P->U, P->r);
        if (rc == kErrTooFragmented) {
            DBG(dbgFat32Convert, "\nDrive is too fragmented. Please defrag and try again\n");
            return kErrTooFragmented;
        }
        if (rc != kOk) {
            // That target leaves the copy; the others are converted.
            DBG(dbgFat32Convert, "cloneFat16To32: target %d partition is too small for a FAT32 volume\n", k + 1);
            dropTarget(T, k, kErrDataDoesNotFit);
            if (activeTargetCount(T) == 0) return kErrDataDoesNotFit;
            continue;
        }
        P->minF32 = std::min(P->minF32, P->F32[k]);
    }
    return P->minF32 == UINT64_MAX ? kErrDriveNotDetected : kOk;
}

// The FAT32 boot sector, FSInfo and boot code of every target, from the
// templates with the volume's values.
void writeConvertedBoots(DriveInfo* m, uint32_t mp, DriveArray* T, uint32_t tp, const ConvertPlan& P) {
    const FatBootCommon* mb = fatBoot(P.masterBoot);
    BootCopies copies{};
    auto* fs = reinterpret_cast<FsInfoSector*>(copies.fsInfo);
    putLe32(fs->leadSig, kFsInfoLeadSig);
    putLe32(fs->structSig, kFsInfoStructSig);
    putLe32(fs->freeCount, kFreeCountUnknown);
    putLe32(fs->nextFree, static_cast<uint32_t>(2 * P.U + 1));
    putLe32(fs->trailSig, kFsInfoTrailSig);
    std::memcpy(copies.third, thirdTemplate.data(), 512);
    copies.withExtra = false;
    for (int k = 0; k < P.maxK; ++k) {
        if (!targetActive(T, k)) continue;
        DriveInfo* t = &T->tgtDrives[k];
        uint8_t boot[512];
        std::memcpy(boot, bootTemplate.data(), 512);
        FatBootCommon* b = fatBoot(boot);
        Fat32BootTail* tail = fat32Tail(boot);
        b->sectorsPerCluster = static_cast<uint8_t>(P.mv.spc);
        b->numFats = mb->numFats;
        std::memcpy(b->sectorsPerTrack, mb->sectorsPerTrack, 2);
        putLe16(b->numHeads, t->h);
        putLe32(b->hiddenSectors, targetHiddenSectors(m, mp, getLe32(mb->hiddenSectors), t, tp));
        putLe32(b->totalSectors32,
                static_cast<uint32_t>(t->allPartitions[tp].sizeLBA - static_cast<uint64_t>(t->s) * t->h));
        putLe32(tail->fatSize32, static_cast<uint32_t>(P.F32[k]));
        putLe32(tail->rootCluster, static_cast<uint32_t>(P.rootCluster));
        std::memcpy(tail->id.volumeLabel, fat16Tail(P.masterBoot)->id.volumeLabel, 11);
        writeBootCopies(T, k, P.Tstart[k] + t->s, boot, copies);
    }
}

// The FAT, widened into both FAT32 copies of every target.
int32_t widenFat(DriveInfo* m, DriveArray* T, const ConvertPlan& P, uint64_t n) {
    uint8_t sec[512];
    uint8_t wide[2][512];
    for (uint64_t i = 0; i < n; ++i) {
        if (int32_t rc = readSectors(static_cast<uint32_t>(m->number), P.mv.fat1 + i, 1, sec); rc != kOk) return rc;
        for (int e = 0; e < 256; ++e) putLe32(wide[e / 128] + (e % 128) * 4, widen(getLe16(sec + e * 2)));
        if (i == 0) {
            putLe32(wide[0], kFat32Media0);
            putLe32(wide[0] + 4, kFat32Entry1);
        }
        for (int k = 0; k < P.maxK; ++k) {
            if (!targetActive(T, k)) continue;
            uint64_t fat1 = fat1Of(T, P, k);
            for (int h = 0; h < 2; ++h) {
                writeTargetSectors(T, k, fat1 + 2 * i + h, 1, wide[h]);
                writeTargetSectors(T, k, fat1 + P.F32[k] + 2 * i + h, 1, wide[h]);
            }
        }
    }
    return kOk;
}

// The rest of both FATs zeroed behind the widened part, and the root
// directory's chain in the FAT sector of its first cluster.
void zeroFatsAndChainRoot(DriveArray* T, const ConvertPlan& P, uint64_t n) {
    DBG(dbgFat32Convert, "\nappending with zeros");
    uint8_t rootFat[512] = {};
    for (uint64_t e = 0; e < P.r; ++e)
        putLe32(rootFat + e * 4, e + 1 < P.r ? static_cast<uint32_t>(P.rootCluster + e + 1) : kFat32EndOfChain);
    for (int k = 0; k < P.maxK; ++k) {
        if (!targetActive(T, k)) continue;
        uint32_t td = static_cast<uint32_t>(T->tgtDrives[k].number);
        uint64_t fat1 = fat1Of(T, P, k);
        if (writeZeroSectors(td, fat1 + 2 * n, P.F32[k] - 2 * n) != kOk ||
            writeZeroSectors(td, fat1 + P.F32[k] + 2 * n, P.F32[k] - 2 * n) != kOk) {
            dropTarget(T, k, kErrWriteFailed);
            continue;
        }
        DBG(dbgFat32Convert, "------done\n");
        writeTargetSectors(T, k, fat1 + 2 * P.U, 1, rootFat);
        writeTargetSectors(T, k, fat1 + P.F32[k] + 2 * P.U, 1, rootFat);
    }
}

// The data clusters the used FAT sectors describe, then the root into its
// new clusters, the rest of its last cluster zeroed.
int32_t streamDataAndRoot(DriveInfo* m, DriveArray* T, const ConvertPlan& P) {
    const uint64_t C = P.mv.spc, RS = P.mv.rootSectors;
    uint64_t tStart[kMaxTargets] = {};
    for (int k = 0; k < P.maxK; ++k) tStart[k] = fat1Of(T, P, k) + 2 * P.F32[k];
    uint64_t lastData = std::min(P.rootCluster - 1, P.mv.maxCluster);
    if (lastData >= 2 && streamItAllTgts(m->number, T, P.mv.cluster2, tStart, (lastData - 1) * C) != kOk)
        return kErrLowLevel;
    for (int k = 0; k < P.maxK; ++k) tStart[k] += (P.rootCluster - 2) * C;
    if (streamItAllTgts(m->number, T, P.mv.rootStart, tStart, RS) != kOk) return kErrLowLevel;
    for (int k = 0; k < P.maxK; ++k)
        if (targetActive(T, k) &&
            writeZeroSectors(static_cast<uint32_t>(T->tgtDrives[k].number), tStart[k] + RS, P.r * C - RS) != kOk)
            dropTarget(T, k, kErrWriteFailed);
    return kOk;
}

}  // namespace

int32_t cloneFat16To32(DriveInfo* m, DriveArray* T, uint32_t mp, uint32_t tp) {
    ConvertPlan P;
    P.maxK = targetPositions(T);
    uint64_t Mstart = partitionStarts(m, mp, T, tp, P.Tstart);
    DBG(dbgFat32Convert, "\nMstart=%ld, Tstart0=%ld, Tstart1=%ld\n", static_cast<long>(Mstart),
        static_cast<long>(P.Tstart[0]), static_cast<long>(P.Tstart[1]));
    int32_t rc = readConvertMaster(m, mp, &P);
    if (rc) return rc;
    if ((rc = measureUsedFat(m, &P)) != kOk) return rc;
    if ((rc = checkConvertTargets(T, tp, &P)) != kOk) return rc;
    writeConvertedBoots(m, mp, T, tp, P);
    const uint64_t n = std::min(P.mv.fatSize, P.minF32 / 2);
    if ((rc = widenFat(m, T, P, n)) != kOk) return rc;
    zeroFatsAndChainRoot(T, P, n);
    return streamDataAndRoot(m, T, P);
}

int32_t convertedVolumeFits(uint64_t n, uint64_t front, uint64_t spc, uint64_t usedFatSectors, uint64_t rootClusters) {
    if (spc == 0) return kErrDataDoesNotFit;
    const uint64_t fat = convertedFatSize(n, spc);
    const uint64_t volume = n - std::min(n, front);
    const uint64_t meta = kConvertedReserved + 2 * fat;
    const uint64_t maxCluster = volume > meta ? (volume - meta) / spc + 1 : 0;
    // The widened FAT holds every used entry, the new root behind them.
    const uint64_t rootCluster = usedFatSectors * 256;
    if (fat <= 2 * usedFatSectors || rootCluster + rootClusters - 1 > maxCluster) return kErrTooFragmented;
    if (maxCluster < kMinFat32Clusters + 1) return kErrDataDoesNotFit;
    return kOk;
}

}  // namespace quendral
