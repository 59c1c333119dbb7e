// The program's start state: every shared record holds at the start of each
// test what it held when the process started, and resetProgramState brings
// each one back to that after it was overwritten.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/edition.h"
#include "cache/master_cache.h"
#include "clone/estimate.h"
#include "clone/operation.h"
#include "stream/progress.h"
#include "stream/stream.h"
#include "discovery/devnodes.h"
#include "discovery/discovery.h"
#include "discovery/kernel_commands.h"
#include "discovery/platform_select.h"
#include "drive/bringup.h"
#include "drive/buffers.h"
#include "drive/commands.h"
#include "drive/sector.h"
#include "drive/slots.h"
#include "drive/transport.h"
#include "fat/fat.h"
#include "ntfs/ntfs.h"
#include "panel/cpld.h"
#include "panel/font.h"
#include "panel/help.h"
#include "panel/lcd.h"
#include "panel/msgbox.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "partition/partition.h"
#include "screens/clone_now.h"
#include "screens/drive_screens.h"
#include "screens/main_screens.h"
#include "screens/mode_screens.h"
#include "screens/progress_screen.h"
#include "screens/selection_lists.h"
#include "screens/screens.h"
#include "screens/setup.h"
#include "base/debug.h"
#include "entry/entry.h"
#include "base/records.h"

namespace quendral {
namespace {

// A record is compared as raw bytes, with no knowledge of its type. For a pointer this means the
// address it holds, not the data behind it.
struct Global {
    const char* name;
    void* at;
    size_t size;
    std::vector<uint8_t> start;   // its bytes before any test ran
};

// The text of the name serves the failure message. sizeof is taken of the variable itself, so an
// array counts with all its elements, which would be lost if it were first turned into a pointer.
// The start bytes stay empty here and are filled in by takeStartState.
#define QD_GLOBAL(g) Global{#g, static_cast<void*>(&(g)), sizeof(g), {}}

// Runs during static initialisation, where the order between source files is not fixed. A record
// in this list should therefore get its start value by constant initialisation; one set by a
// constructor elsewhere might be copied too early. A new shared record is covered by these tests
// only once it is added here.
std::vector<Global> takeStartState() {
    std::vector<Global> all = {
        QD_GLOBAL(is1to1), QD_GLOBAL(is1to4), QD_GLOBAL(isSAS), QD_GLOBAL(hbaAttached), QD_GLOBAL(numTargets),
        QD_GLOBAL(numDrives), QD_GLOBAL(ramdiskBufName), QD_GLOBAL(scsiBuffer), QD_GLOBAL(scsiReady),
        QD_GLOBAL(headOverride), QD_GLOBAL(previousScreen),
        QD_GLOBAL(master), QD_GLOBAL(masterCopy), QD_GLOBAL(tgtDriveArray), QD_GLOBAL(localMask), QD_GLOBAL(RixSet),
        QD_GLOBAL(progressInfo), QD_GLOBAL(shownProgress), QD_GLOBAL(valueRange), QD_GLOBAL(activeItem),
        QD_GLOBAL(statusPage), QD_GLOBAL(droppedTargets),
        QD_GLOBAL(debugMask), QD_GLOBAL(logToFile), QD_GLOBAL(lineBuf),
        QD_GLOBAL(scsi_master_link), QD_GLOBAL(scsi_target_link), QD_GLOBAL(ideMasterLink), QD_GLOBAL(masterIndex),
        QD_GLOBAL(targetIndex), QD_GLOBAL(ideMasterIndex), QD_GLOBAL(sas_node_index), QD_GLOBAL(hbaNodeIndex),
        QD_GLOBAL(sasPortPathsBuilt), QD_GLOBAL(masterLinkHost), QD_GLOBAL(masterLinkId), QD_GLOBAL(scsiHostTbl),
        QD_GLOBAL(scsiChannelTbl), QD_GLOBAL(scsiIdTbl), QD_GLOBAL(scsiLunTbl),
        QD_GLOBAL(masterAddCmd), QD_GLOBAL(masterRemoveCmd), QD_GLOBAL(targetAddCmd), QD_GLOBAL(targetRemoveCmd),
        QD_GLOBAL(ideAddCmd), QD_GLOBAL(ideRemoveCmd), QD_GLOBAL(platformOps), QD_GLOBAL(scsiHostInfo),
        QD_GLOBAL(hostAdapterCount), QD_GLOBAL(transferBuffer), QD_GLOBAL(transferBufferBytes),
        QD_GLOBAL(Max_Transfer_Block), QD_GLOBAL(gScsiDrvrLastError), QD_GLOBAL(scsiDataReturned),
        QD_GLOBAL(RequestSenseFlag), QD_GLOBAL(turDelaySeconds), QD_GLOBAL(sectorSize), QD_GLOBAL(driveSlot),
        QD_GLOBAL(ledPort), QD_GLOBAL(lcdDataPort), QD_GLOBAL(lcdControlPort), QD_GLOBAL(keyPort),
        QD_GLOBAL(powerPort), QD_GLOBAL(dipPort), QD_GLOBAL(ledByte), QD_GLOBAL(scsiMasterPresent),
        QD_GLOBAL(ideMasterPresent), QD_GLOBAL(sasMasterPresent), QD_GLOBAL(lcdControlShadow),
        QD_GLOBAL(framebuffer), QD_GLOBAL(currentFont), QD_GLOBAL(lineHeight), QD_GLOBAL(glyphWidth), QD_GLOBAL(attr),
        QD_GLOBAL(italicPending), QD_GLOBAL(textLines), QD_GLOBAL(textWindow), QD_GLOBAL(labelOverflow),
        QD_GLOBAL(shortTextBuf), QD_GLOBAL(msgBuf), QD_GLOBAL(yesNoChoice), QD_GLOBAL(minutesLabelShown),
        QD_GLOBAL(busyFrame), QD_GLOBAL(busyTick), QD_GLOBAL(helpTopic), QD_GLOBAL(helpReturn),
        QD_GLOBAL(helpExitKey), QD_GLOBAL(pollDeadline),
        QD_GLOBAL(sectorBuf), QD_GLOBAL(bootBuf), QD_GLOBAL(AbsLBA),
        QD_GLOBAL(Drive), QD_GLOBAL(readThreadId), QD_GLOBAL(writeThreadId), QD_GLOBAL(sectorsToCopy),
        QD_GLOBAL(sectorsDone), QD_GLOBAL(cloneStartTime), QD_GLOBAL(lastProgressTime), QD_GLOBAL(lastSectorsDone),
        QD_GLOBAL(skippedSectors), QD_GLOBAL(totalData), QD_GLOBAL(freeRunCluster), QD_GLOBAL(SetupChanged),
        QD_GLOBAL(resultMsg), QD_GLOBAL(cleverActive),
        QD_GLOBAL(masterCacheBuf), QD_GLOBAL(masterCacheStart), QD_GLOBAL(masterCacheHits),
        QD_GLOBAL(masterCacheMisses), QD_GLOBAL(tgtFatCacheBuf), QD_GLOBAL(tgtFat16WindowStart),
        QD_GLOBAL(tgtFat32WindowStart), QD_GLOBAL(tgtFatCacheHits), QD_GLOBAL(tgtFatCacheMisses),
        QD_GLOBAL(dirStack), QD_GLOBAL(dirStackRead), QD_GLOBAL(dirStackWrite), QD_GLOBAL(dirTable),
        QD_GLOBAL(dirCount), QD_GLOBAL(dirSectors), QD_GLOBAL(parentStack), QD_GLOBAL(parentRead),
        QD_GLOBAL(parentWrite), QD_GLOBAL(dirSectorCopies), QD_GLOBAL(walkVolume),
        QD_GLOBAL(tCache), QD_GLOBAL(attrInfo), QD_GLOBAL(resInfo), QD_GLOBAL(runInfo), QD_GLOBAL(attrOffset),
        QD_GLOBAL(resOffset), QD_GLOBAL(runOffset),
        QD_GLOBAL(CloneTab), QD_GLOBAL(secondPass), QD_GLOBAL(AutoRun), QD_GLOBAL(menuIndex),
        QD_GLOBAL(autoRunCount), QD_GLOBAL(partInfoDrive), QD_GLOBAL(arrowTop), QD_GLOBAL(infoText),
        QD_GLOBAL(unitBuildDate), QD_GLOBAL(unitBuildTime), QD_GLOBAL(listRows), QD_GLOBAL(listRowCount),
        QD_GLOBAL(listRowPart), QD_GLOBAL(listChoice), QD_GLOBAL(chosenPart), QD_GLOBAL(chosenData),
        QD_GLOBAL(chosenExtent), QD_GLOBAL(listHighlight), QD_GLOBAL(mainFrame), QD_GLOBAL(redetectDrives),
        QD_GLOBAL(debugGestureArmed), QD_GLOBAL(debugLevel),
    };
    // The copy is made by reference into the list, so each entry carries its own bytes from here
    // on.
    for (auto& g : all) {
        const auto* bytes = static_cast<const uint8_t*>(g.at);
        g.start.assign(bytes, bytes + g.size);
    }
    return all;
}

// Taken while the process starts, before main runs any test.
const std::vector<Global> startState = takeStartState();

// Names the records whose bytes differ from the copy, as in "master, RixSet". An empty string
// means all are equal, so a failing test prints exactly what was left over.
std::string differing(const std::vector<Global>& all) {
    std::string out;
    for (const auto& g : all)
        if (std::memcmp(g.at, g.start.data(), g.size) != 0) out.append(out.empty() ? "" : ", ").append(g.name);
    return out;
}

// The device nodes start closed: empty entries whose descriptors read -1.
std::string nodesNotClosed() {
    // Collects the indexes of the entries that differ, each with a blank in front, as in " 0 3";
    // empty when all are closed. The nodes are held against a value built here, not against a copy
    // from the start of the process.
    std::string out;
    for (int i = 0; i < kDevNodeCount; ++i) {
        DevNode closed{};
        // Zeroing alone would not do, because 0 is a valid descriptor; -1 is what marks the node
        // as closed.
        closed.fd = closed.sgfd = -1;
        if (std::memcmp(&vnode[i], &closed, sizeof closed) != 0) out.append(" ").append(std::to_string(i));
    }
    return out;
}

TEST(ProgramState, EachTestStartsAsTheProcessDidAndTheResetBringsEveryRecordBack) {
    // Looks at the state before this test touches anything, so a failure here points to a test
    // that ran earlier in the same process.
    EXPECT_EQ(differing(startState), "") << "left over from an earlier test";
    EXPECT_EQ(nodesNotClosed(), "");
    EXPECT_EQ(logFile, nullptr);

    // Every byte is overwritten, so a record the reset forgets shows up by name below. This suits
    // plain data only: an object that owns memory would be destroyed by it. logFile is kept out,
    // since the reset closes an open log and a pointer made of 0x5A bytes is no stream to close.
    for (const auto& g : startState) std::memset(g.at, 0x5A, g.size);
    for (auto& n : vnode) std::memset(&n, 0x5A, sizeof n);
    resetProgramState();

    // The same comparison as at the start, now against the state the reset produced. It also means
    // the tests that follow begin with the original values.
    EXPECT_EQ(differing(startState), "") << "not brought back by resetProgramState";
    EXPECT_EQ(nodesNotClosed(), "");
}

// A log file the program left open is closed by the reset, not forgotten.
TEST(ProgramState, ResetClosesTheLogFile) {
    logToFile = 1;
    logFile = std::tmpfile();
    // With a null stream the check after the reset would pass without proving anything, so the
    // test stops here.
    ASSERT_NE(logFile, nullptr);
    // The file from tmpfile is deleted by the system once it is closed, so nothing is left on
    // disk.
    resetProgramState();
    EXPECT_EQ(logFile, nullptr);
    // The flag must go back together with the stream: left at 1 it would say that logging is on
    // while no file is open.
    EXPECT_EQ(logToFile, 0);
}

}  // namespace
}  // namespace quendral
