// Stand-ins for functions whose own pieces are not built yet. Each does
// nothing harmful; each line says what it waits for.
#include <cstdint>

#include "partition/partition.h"
#include "startup/errors.h"
#include "startup/records.h"

namespace quendral {

int32_t processPartitionsMMGR(DriveInfo*, DriveInfo*, RixSetRecord*) { return kErrTablesNotWritten; }  // waits for: Master Manager tables

}  // namespace quendral
