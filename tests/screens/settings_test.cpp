/*
 * Checks how the 16-byte settings record is loaded from and saved to its file on a virtual unit.
 * The fixture puts the shared RixSet into a known state before each test. The tests then place raw
 * bytes in the file, call the load or save function, and compare the record's memory or the file
 * byte by byte. The last test goes through start-up instead and looks at what it leaves in the
 * record, the file and the timer port.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include "startup/entry.h"
#include "startup/records.h"
#include "startup/settings.h"
#include "test_support.h"

namespace quendral {
namespace {

class Settings : public test::VirtualUnitTest {
protected:
    void SetUp() override {
        test::VirtualUnitTest::SetUp();
        initGlobals();
        RixSet.selectedCount = 0;
        RixSet.Contrast = 0;
    }
    std::string file() { return path("/quendral/settings.bin"); }
    void writeFile(const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before the next call reads it; older contents are truncated.
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    std::string readFile() {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(Settings, MissingFileKeepsDefaultsAndSaveCreatesIt) {
    RixSetRecord before = RixSet;
    EXPECT_EQ(get_user_settings(), 2);
    EXPECT_EQ(std::memcmp(&before, &RixSet, 16), 0);
    RixSet.Contrast = 22;
    EXPECT_EQ(save_user_settings(), 0);
    // Byte 14 is Contrast, so the 22 set above has to show up there.
    const char expected[16] = {0, 0, 100, 0, 0, 0, 0, 2, 0, 1, 0, 3, 0, 0, 22, 0};
    EXPECT_EQ(readFile(), std::string(expected, 16));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Settings, ReadCorrectsOnlyOnError) {
    std::string bytes(16, '\0');
    bytes[0] = 9;        // a clone mode no screen offers: kept as read
    bytes[7] = 7;
    bytes[15] = 7;       // OnError above 3 becomes Skip
    writeFile(bytes);
    EXPECT_EQ(get_user_settings(), 0);
    EXPECT_EQ(RixSet.CloneMode, 9);
    EXPECT_EQ(RixSet.fillValue, 7);
    EXPECT_EQ(RixSet.OnError, 1);
}

TEST_F(Settings, ShortFileReplacesLeadingBytesLongFileOnlySixteen) {
    writeFile(std::string(10, '\x05'));
    EXPECT_EQ(get_user_settings(), 0);
    // Points into the live record, so the later loops see each reload through it.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&RixSet);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], 5) << i;
    // Ten bytes cover offsets 0 to 9, so these two fields further on keep their earlier values.
    EXPECT_EQ(RixSet.transferSpeed, 3);
    EXPECT_EQ(RixSet.OnError, 0);

    std::string big(4096, '\x02');
    writeFile(big);
    EXPECT_EQ(get_user_settings(), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], 2) << i;

    writeFile("");
    EXPECT_EQ(get_user_settings(), 0);   // empty file: nothing replaced
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], 2) << i;
}

TEST_F(Settings, SaveOverwritesWithoutTruncating) {
    // Four bytes longer than the record, so a truncating save would show.
    writeFile(std::string(20, '\x09'));
    EXPECT_EQ(save_user_settings(), 0);
    std::string after = readFile();
    ASSERT_EQ(after.size(), 20u);
    EXPECT_EQ(std::memcmp(after.data(), &RixSet, 16), 0);
    EXPECT_EQ(after.substr(16), std::string(4, '\x09'));
}

TEST_F(Settings, UnwritableDirectoryFailsCleanly) {
    // Without its directory the file can be neither opened nor created.
    std::filesystem::remove_all(path("/quendral"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_user_settings(), 2);
    EXPECT_EQ(storeUserSettings(), 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("save_user_settings: fopen"), std::string::npos);
}

TEST_F(Settings, StartUpContrastZeroBecomesTwentyTwo) {
    writeFile(std::string(16, '\0'));
    is1to4 = 1;
    numTargets = 4;
    numDrives = 5;
    testing::internal::CaptureStdout();
    init_SCSI_(1 << 20);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(RixSet.Contrast, 22);
    // The replaced contrast is also written back to the file.
    EXPECT_EQ(readFile()[14], 22);
    EXPECT_EQ(unit_->timer().controlPort() & 0x03, 0x01);   // timer gate on, speaker off
}

}  // namespace
}  // namespace quendral
