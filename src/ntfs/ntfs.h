// NTFS volumes: the boot sector, MFT records and their attributes, data
// runs, the cluster bitmap, the load estimate and the copy with resize.
//
// The subsystem keeps one MFT record buffer (tCache) and one set of
// attribute views; it is not re-entrant and runs on the main thread only.
#pragma once

#include <cstdint>

#include "base/records.h"

namespace quendral {

// The decoded volume, one per caller.
struct NTFSVolume {
    uint64_t baseLBA;
    uint64_t volSize;        // total sectors of the volume
    uint16_t blockSize;      // bytes per sector
    uint16_t clustFact;      // sectors per cluster
    uint16_t clustSize;      // bytes per cluster
    uint16_t MFTrecSize;     // bytes per MFT record
    uint64_t MFTcluster;     // first sector of the MFT, from the volume's first sector
    uint64_t MFTMirrSector;  // first sector of the MFT mirror
};

// Copies of the attribute found last, decoded from tCache.
struct AttrInfoView {
    uint32_t type;
    uint32_t length;
    uint8_t nonResident;
    uint8_t nameLen;
    uint16_t nameOffset;
    uint16_t flags;
    uint16_t id;
};

struct FileDataView {
    uint64_t recNum;
    uint64_t times[4];
    uint64_t attrSize;       // allocated size
    uint64_t allocSpace;     // real size
    uint64_t initDataLen;    // flags and reparse value
    uint8_t nameLen;
    uint8_t nameType;
};

struct ResInfoView {
    uint16_t dataLen;
    uint16_t dummy1;
    uint16_t dataOffset;
    uint16_t dummy2;
    FileDataView filedata;
};

struct RunInfoView {
    uint64_t startVCN;
    uint64_t endVCN;
    uint16_t dataOffset;     // run-list offset
    uint16_t compEngine;
    uint32_t dummy3;
    uint64_t attrSize;       // allocated size
    uint64_t allocSpace;     // data size
    uint64_t initDataLen;    // initialized size
};

inline constexpr int kTCacheBytes = 16384;
inline constexpr int kAttrInfoBytes = 16;
inline constexpr int kResInfoBytes = 74;
inline constexpr int kRunInfoBytes = 48;

extern uint8_t tCache[kTCacheBytes];
extern AttrInfoView attrInfo;
extern ResInfoView resInfo;
extern RunInfoView runInfo;
extern uint64_t attrOffset;
extern uint64_t resOffset;
extern uint64_t runOffset;
void resetNtfsState();

// Error codes of the subsystem.
inline constexpr int32_t NT_VOLUME_ERROR = 50;
inline constexpr int32_t NT_RUN_ERROR = 54;
inline constexpr int32_t NT_RUNEDIT_ERROR = 55;
inline constexpr int32_t NT_READ_ERROR = 57;
inline constexpr int32_t NT_WRITE_ERROR = 58;
inline constexpr int32_t NT_ATTR_ERROR = 59;

// ---- views
void decodeAttrInfo(const uint8_t* p, AttrInfoView* v);
void decodeResInfo(const uint8_t* p, ResInfoView* v);
void encodeResInfo(const ResInfoView* v, uint8_t* p);
void decodeRunInfo(const uint8_t* p, RunInfoView* v);
void encodeRunInfo(const RunInfoView* v, uint8_t* p);

// ---- volume and records
int32_t getBPB(DriveInfo* drive, uint64_t base, uint8_t* bpb);
int32_t InitNTFSVolume(DriveInfo* drive, uint64_t base, NTFSVolume* vol);
int32_t bmInitBitmap(DriveInfo* drive, uint64_t base, NTFSVolume* vol);
int32_t ReadAttribute(uint8_t* record, uint64_t type, const char* name);
int32_t getNTFSVolName(DriveInfo* drive, int32_t index, uint64_t base);
[[nodiscard]] int32_t readSectorsAt(DriveInfo* drive, uint64_t base, uint64_t offset, uint32_t count, void* buffer);
int32_t nameCmpU16(const char* name, const uint8_t* u16, int32_t n);

// Decodes and checks a boot sector (512 bytes) into vol, baseLBA left as
// it is: 0, or 50 for a volume this subsystem cannot handle.
int32_t decodeNtfsBoot(const uint8_t* boot, NTFSVolume* vol);
// Sectors of one MFT record.
uint32_t recordSectors(const NTFSVolume* vol);
// LBA of MFT record n of the volume whose partition base is base.
uint64_t mftRecordLba(const DriveInfo* drive, uint64_t base, const NTFSVolume* vol, uint32_t n);
// Undoes the update sequence of a FILE record in place: 0, or -1 when the
// record's update sequence is broken or lies outside it.
int32_t applyFixups(uint8_t* record, uint32_t size);
// Puts the update sequence back: out receives the record as stored.
int32_t protectRecord(const uint8_t* record, uint8_t* out, uint32_t size);
// Reads MFT record n into tCache with its fix-ups applied: 0, 57.
[[nodiscard]] int32_t readMftRecord(DriveInfo* drive, uint64_t base, const NTFSVolume* vol, uint32_t n);
// Writes the record in tCache, update sequence restored, at lba: 0, 58 when
// the record's update sequence cannot be restored, 121 when the write fails.
[[nodiscard]] int32_t writeMftRecord(DriveInfo* drive, uint64_t lba, const NTFSVolume* vol);

// ---- data-run codec
uint64_t getRunField(const uint8_t* p, int32_t n);
int64_t getRunFieldSigned(const uint8_t* p, int32_t n);
int32_t putRunField(uint8_t* p, int32_t n, uint64_t value);
int32_t putRunFieldB(uint8_t* p, int32_t n, uint64_t value);
int32_t findRun(const AttrInfoView* view, uint64_t vcn, uint64_t* startVCN, uint64_t* length, uint64_t* lcn,
                uint64_t* allocated);
int32_t bmReadRunData(const AttrInfoView* view, uint64_t vcn, uint64_t* startVCN, uint64_t* vcncnt,
                      uint64_t* startlcn, uint64_t* lcncnt);
int32_t modifyRunData(const AttrInfoView* view, uint64_t vcn, uint64_t length, uint64_t lcn, uint8_t record);
int32_t insertRunData(uint8_t* runList, uint64_t vcn, uint64_t length, uint64_t lcn, uint8_t record, int32_t mode);

// One run as the codec writes it.
struct RunSpec {
    uint64_t length;
    uint64_t lcn;   // 0: sparse
};
// Rewrites the run list of the attribute found last with the given runs
// and a terminator: 1, or 0 (nothing changed) when they do not fit in the
// attribute or a value cannot be encoded.
int32_t writeRunList(const RunSpec* runs, int32_t count, uint8_t record);

// ---- bitmap and load
struct BitmapRun {
    uint64_t startVCN;
    uint64_t vcncnt;
    uint64_t startlcn;
    uint64_t lcncnt;
};
// Run 1 and run 2 of the bitmap held in the views, checked against the
// volume: 0, or 54 when run 1 is missing or sparse, the runs lie outside
// the volume or are too short for its clusters.
int32_t bitmapRuns(const NTFSVolume* vol, BitmapRun* run1, BitmapRun* run2);

int32_t getNTFSLoad(DriveInfo* drive, uint64_t base, uint64_t* load, uint64_t* extent);
// The least partition the copy of the volume at base takes: every cluster
// up to the last one in use, and the backup boot sector behind them (the
// extent estimate may lie a group short of that). 0 or the volume's code.
int32_t ntfsPartitionMinimum(DriveInfo* drive, uint64_t base, uint64_t* sectors);
int32_t findEmptySpace(DriveInfo* drive, uint64_t base, uint64_t needed, NTFSVolume* vol, uint64_t* cluster);
// Sets or clears size bits from bitmapOffset of the target bitmap at lba:
// 0, 1 (START), or the target's own 120 or 121 when a sector fails.
int32_t SetBitmap(DriveInfo* drive, uint64_t lba, uint64_t bitmapOffset, uint64_t size, uint8_t set);
int32_t SetBitmapRMW(DriveInfo* drive, uint64_t lba, uint64_t bitmapOffset, uint64_t size, uint8_t set);
uint8_t getBitmapByte(uint64_t index);
// The load estimate of partition index: its sectors in use, plus 2 %, as
// data and the extent of its data. 0 or the NTFS code.
int32_t calcNTFSLoad(DriveInfo* drive, int32_t index);

// ---- copy and resize
// Copies NTFS partition mindex onto partition tindex of every active target.
// A target whose own sectors fail leaves with 120 or 121 and the others go
// on; a failure of the master ends the copy with its code.
[[nodiscard]] int32_t partNTFS(DriveInfo* masterDrive, DriveArray* targets, int32_t mindex, uint32_t tindex);
[[nodiscard]] int32_t bmCopyClusters(DriveInfo* masterDrive, DriveArray* targets, uint64_t mStart, uint64_t* startAddr,
                       uint64_t* tgtSize, uint64_t* overflowLoc, NTFSVolume* vol);
int32_t bmModifyBitmap(DriveInfo* masterDrive, DriveInfo* target, uint64_t mStart, uint64_t startAddr,
                       uint64_t tgtSize, uint64_t newSize, uint64_t location, NTFSVolume* vol);
void dumpResInfo();
void dumpRunInfo();

}  // namespace quendral
