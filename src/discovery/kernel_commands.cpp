/*
 * Formats shell lines for the kernel's /proc/scsi/scsi interface, an add and a remove line for the
 * same drive at a time, into buffers the caller chooses.
 */
#include "discovery/kernel_commands.h"

#include <cstdio>
#include <cstring>

namespace quendral {

char masterAddCmd[kCmdSlotBytes];
char masterRemoveCmd[kCmdSlotBytes];
char targetAddCmd[kTargetCmdSlots][kCmdSlotBytes];
char targetRemoveCmd[kTargetCmdSlots][kCmdSlotBytes];
char ideAddCmd[kCmdSlotBytes];
char ideRemoveCmd[kCmdSlotBytes];

// A limit above 128 is lowered to the slot size, so neither line can run past its slot.
void setNumericCommands(char* add, char* remove, int32_t host, int32_t id, int limit) {
    size_t n = static_cast<size_t>(limit > kCmdSlotBytes ? kCmdSlotBytes : limit);
    std::snprintf(remove, n, "echo \"scsi remove-single-device %d 0 %d 0\" > /proc/scsi/scsi", host, id);
    std::snprintf(add, n, "echo \"scsi add-single-device %d 0 %d 0\" > /proc/scsi/scsi", host, id);
}

void setTextCommands(char* add, char* remove, const char* host, const char* channel, const char* id,
                     const char* lun) {
    // With one-digit parts the remove line has 58 characters, so three further digits fit within
    // the limit of 61 before its end is cut; the add line is three shorter.
    std::snprintf(remove, kCmdShortBytes, "echo \"scsi remove-single-device %s %s %s %s\" > /proc/scsi/scsi",
                  host, channel, id, lun);
    std::snprintf(add, kCmdShortBytes, "echo \"scsi add-single-device %s %s %s %s\" > /proc/scsi/scsi", host,
                  channel, id, lun);
}

void clearCommandSlots() {
    std::memset(masterAddCmd, 0, sizeof masterAddCmd);
    std::memset(masterRemoveCmd, 0, sizeof masterRemoveCmd);
    std::memset(targetAddCmd, 0, sizeof targetAddCmd);
    std::memset(targetRemoveCmd, 0, sizeof targetRemoveCmd);
    std::memset(ideAddCmd, 0, sizeof ideAddCmd);
    std::memset(ideRemoveCmd, 0, sizeof ideRemoveCmd);
}

}  // namespace quendral
