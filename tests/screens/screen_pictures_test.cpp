// Golden pictures of the screens: each screen is driven by keys on the
// virtual unit, its display compared pixel for pixel with a picture kept
// in tests/screens/pictures (QUENDRAL_UPDATE_PICTURES=1 writes them
// afresh; the pictures seen are left in the build's pictures-seen when they
// differ). Every label drawn meanwhile must fit its box (the fixture's
// check).
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/progress.h"
#include "discovery/devnodes.h"
#include "panel/keypad.h"
#include "panel/msgbox.h"
#include "panel/text.h"
#include "panel/widgets.h"
#include "platform/platform.h"
#include "screens/clone_now.h"
#include "screens/drive_screens.h"
#include "screens/main_screens.h"
#include "screens/mode_screens.h"
#include "screens/progress_screen.h"
#include "screens/screens.h"
#include "screens/selection_lists.h"
#include "screens/screen_fixture.h"
#include "entry/entry.h"
#include "base/errors.h"
#include "base/helpers.h"
#include "support/pictures.h"

namespace quendral {
namespace {

// A step of a picture script: a key, or a picture taken once the screen
// has settled (name).
struct Step {
    int key;
    std::string picture;
};
Step pic(const char* name) { return {-1, name}; }
Step key(int code) { return {code, ""}; }

struct ScriptRanOut : std::runtime_error {
    ScriptRanOut() : std::runtime_error("the screen still waits for a key after the last step") {}
};

class ScreenPictures : public test::ScreenUnit {
protected:
    // Runs the steps against whatever screen the program shows: a picture
    // is taken, or the next key pressed, once the program has polled the
    // keys many times in a row with the display unchanged (it waits for a
    // key), so no picture depends on when a key poll happens to come.
    void script(std::vector<Step> steps) {
        steps_ = std::move(steps);
        next_ = 0;
        idle_ = 0;
        unit_->onIdlePoll = [this] {
            if (panel_->lcd().version != seenVersion_) {
                seenVersion_ = panel_->lcd().version;
                idle_ = 0;
                return;
            }
            if (++idle_ < kSettledPolls) return;
            idle_ = 0;
            while (next_ < steps_.size() && steps_[next_].key < 0) {
                pictures_.insert_or_assign(steps_[next_].picture, test::displayPicture(panel_->lcd()));
                order_.push_back(steps_[next_].picture);
                ++next_;
            }
            if (next_ == steps_.size()) {
                unit_->onIdlePoll = nullptr;
                throw ScriptRanOut();
            }
            unit_->queueKeys({virt::KeyPress(steps_[next_++].key, 0)});
        };
    }
    // A picture of what the display shows now, compared as the script's are.
    void snap(const std::string& name) {
        pictures_.insert_or_assign(name, test::displayPicture(panel_->lcd()));
        order_.push_back(name);
    }
    // The steps left unused, to be checked after a screen returns.
    size_t stepsLeft() const { return steps_.size() - next_; }

    void TearDown() override {
        unit_->onIdlePoll = nullptr;
        for (const std::string& name : order_) {
            const std::string path = std::string(QUENDRAL_SOURCE_DIR) + "/tests/screens/pictures/" + name + ".png";
            EXPECT_EQ(test::compareWithGolden(pictures_.at(name), path), "") << name;
        }
        ScreenUnit::TearDown();
    }
    void begin(virt::Edition edition = virt::Edition::Scsi1to4) {
        startUnit(edition);
        scsiReady = 1;
    }
    // A master of five partitions, two of them logical ones; the first
    // three are FAT and labelled.
    void fivePartitionMaster() {
        addImageBay(0, makeImage("master", 96,
                                 "label: dos\\n2048,16384,c\\n,32768,6\\n,32768,6\\n,,E\\n,16384,7\\n,,83\\n",
                                 {{2048, 16384, 32, "SYSTEM"}, {18432, 32768, 16, "DATA"}, {51200, 32768, 16, "MUSIC"}}));
    }

    static constexpr int kSettledPolls = 400;
    std::vector<Step> steps_;
    size_t next_ = 0;
    int idle_ = 0;
    uint64_t seenVersion_ = ~0ull;
    std::map<std::string, virt::RgbImage> pictures_;
    std::vector<std::string> order_;
};

TEST_F(ScreenPictures, DriveTextBarStaysAndPartitionListShowsItsScrollMarks) {
    begin();
    fivePartitionMaster();
    script({pic("drives-map"), key(kKeySelect), pic("drive-text"), key(kKeyUp), pic("drive-text-up"),
            key(kKeyRight), key(kKeySelect),
            // the partition list: its own arrow at rows 23, 56, 89 and the
            // marks that foretell the scrolling
            pic("partinfo-top"), key(kKeyDown), key(kKeyDown), pic("partinfo-bottom"), key(kKeyDown),
            pic("partinfo-scrolled"), key(kKeyUp), key(kKeyUp), key(kKeyUp), pic("partinfo-scrolled-top"),
            key(kKeyBack)});
    ASSERT_EQ(setDriveInfoScreen(), 7);
    EXPECT_EQ(setPartInfoScreen(), 4);
    EXPECT_EQ(stepsLeft(), 0u);
}

TEST_F(ScreenPictures, AboutShowsItsPictureAndOnlyTheTextScrolls) {
    begin();
    // The installation's sentence, placed so that the number falls at a
    // line's end: it moves to the next line whole.
    std::ofstream(dir_ + kContactFile) << "Service: call us on +44-20-7946-0958 or visit support.example.org.\n";
    std::ofstream(dir_ + kSerialNumberFile, std::ios::binary).write("\x36\xB8\0\0\0\0\0\0", 8);   // 47158
    unitBuildDate = "Jan  1 2026";   // the pictures do not change with each build
    unitBuildTime = "12:00:00";
    script({pic("about"), key(kKeyUp), pic("about-up"), key(kKeyDown), key(kKeyDown), pic("about-down"),
            key(kKeyBack)});
    EXPECT_EQ(setUnitInfoScreen(), 1);
    bool whole = false;
    for (int slot = 0; slot <= textWindow.lineCount; ++slot)
        whole = whole || std::strstr(textLines[slot], "+44-20-7946-0958");
    EXPECT_TRUE(whole) << "the telephone number on one line";
}

// A picture of a screen under the given settings.
struct SettingsCase {
    const char* picture;
    uint8_t mode, verify, lbaMode, onError;
    void apply() const {
        RixSet.CloneMode = mode;
        RixSet.verify = verify;
        RixSet.LBAMode = lbaMode;
        RixSet.OnError = onError;
        RixSet.passes = 12;
        RixSet.fillValue = 3;
    }
};

// The About screen's contact sentence is the installation's file, made
// one line of plain text; without it (or with nothing in it) a neutral
// sentence stands in.
TEST_F(ScreenPictures, ContactSentenceFromTheUnitsFile) {
    struct Case {
        const char* file;   // nullptr: no file
        std::string shown;
    } cases[] = {
        {nullptr, kDefaultContactText},
        {"", kDefaultContactText},
        {" \n\t\n", kDefaultContactText},
        {"Call +1-555-0100.\n", "Call +1-555-0100."},
        {"  Call us\r\nor write.\x0b\n", "Call us  or write."},
        {nullptr, ""},   // a file longer than the room: its start
    };
    begin();
    const std::string long_(400, 'x');
    cases[5].file = long_.c_str();
    cases[5].shown = std::string(kContactTextBytes - 1, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        std::filesystem::remove(dir_ + kContactFile);
        if (c.file) std::ofstream(dir_ + kContactFile) << c.file;
        char out[kContactTextBytes];
        readContactText(out, sizeof out);
        EXPECT_EQ(std::string(out), c.shown);
    }
}

TEST_F(ScreenPictures, SettingsShowEachModesPictureAndOptions) {
    const SettingsCase cases[] = {
        {"settings-clever", cmCLEVER, 2, 3, 0},        // verify all, LRG 8.5
        {"settings-selective", cmSELECTIVE, 0, 7, 0},  // LRG-2: "CHS-2" under the icon
        {"settings-mirror", cmMIRROR, 2, 0, 0},
        {"settings-mastermgr", cmMASTERMANAGER, 0, 0, 0},
        {"settings-erase", cmERASE, 0, 0, 0},
        {"settings-scan", cmSCAN, 0, 0, 0},
        {"settings-repair", cmREPAIR, 0, 0, 0},
    };
    begin();
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.picture);
        c.apply();
        activeItem[13] = 0;
        script({pic(c.picture), key(kKeyBack)});
        EXPECT_EQ(setSettingsScreen(), 1);
    }
}

TEST_F(ScreenPictures, DiagnosticsGaugesShowTheirScale) {
    begin();
    debugLevel = 0;
    script({pic("debug-0"), key(kKeySelect), pic("debug-1"), key(kKeySelect), pic("debug-2"), key(kKeySelect),
            key(kKeyBack)});
    testing::internal::CaptureStdout();
    EXPECT_EQ(setDebugScreen(), 1);
    testing::internal::GetCapturedStdout();
    debugMask = 0;
    EXPECT_EQ(debugLevel, 0);
}

TEST_F(ScreenPictures, SelectiveListReadsWholeLines) {
    begin();
    fivePartitionMaster();
    script({pic("selective"), key(kKeySelect), key(kKeyDown), key(kKeySelect), key(kKeySelect), pic("selective-chosen"),
            key(kKeyBack)});
    EXPECT_EQ(setSelectiveScreen(13), 13);
}

TEST_F(ScreenPictures, CloneNowStatusLineFitsTheScreen) {
    const SettingsCase cases[] = {
        {"clonenow-longest", cmCLEVER, 2, 3, 1},   // "Clever+V LARGE 8.5 (Skip)"
        {"clonenow-short", cmCLEVER, 0, 0, 0},     // "Clever LBA"
    };
    begin();
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.picture);
        c.apply();
        secondPass = 0;
        script({pic(c.picture), key(kKeyBack)});
        EXPECT_EQ(setCloneNowScreen(), 1);
    }
    secondPass = 0;
}

// Every label the settings and clone-now screens can draw, over every
// value a screen can set: none runs past its box.
TEST_F(ScreenPictures, EveryReachableSettingsLabelFitsItsBox) {
    begin();
    const int before = labelOverflow.count;
    for (uint8_t mode = 0; mode <= cmREPAIR; ++mode)
        for (uint8_t lba = 0; lba < 8; ++lba)
            for (uint8_t verify : {0, 2})
                for (uint8_t onError : {0, 1}) {
                    RixSet.CloneMode = mode;
                    RixSet.LBAMode = lba;
                    RixSet.verify = verify;
                    RixSet.OnError = onError;
                    RixSet.fillValue = lba % 4;
                    RixSet.passes = lba * 13;
                    RixSet.frontPercent = lba * 15;
                    RixSet.scanSpeed = lba & 1;
                    reset_screen(0);
                    refreshSettingsScreen(kKeyNone);
                    char status[100];
                    buildCloneStatusLine(RixSet, status, sizeof status);
                    writeCloneStatusLine(status);
                    EXPECT_EQ(labelOverflow.count, before) << "mode " << int(mode) << " lba " << int(lba) << ": \""
                                                           << labelOverflow.text << "\" (status \"" << status << "\")";
                }
}

// Master Manager: the copy's screen is the clone-now screen with the
// progress fields, whether or not help was asked for in the lists (the
// screen under the question the copy begins with).
TEST_F(ScreenPictures, MasterManagerCopyScreenAfterHelp) {
    begin();
    fivePartitionMaster();
    addImageBay(1, makeImage("target", 64, "", {}));
    RixSet.CloneMode = cmMASTERMANAGER;
    const std::vector<Step> choose = {key(kKeySelect), key(kKeyStart), key(kKeySelect), key(kKeyStart),
                                      key(kKeySelect)};   // source, destination, No to the question
    std::vector<Step> steps = {key(kKeyStart)};
    steps.insert(steps.end(), choose.begin(), choose.end());
    script(steps);
    secondPass = 0;
    EXPECT_EQ(setCloneNowScreen(), kScreenMain);
    EXPECT_EQ(stepsLeft(), 0u);
    snap("mastermanager-copy");
    const virt::RgbImage plain = pictures_.at("mastermanager-copy");

    // HELP on the source list, back, and on the destination list, back.
    steps = {key(kKeyStart), key(kKeyHelp), key(kKeyBack), key(kKeySelect), key(kKeyStart),
             key(kKeyHelp), key(kKeyBack), key(kKeySelect), key(kKeyStart), key(kKeySelect)};
    script(steps);
    secondPass = 0;
    EXPECT_EQ(setCloneNowScreen(), kScreenMain);
    EXPECT_EQ(stepsLeft(), 0u);
    EXPECT_TRUE(test::displayPicture(panel_->lcd()).rgb == plain.rgb) << "the help text under the copy";
}

// The result box: each failed target on a row of its own, and the short
// Clever summary with its "!" on the row of its word.
TEST_F(ScreenPictures, ResultBoxRows) {
    begin();
    tgtDriveArray.maxTgts = 4;
    struct Case {
        const char* picture;
        uint8_t mask;
        int32_t codes[4];
        const char* text;
    } cases[] = {
        {"result-clever-small", 0x03, {0, 0, 0, 0}, "Drive cloned successfully!  4.0 MB of data copied. "},
        {"result-two-failed", 0x07, {0, 121, 35, 0}, "Drive cloned successfully!  4.0 MB of data copied. "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        tgtDriveArray.tgtMask = c.mask;
        for (int k = 0; k < 4; ++k) tgtDriveArray.tgtDrives[k].errorCode = c.codes[k];
        // The targets' nodes as an operation leaves them open, to be flushed.
        for (int k = 1; k <= 4; ++k) {
            vnode[k].fd = plat::open(("/quendral/target" + std::to_string(k)).c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GT(vnode[k].fd, 2);
        }
        script({pic(c.picture), key(kKeySelect)});
        testing::internal::CaptureStdout();
        EXPECT_EQ(operation_complete(0, c.text), kScreenMain);
        testing::internal::GetCapturedStdout();
    }
    EXPECT_STREQ(textLines[0], "Drive cloned successfully!") << "the sign stays with its word";
}

// Each error box names the drives the failure belongs to, with the text of
// what happened to them.
TEST_F(ScreenPictures, ErrorBoxesNameTheDrivesAtFault) {
    begin();
    tgtDriveArray.maxTgts = 4;
    struct Case {
        const char* picture;
        uint8_t code, mask, dropped, masterCode;
        uint8_t codes[4];
    } cases[] = {
        {"error-no-master", kErrDriveNotDetected, 0x01, 0, kErrDriveNotDetected, {0, 13, 13, 13}},
        {"error-no-target", kErrDriveNotDetected, 0, 0, 0, {13, 13, 13, 13}},
        // as the copy gave it up to now: no target left, each with its 121
        {"error-writes-failed", kErrDriveNotDetected, 0, 0x03, 0, {121, 121, 13, 13}},
        {"error-too-small", kErrDataDoesNotFit, 0x01, 0, 0, {0, 13, 13, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        RixSet.CloneMode = cmCLEVER;
        tgtDriveArray.tgtMask = c.mask;
        droppedTargets = c.dropped;
        master.errorCode = c.masterCode;
        for (int k = 0; k < 4; ++k) tgtDriveArray.tgtDrives[k].errorCode = c.codes[k];
        script({pic(c.picture), key(kKeySelect)});
        EXPECT_EQ(displayError(c.code, "", 0, kScreenMain), kScreenMain);
    }
}

// The progress screen before a rate is measured, with more than 99 hours
// left, and with the defragmenting copy's drive pictures.
TEST_F(ScreenPictures, ProgressTimeField) {
    begin();
    RixSet.CloneMode = cmCLEVER;
    RixSet.verify = RixSet.LBAMode = RixSet.OnError = 0;
    secondPass = 0;
    script({key(kKeyBack)});
    EXPECT_EQ(setCloneNowScreen(), kScreenMain);
    resetProgress();
    std::snprintf(progressInfo.statusLine, sizeof progressInfo.statusLine, "Cloning partitions\x03");
    struct Case {
        const char* picture;
        uint64_t total, done, elapsed;
        const char* console;
    } cases[] = {
        // the first refresh in the start second
        {"progress-start", 1ull << 21, 0, 0, "speed : 0, progress : 0, ETC : --:--\n"},
        // 1 sector a second: years left
        {"progress-over-99h", 1ull << 40, 100, 100, "speed : 0, progress : 0, ETC : 5999:59\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.picture);
        unit_->advanceUs(4000000);
        const uint64_t now = getSeconds();
        sectorsToCopy = c.total;
        sectorsDone = c.done;
        cloneStartTime = now - c.elapsed;
        lastProgressTime = now - 10;
        testing::internal::CaptureStdout();
        updateProgress(0);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(console, c.console);
        snap(c.picture);
    }
    drawDriveIcons();
    snap("progress-defrag");
}

}  // namespace
}  // namespace quendral
