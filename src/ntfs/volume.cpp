// The NTFS volume: boot sector, MFT records in the record buffer, the
// attribute search with its three views, and the volume label.
#include <cstdio>
#include <cstring>

#include "drive/sector.h"
#include "ntfs/ntfs.h"
#include "ondisk/ntfs_layout.h"
#include "ondisk/partition_table.h"
#include "bootsect/bootsect.h"
#include "base/debug.h"
#include "base/errors.h"

namespace quendral {

// Opens an NTFS volume, reads and writes its MFT records, finds attributes in them and extracts
// the volume label. A caller first runs InitNTFSVolume, or bmInitBitmap which calls it, to fill an
// NTFSVolume with checked sizes; the record functions depend on those. readMftRecord then puts one
// record into tCache, and ReadAttribute decodes a matching attribute into the global views and
// offsets. Each new read replaces the record in tCache, while the views keep describing the last
// match, so use them before loading another record.
uint8_t tCache[kTCacheBytes];
// The three views are decoded copies. Changing one leaves the record bytes alone until the
// matching encode function writes it back.
AttrInfoView attrInfo;
ResInfoView resInfo;
RunInfoView runInfo;
// Byte offsets from the start of the record given to ReadAttribute: attrOffset is the attribute's
// header, the other two the first byte after that common header.
uint64_t attrOffset;
uint64_t resOffset;
uint64_t runOffset;

namespace {

// The stored form of a record on its way to a drive.
uint8_t protectedRecord[kTCacheBytes];

// Matches the argument type to %lu in the log calls.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

}  // namespace

// The record buffer and the search views empty, as the program starts.
void resetNtfsState() {
    std::memset(tCache, 0, sizeof tCache);
    attrInfo = AttrInfoView{};
    resInfo = ResInfoView{};
    runInfo = RunInfoView{};
    attrOffset = resOffset = runOffset = 0;
    std::memset(protectedRecord, 0, sizeof protectedRecord);
}

// ------------------------------------------------------------------ views

void decodeAttrInfo(const uint8_t* p, AttrInfoView* v) {
    const auto* h = reinterpret_cast<const AttrHeader*>(p);
    v->type = getLe32(h->type);
    v->length = getLe32(h->length);
    v->nonResident = h->nonResident;
    v->nameLen = h->nameLength;
    v->nameOffset = getLe16(h->nameOffset);
    v->flags = getLe16(h->flags);
    v->id = getLe16(h->id);
}

// resInfo covers the resident form from 0x10 and the $FILE_NAME value up
// to its name (for an unnamed attribute whose value begins at 0x18).
namespace {
constexpr int kFileDataAt = 8;   // offset of filedata inside resInfo
}

// Decodes a fixed span whatever the attribute is, so filedata means something only for a resident
// $FILE_NAME. The field names differ from the layout's: attrSize receives the allocated size and
// allocSpace the real size.
void decodeResInfo(const uint8_t* p, ResInfoView* v) {
    v->dataLen = getLe16(p + 0);
    v->dummy1 = getLe16(p + 2);
    v->dataOffset = getLe16(p + 4);
    v->dummy2 = getLe16(p + 6);
    const auto* f = reinterpret_cast<const FileNameValue*>(p + kFileDataAt);
    v->filedata.recNum = getLe64(f->parent);
    for (int i = 0; i < 4; ++i) v->filedata.times[i] = getLe64(f->times[i]);
    v->filedata.attrSize = getLe64(f->allocatedSize);
    v->filedata.allocSpace = getLe64(f->realSize);
    v->filedata.initDataLen = getLe64(f->flags);
    v->filedata.nameLen = f->nameLength;
    v->filedata.nameType = f->nameSpace;
}

// Mirrors decodeResInfo field for field. The resident and non-resident views cover the same record
// bytes, so write back only the one that attrInfo.nonResident selects, or the other form is
// overwritten.
void encodeResInfo(const ResInfoView* v, uint8_t* p) {
    putLe16(p + 0, v->dataLen);
    putLe16(p + 2, v->dummy1);
    putLe16(p + 4, v->dataOffset);
    putLe16(p + 6, v->dummy2);
    auto* f = reinterpret_cast<FileNameValue*>(p + kFileDataAt);
    putLe64(f->parent, v->filedata.recNum);
    for (int i = 0; i < 4; ++i) putLe64(f->times[i], v->filedata.times[i]);
    putLe64(f->allocatedSize, v->filedata.attrSize);
    putLe64(f->realSize, v->filedata.allocSpace);
    putLe64(f->flags, v->filedata.initDataLen);
    f->nameLength = v->filedata.nameLen;
    f->nameSpace = v->filedata.nameType;
}
// ReadAttribute checks kResInfoBytes against the buffer before decoding, so this span must stay
// equal to what the two functions above touch.
static_assert(kFileDataAt + sizeof(FileNameValue) == kResInfoBytes);

// Takes p just past the common header, as runOffset points. endVCN is inclusive: a start of 0 and
// an end of 9 cover ten clusters. Here attrSize receives the allocated size and allocSpace the
// data size.
void decodeRunInfo(const uint8_t* p, RunInfoView* v) {
    const uint8_t* n = p - sizeof(AttrHeader);   // offsets below are those of the whole attribute
    v->startVCN = getLe64(n + offsetof(NonResidentForm, startVcn));
    v->endVCN = getLe64(n + offsetof(NonResidentForm, lastVcn));
    v->dataOffset = getLe16(n + offsetof(NonResidentForm, runListOffset));
    v->compEngine = getLe16(n + offsetof(NonResidentForm, compressionUnit));
    v->dummy3 = getLe32(n + offsetof(NonResidentForm, padding));
    v->attrSize = getLe64(n + offsetof(NonResidentForm, allocatedSize));
    v->allocSpace = getLe64(n + offsetof(NonResidentForm, dataSize));
    v->initDataLen = getLe64(n + offsetof(NonResidentForm, initializedSize));
}

// Exact inverse of decodeRunInfo, padding included, so a decode followed by an encode leaves the
// bytes unchanged.
void encodeRunInfo(const RunInfoView* v, uint8_t* p) {
    uint8_t* n = p - sizeof(AttrHeader);
    putLe64(n + offsetof(NonResidentForm, startVcn), v->startVCN);
    putLe64(n + offsetof(NonResidentForm, lastVcn), v->endVCN);
    putLe16(n + offsetof(NonResidentForm, runListOffset), v->dataOffset);
    putLe16(n + offsetof(NonResidentForm, compressionUnit), v->compEngine);
    putLe32(n + offsetof(NonResidentForm, padding), v->dummy3);
    putLe64(n + offsetof(NonResidentForm, allocatedSize), v->attrSize);
    putLe64(n + offsetof(NonResidentForm, dataSize), v->allocSpace);
    putLe64(n + offsetof(NonResidentForm, initializedSize), v->initDataLen);
}
static_assert(sizeof(NonResidentForm) - sizeof(AttrHeader) == kRunInfoBytes);

// ------------------------------------------------------------- boot sector

int32_t getBPB(DriveInfo* drive, uint64_t base, uint8_t* bpb) {
    DBG(dbgNtfs, "getBPB: drive %d, baseLBAaddr = 0x%lu, drive->s = %x\n", drive->number, ul(base), drive->s);
    // Clears what an earlier boot sector left in the shared buffer. expandBPB runs even when the
    // read fails, so callers must check the returned code before using bpb.
    std::memset(bootBuf, 0, kSectorBytes);
    int32_t rc = readSectors(static_cast<uint32_t>(drive->number), base + drive->s, 1, bootBuf);
    expandBPB(bootBuf, bpb, kTypeNtfs);
    return rc;
}

// Fills vol from a boot sector and validates it step by step. On an error return vol may be partly
// filled and must not be used.
int32_t decodeNtfsBoot(const uint8_t* boot, NTFSVolume* vol) {
    const auto* b = reinterpret_cast<const NtfsBootSector*>(boot);
    char oem[9];
    // The on-disk id has no terminator, so it is copied and closed with a zero before being logged
    // as a string.
    std::memcpy(oem, b->oemId, 8);
    oem[8] = 0;
    DBG(dbgNtfs, "InitNTFSVolume: OEMID = %s\n", oem);
    if (std::memcmp(b->oemId, kNtfsOemPrefix, 4) != 0) {
        DBG(dbgPartitions, "InitNTFSVolume: Not NTFS\n");
        return NT_VOLUME_ERROR;
    }
    vol->blockSize = getLe16(b->bytesPerSector);
    vol->clustFact = b->sectorsPerCluster;
    vol->clustSize = static_cast<uint16_t>(vol->blockSize * vol->clustFact);
    DBG(dbgPartitions, "InitNTFSVolume: blockSize = %d\n", vol->blockSize);
    DBG(dbgPartitions, "InitNTFSVolume: clustFact = %d\n", vol->clustFact);
    DBG(dbgPartitions, "InitNTFSVolume: clustSize = %d\n", vol->clustSize);
    // The sector interface moves 512-byte sectors: every sector count of
    // this subsystem counts those.
    if (vol->blockSize != kSectorBytes) {
        DBG(dbgPartitions, "InitNTFSVolume: Bad blockSize = %d\n", vol->blockSize);
        return NT_VOLUME_ERROR;
    }
    // The 16-bit cast turns 0 - 1 into 65535, so a cluster size of 0 is refused together with
    // sizes above 4096. This also keeps the division by clustFact below from dividing by zero.
    if (static_cast<uint16_t>(vol->clustSize - 1) > 4095) {
        DBG(dbgPartitions, "InitNTFSVolume: Bad clustSize = %d\n", vol->clustSize);
        return NT_VOLUME_ERROR;
    }
    // A power of two shares no bit with its predecessor. For 1536 (0x600) and 1535 (0x5FF) the
    // result is 0x400, so it is refused.
    if ((vol->clustSize & (vol->clustSize - 1)) != 0) {
        DBG(dbgPartitions, "InitNTFSVolume: (2) Bad clustSize = %d\n", vol->clustSize);
        return NT_VOLUME_ERROR;
    }
    vol->volSize = getLe64(b->totalSectors);
    DBG(dbgPartitions, "InitNTFSVolume: volSize = %lu sectors\n", ul(vol->volSize));
    // Clusters per record: a positive count, or a negative n for records of
    // 2^-n bytes (0xF6: 1024).
    int8_t factor = static_cast<int8_t>(b->clustersPerMftRecord);
    // Stays 0 for a shift beyond 16, which the size check below refuses. A positive count of 1
    // with 4096-byte clusters gives 4096.
    uint32_t recBytes = 0;
    if (factor < 0)
        recBytes = -factor <= 16 ? 1u << -factor : 0;
    else
        recBytes = static_cast<uint32_t>(factor) * vol->clustSize;
    vol->MFTrecSize = static_cast<uint16_t>(recBytes);
    DBG(dbgPartitions, "InitNTFSVolume: MFTfactor = %lu, MFTrecSize = %d bytes\n",
        static_cast<unsigned long>(b->clustersPerMftRecord), vol->MFTrecSize);
    if (recBytes == 0 || recBytes % 1024 != 0 || recBytes > static_cast<uint32_t>(kTCacheBytes)) {
        DBG(dbgPartitions, "InitNTFSVolume: Bad MFTrecSize = %d\n", vol->MFTrecSize);
        return NT_VOLUME_ERROR;
    }
    uint64_t mftCl = getLe64(b->mftCluster);
    uint64_t mirrCl = getLe64(b->mftMirrCluster);
    // Comparing cluster numbers with this count first keeps the products below within volSize, so
    // they cannot overflow. With 1024-byte records, nine records need 18 sectors and the mirror's
    // four need 8.
    uint64_t clusters = vol->volSize / vol->clustFact;
    // Records 0 to 8 and the mirror's record 3 must lie inside the volume.
    if (clusters == 0 || mftCl >= clusters || mirrCl >= clusters ||
        (mftCl * vol->clustFact + 9ull * recBytes / kSectorBytes) > vol->volSize ||
        (mirrCl * vol->clustFact + 4ull * recBytes / kSectorBytes) > vol->volSize) {
        DBG(dbgPartitions, "InitNTFSVolume: MFT outside the volume\n");
        return NT_VOLUME_ERROR;
    }
    // Despite its name, MFTcluster is kept in sectors: cluster 4 with 8 sectors per cluster is
    // stored as 32. Address calculations add it without scaling.
    vol->MFTcluster = mftCl * vol->clustFact;
    vol->MFTMirrSector = mirrCl * vol->clustFact;
    DBG(dbgPartitions, "InitNTFSVolume: MFTcluster = %ld\n", static_cast<long>(vol->MFTcluster));
    return 0;
}

// Decodes the boot sector, then proves the result by reading record 0. On success tCache holds
// that record with its fixups applied.
int32_t InitNTFSVolume(DriveInfo* drive, uint64_t base, NTFSVolume* vol) {
    DBG(dbgPartitions, "InitNTFSVolume: In\n");
    if (getBPB(drive, base, sectorBuf) != 0) {
        DBG(dbgPartitions, "InitNTFSVolume: getBPB Failed\n");
        return NT_VOLUME_ERROR;
    }
    DBG(dbgPartitions, "InitNTFSVolume: BPB: \n");
    int32_t rc = decodeNtfsBoot(sectorBuf, vol);
    if (rc) return rc;
    std::memset(tCache, 0, kTCacheBytes);
    // Runs after decodeNtfsBoot because both the address and recordSectors depend on the fields it
    // sets.
    rc = readSectors(static_cast<uint32_t>(drive->number), base + drive->s + vol->MFTcluster, recordSectors(vol),
                     tCache);
    DBG(dbgPartitions, "InitNTFSVolume: MFT: \n");
    if (rc == 0 && (std::memcmp(tCache, kFileRecordMagic, 4) != 0 || applyFixups(tCache, vol->MFTrecSize) != 0)) {
        DBG(dbgPartitions, "InitNTFSVolume: MFT record 0 is not a FILE record\n");
        rc = NT_VOLUME_ERROR;
    }
    DBG(dbgPartitions, "InitNTFSVolume: Out\n");
    return rc;
}

// ------------------------------------------------------------------ records

uint32_t recordSectors(const NTFSVolume* vol) {
    // Needs a vol that decodeNtfsBoot accepted, since blockSize is the divisor. A 1024-byte record
    // gives 2.
    return static_cast<uint8_t>(vol->MFTrecSize / vol->blockSize);
}

// Treats the MFT as one contiguous run and consults no run list. With 1024-byte records, record 6
// lies 12 sectors after record 0.
uint64_t mftRecordLba(const DriveInfo* drive, uint64_t base, const NTFSVolume* vol, uint32_t n) {
    return base + drive->s + vol->MFTcluster + static_cast<uint64_t>(n) * recordSectors(vol);
}

// Turns a record from its stored form into its usable form: the last two bytes of every sector
// hold the update sequence number on disk, and the real bytes wait in the array. Returns -1 if the
// layout or a sector's number does not fit.
int32_t applyFixups(uint8_t* record, uint32_t size) {
    const auto* h = reinterpret_cast<const MftRecordHeader*>(record);
    if (size < kSectorBytes || size % kSectorBytes) return -1;
    uint32_t usa = getLe16(h->usaOffset);
    uint32_t count = getLe16(h->usaCount);
    uint32_t sectors = size / kSectorBytes;
    // The array must hold the number and one entry per sector, inside the
    // first sector ahead of its own update-sequence bytes.
    if (count != sectors + 1 || usa < sizeof(MftRecordHeader) - 2 || usa % 2 || usa + 2 * count > kSectorBytes - 2)
        return -1;
    const uint8_t* usn = record + usa;
    // All sectors are checked before any is changed, so a failed record stays exactly as read. For
    // 1024 bytes the checked positions are 510 and 1022.
    for (uint32_t i = 0; i < sectors; ++i) {
        uint8_t* end = record + (i + 1) * kSectorBytes - 2;
        if (end[0] != usn[0] || end[1] != usn[1]) return -1;
    }
    for (uint32_t i = 0; i < sectors; ++i) std::memcpy(record + (i + 1) * kSectorBytes - 2, usn + 2 * (i + 1), 2);
    return 0;
}

// Reverses applyFixups on a copy: each sector's last two bytes move into the array and the
// record's existing sequence number takes their place. After -1, out holds only the plain copy and
// must not be written.
int32_t protectRecord(const uint8_t* record, uint8_t* out, uint32_t size) {
    std::memcpy(out, record, size);
    const auto* h = reinterpret_cast<const MftRecordHeader*>(record);
    uint32_t usa = getLe16(h->usaOffset);
    uint32_t sectors = size / kSectorBytes;
    if (usa + 2 * (sectors + 1) > kSectorBytes - 2) return -1;
    uint8_t* arr = out + usa;
    for (uint32_t i = 0; i < sectors; ++i) {
        uint8_t* end = out + (i + 1) * kSectorBytes - 2;
        // The real bytes must be saved before the next line overwrites them.
        std::memcpy(arr + 2 * (i + 1), end, 2);
        std::memcpy(end, arr, 2);
    }
    return 0;
}

// Success means the sectors were read and any FILE record passed its fixups; it does not promise a
// FILE record.
int32_t readMftRecord(DriveInfo* drive, uint64_t base, const NTFSVolume* vol, uint32_t n) {
    std::memset(tCache, 0, kTCacheBytes);
    uint64_t lba = mftRecordLba(drive, base, vol, n);
    if (readSectors(static_cast<uint32_t>(drive->number), lba, recordSectors(vol), tCache) != 0)
        return NT_READ_ERROR;
    // A record without the FILE magic is left as read; the attribute
    // search refuses it.
    if (std::memcmp(tCache, kFileRecordMagic, 4) == 0 && applyFixups(tCache, vol->MFTrecSize) != 0) {
        DBG(dbgNtfs, "readMftRecord: record %u at lba %lu has a broken update sequence\n", n, ul(lba));
        return NT_READ_ERROR;
    }
    return 0;
}

int32_t writeMftRecord(DriveInfo* drive, uint64_t lba, const NTFSVolume* vol) {
    if (protectRecord(tCache, protectedRecord, vol->MFTrecSize) != 0) return NT_WRITE_ERROR;
    if (writeSectors(static_cast<uint32_t>(drive->number), lba, recordSectors(vol), protectedRecord) != 0)
        return kErrWriteFailed;
    return 0;
}

// Opens the volume and leaves the $Bitmap record in tCache, with the views describing its unnamed
// data attribute. Any later record read replaces that record.
int32_t bmInitBitmap(DriveInfo* drive, uint64_t base, NTFSVolume* vol) {
    DBG(dbgNtfs, "bmInitBitmap: In\n");
    vol->baseLBA = base;
    int32_t rc = InitNTFSVolume(drive, base, vol);
    if (rc) {
        DBG(dbgNtfs, "bmInitBitmap: InitNTFSVolume Failed\n");
        return rc;
    }
    DBG(dbgNtfs, "bmInitBitmap: MFT record size %d sectors.\n", recordSectors(vol));
    if (readMftRecord(drive, base, vol, kMftRecordBitmap) != 0) {
        DBG(dbgNtfs, "bmInitBitmap: readSectors Failed\n");
        return NT_READ_ERROR;
    }
    DBG(dbgNtfs, "MFT ($Bitmap) is at sector %ld:\n", static_cast<long>(mftRecordLba(drive, base, vol, 6)));
    DBG(dbgNtfs, "bmInitBitmap: $Bitmap: \n");
    // The search must come first, since it sets attrInfo. A resident $Bitmap is refused because
    // callers get a run list from a successful return.
    if (ReadAttribute(tCache, kAttrData, nullptr) != 0 || !attrInfo.nonResident) {
        DBG(dbgNtfs, "bmInitBitmap: NT_ATTR_ERROR\n");
        return NT_ATTR_ERROR;
    }
    DBG(dbgNtfs, "bmInitBitmap: $Bitmap Data: \n");
    DBG(dbgNtfs, "bmInitBitmap: Out\n");
    return 0;
}

// --------------------------------------------------------------- attributes

int32_t nameCmpU16(const char* name, const uint8_t* u16, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        // The cast stops characters above 0x7F from turning negative. Exactly n units are compared
        // with no look at a terminator, so the caller must have matched the lengths.
        int d = static_cast<uint8_t>(name[i]) - getLe16(u16 + 2 * i);
        if (d) return d;
    }
    return 0;
}

// Finds the first attribute with this type and name; a null or empty name matches only unnamed
// ones. The globals change only on success. The record must sit in a buffer of kTCacheBytes, since
// that is the bound used.
int32_t ReadAttribute(uint8_t* record, uint64_t type, const char* name) {
    DBG(dbgNtfs, "ReadAttribute: attrtype = %ld, attrname = %s\n", static_cast<long>(type), name ? name : "");
    DBG(dbgNtfs, "ReadAttribute: MFT :\n");
    const auto* h = reinterpret_cast<const MftRecordHeader*>(record);
    if (std::memcmp(h->magic, kFileRecordMagic, 4) != 0) {
        DBG(dbgNtfs, "ReadAttribute: Bad magicNum\n");
        return NT_ATTR_ERROR;
    }
    // The walk stays inside the record: its allocated size, never more
    // than the buffer.
    uint32_t limit = getLe32(h->bytesAllocated);
    if (limit > static_cast<uint32_t>(kTCacheBytes)) limit = kTCacheBytes;
    uint32_t nameLen = name ? static_cast<uint32_t>(std::strlen(name)) : 0;
    uint32_t off = getLe16(h->attrsOffset);
    // Eight bytes cover the type and length fields, the only ones read before the length is
    // checked.
    while (off % 8 == 0 && off + 8 <= limit) {
        const auto* a = reinterpret_cast<const AttrHeader*>(record + off);
        uint32_t atype = getLe32(a->type);
        if (atype == kAttrEnd) break;
        uint32_t len = getLe32(a->length);
        // The minimum length guarantees that the walk moves forward and ends. Subtracting off
        // cannot wrap, because the loop condition keeps it below limit.
        if (len < sizeof(ResidentForm) || len % 8 || len > limit - off) break;
        DBG(dbgNtfs, "ReadAttribute: Attribute :\n");
        uint32_t an = a->nameLength;
        uint32_t ano = getLe16(a->nameOffset);
        bool match = atype == type && an == nameLen;
        // nameLength counts 16-bit units, hence the doubling. The bound is tested first so that
        // the comparison stays inside the attribute.
        if (match && an) match = ano + 2 * an <= len && nameCmpU16(name, record + off + ano, an) == 0;
        if (!match) {
            off += len;
            continue;
        }
        // The views copy fixed spans; the non-resident form must lie
        // inside the attribute, the longer resident view inside the buffer.
        if ((a->nonResident && len < sizeof(NonResidentForm)) ||
            off + sizeof(AttrHeader) + kResInfoBytes > static_cast<uint32_t>(kTCacheBytes))
            break;
        attrOffset = off;
        // Both forms begin right after the common header, so both views are decoded from the same
        // place and attrInfo.nonResident tells which one applies.
        resOffset = runOffset = off + sizeof(AttrHeader);
        decodeAttrInfo(record + off, &attrInfo);
        decodeResInfo(record + resOffset, &resInfo);
        decodeRunInfo(record + runOffset, &runInfo);
        // Overwrites the shared lineBuf on every match, whether or not logging is on.
        std::snprintf(lineBuf, sizeof lineBuf,
                      "ReadAttribute matched by %s:\n  attrInfo - offset %ld, sizeof %ld\n  resInfo - offset %ld, "
                      "sizeof %ld\n      runInfo - offset %ld, sizeof %ld\n",
                      name ? "name" : "type", static_cast<long>(attrOffset), static_cast<long>(kAttrInfoBytes),
                      static_cast<long>(resOffset), static_cast<long>(kResInfoBytes), static_cast<long>(runOffset),
                      static_cast<long>(kRunInfoBytes));
        DBG(dbgNtfs, "%s", lineBuf);
        return 0;
    }
    DBG(dbgNtfs, "ReadAttribute: NT_ATTR_ERROR\n");
    return NT_ATTR_ERROR;
}

// ------------------------------------------------------------------- label

int32_t getNTFSVolName(DriveInfo* drive, int32_t index, uint64_t base) {
    DBG(dbgPartitions, "getNTFSVolName: In\n");
    std::memset(tCache, 0, kTCacheBytes);
    if (index < 0 || index >= kMaxPartitions) return NT_VOLUME_ERROR;
    NTFSVolume vol{};
    if (bmInitBitmap(drive, base, &vol) != 0) {
        DBG(dbgPartitions, "getNTFSVolName: bmInitBitmap Failed\n");
        return NT_VOLUME_ERROR;
    }
    if (readMftRecord(drive, base, &vol, kMftRecordVolume) != 0) {
        DBG(dbgNtfs, "getNTFSVolName: readSectors Failed\n");
        return NT_READ_ERROR;
    }
    // The value must be resident and end within its attribute, so the label loop cannot read into
    // a neighbouring one.
    if (ReadAttribute(tCache, kAttrVolumeName, nullptr) != 0 || attrInfo.nonResident ||
        static_cast<uint32_t>(resInfo.dataOffset) + resInfo.dataLen > attrInfo.length) {
        DBG(dbgNtfs, "getNTFSVolName: ReadAttribute Failed (NT_ATTR_ERROR)\n");
        return NT_ATTR_ERROR;
    }
    DBG(dbgNtfs, "getNTFSVolName:  resInfo.dataLen = %d\n", resInfo.dataLen);
    char label[12] = {};
    if (resInfo.dataLen == 0) {
        std::strcpy(label, "NO LABEL");
    } else {
        const uint8_t* value = tCache + attrOffset + resInfo.dataOffset;
        // Two bytes per character: a dataLen of 8 gives 4, and 30 gives 15, cut to 11. The zeroed
        // twelfth byte terminates the label.
        uint32_t n = resInfo.dataLen / 2;
        if (n < 1) n = 1;
        if (n > 11) n = 11;
        // Keeps the low byte of each UTF-16 unit, which preserves ASCII text.
        for (uint32_t i = 0; i < n; ++i) label[i] = static_cast<char>(value[2 * i]);
    }
    std::memcpy(drive->prop[index].label, label, sizeof label);
    DBG(dbgNtfs, "getNTFSVolName: Out\n");
    return 0;
}

// The offset counts sectors straight from base; unlike mftRecordLba, this adds no drive->s.
int32_t readSectorsAt(DriveInfo* drive, uint64_t base, uint64_t offset, uint32_t count, void* buffer) {
    return readSectors(static_cast<uint32_t>(drive->number), base + offset, count, buffer);
}

}  // namespace quendral
