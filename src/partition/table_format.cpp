/*
 * Converts one table slot between little-endian disk bytes and a PartitionEntry, a plain
 * field-by-field copy each way.
 */
#include "partition/table_format.h"

namespace quendral {

void decodeEntry(const uint8_t* buf, int k, PartitionEntry* out) {
    const RawPartitionEntry* e = rawEntry(buf, k);
    out->active = e->active;
    out->sHd = e->sHd;
    out->sCylSec = getLe16(e->sCylSec);
    out->type = e->type;
    out->eHd = e->eHd;
    out->eCylSec = getLe16(e->eCylSec);
    out->startLBA = getLe32(e->startLBA);
    out->sizeLBA = getLe32(e->sizeLBA);
}

bool encodeEntry(uint8_t* buf, int k, const PartitionEntry& in) {
    // The check precedes the first store, and the narrowing casts below depend on it: without it a
    // start past the limit would lose its high bits and point elsewhere.
    if (in.startLBA > kMaxTableLba || in.sizeLBA > kMaxTableLba) return false;
    RawPartitionEntry* e = rawEntry(buf, k);
    e->active = in.active;
    e->sHd = in.sHd;
    putLe16(e->sCylSec, in.sCylSec);
    e->type = in.type;
    e->eHd = in.eHd;
    putLe16(e->eCylSec, in.eCylSec);
    putLe32(e->startLBA, static_cast<uint32_t>(in.startLBA));
    putLe32(e->sizeLBA, static_cast<uint32_t>(in.sizeLBA));
    return true;
}

}  // namespace quendral
