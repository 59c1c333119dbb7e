// A partition's boot sector: where it lies, and its parameter block
// expanded into the working copy and condensed back.
#include "bootsect/bootsect.h"

#include <cstring>

#include "ondisk/partition_table.h"
#include "base/debug.h"

namespace quendral {

// The MBR slot whose extended partition the chain hangs from: the lowest
// one, the same the table walk follows, so that the logical partitions are
// found where the walk read them.
static int extendedSlot(const DriveInfo* drive) {
    for (int k = 0; k < kEntriesPerTable; ++k)
        if (isExtendedType(drive->allPartitions[k].type)) return k;
    return 0;
}

uint64_t getBaseLBAaddr(const DriveInfo* drive, uint32_t k) {
    const PartitionEntry* p = drive->allPartitions;
    if (k >= static_cast<uint32_t>(kMaxPartitions)) return 0;
    if (k < 3) return p[k].startLBA - drive->s;
    if (k == 3) return p[4].type == kTypeHibernation ? p[3].startLBA : p[3].startLBA - drive->s;
    uint64_t ebr = p[extendedSlot(drive)].startLBA;
    if (k >= 8) ebr += p[k - 3].startLBA;
    return ebr + p[k].startLBA - drive->s;
}

enum class BootFamily { None, Fat16, Fat32, Ntfs };

static BootFamily familyOf(uint8_t type) {
    switch (type) {
        case kTypeFat16:
        case kTypeFat16Lba:
        case kTypeDiagnostic: return BootFamily::Fat16;
        case kTypeFat32:
        case kTypeFat32Lba: return BootFamily::Fat32;
        case kTypeNtfs:
        case kTypeNtfsRecovery: return BootFamily::Ntfs;
        default: return BootFamily::None;
    }
}

static const char* familyWord(BootFamily f) {
    switch (f) {
        case BootFamily::Fat16: return "FAT16";
        case BootFamily::Fat32: return "FAT32";
        case BootFamily::Ntfs: return "NTFS";
        default: return "";
    }
}

int32_t expandBPB(const uint8_t* source, uint8_t* bpb, uint8_t type) {
    BootFamily f = familyOf(type);
    if (f == BootFamily::None) return 0;
    DBG(dbgPartitions, "Expanding BPB for %s\n", familyWord(f));
    std::memmove(bpb, source, kSectorBytes);
    return 0;
}

int32_t condenseBPB(const uint8_t* bpb, uint8_t* dest, uint8_t type) {
    BootFamily f = familyOf(type);
    if (f == BootFamily::None) return 0;
    DBG(dbgPartitions, "Condensing BPB for %s\n", familyWord(f));
    std::memmove(dest, bpb, kSectorBytes);
    return 0;
}

}  // namespace quendral
