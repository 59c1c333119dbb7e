/*
 * Runs the reading and saving of the 16-byte RixSet record against a real settings file in a
 * virtual unit's directory. The tests put raw bytes in the file, call get_user_settings or
 * save_user_settings, and then compare the record, the file and the directory. The shared record
 * is global, so the fixture resets it before each test. Failures are injected below the save,
 * either as I/O faults on the temporary file or through a backend whose fsync fails. Results
 * follow one pattern: 0 for done, 2 for a file that could not be read or written.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/platform.h"
#include "platform/virtual/io_faults.h"

#include "entry/entry.h"
#include "base/records.h"
#include "base/settings.h"
#include "test_support.h"

namespace quendral {
namespace {

class Settings : public test::VirtualUnitTest {
protected:
    // The base class goes first because it sets up the unit that path() and the later calls work
    // on. The two fields are zeroed after initGlobals, so the tests start from known values
    // whatever it leaves there.
    void SetUp() override {
        test::VirtualUnitTest::SetUp();
        initGlobals();
        RixSet.selectedCount = 0;
        RixSet.Contrast = 0;
    }
    std::string file() { return path("/quendral/settings.bin"); }
    void writeFile(const std::string& bytes) {
        // The stream is a temporary, closed at the end of the statement, so the bytes are in the
        // file before the next call reads it. Opening also truncates: a shorter string leaves
        // nothing of a longer one.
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
    // Byte 14 is Contrast, the 22 set above, and byte 7 is the fill value. The length is given
    // below because the first zero byte would otherwise end the string.
    const char expected[16] = {0, 0, 100, 0, 0, 0, 0, 2, 0, 1, 0, 3, 0, 0, 22, 0};
    EXPECT_EQ(readFile(), std::string(expected, 16));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A field that holds a value the program has no meaning for takes the
// field's default; the others are kept as read.
TEST_F(Settings, ReadCorrectsOnErrorAndUnknownCloneMode) {
    struct Case {
        uint8_t mode, onError;
        uint8_t readMode, readOnError;
    };
    // Modes 0, 3, 5 and 6 are kept, while 7, 9 and 255 become 0. OnError keeps 0 to 3 and turns
    // anything else here into 1, which differs from the 0 the record starts with. So {7, 4} reads
    // back as {0, 1}.
    const Case cases[] = {
        {0, 0, 0, 0},       {3, 3, 3, 3},     {5, 2, 5, 2},   // scan: no screen sets it, the program knows it
        {6, 1, 6, 1},       {7, 4, 0, 1},     {9, 7, 0, 1},
        {255, 255, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", OnError " + std::to_string(c.onError));
        std::string bytes(16, '\0');
        bytes[0] = static_cast<char>(c.mode);
        bytes[7] = 7;   // a fill value no screen offers: kept as read
        bytes[15] = static_cast<char>(c.onError);
        writeFile(bytes);
        // A corrected field does not make the read fail; the result is still 0.
        EXPECT_EQ(get_user_settings(), 0);
        EXPECT_EQ(RixSet.CloneMode, c.readMode);
        EXPECT_EQ(RixSet.fillValue, 7);
        EXPECT_EQ(RixSet.OnError, c.readOnError);
    }
}

TEST_F(Settings, ShortFileReplacesLeadingBytesLongFileOnlySixteen) {
    // Ten bytes cover offsets 0 to 9 only. The 5 in byte 0 is a known clone mode, so the
    // correction leaves it alone.
    writeFile(std::string(10, '\x05'));
    EXPECT_EQ(get_user_settings(), 0);
    // Points into the global record itself, so the loops further down see each later read without
    // fetching it again.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&RixSet);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], 5) << i;
    EXPECT_EQ(RixSet.transferSpeed, 3);
    EXPECT_EQ(RixSet.OnError, 0);

    // The value 2 is accepted both as clone mode and as OnError, so all 16 bytes must come through
    // unchanged.
    std::string big(4096, '\x02');
    writeFile(big);
    EXPECT_EQ(get_user_settings(), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], 2) << i;

    // An empty file counts as read and gives 0, where a missing one gives 2.
    writeFile("");
    EXPECT_EQ(get_user_settings(), 0);   // empty file: nothing replaced
    for (int i = 0; i < 16; ++i) EXPECT_EQ(b[i], 2) << i;
}

// The file is replaced whole: the 16 bytes of the record, nothing of the
// old file behind them, and no temporary file left.
TEST_F(Settings, SaveReplacesTheFileWithTheRecord) {
    // Four bytes longer than the record: writing over it in place would leave a file of 20 bytes
    // ending in 9s.
    writeFile(std::string(20, '\x09'));
    EXPECT_EQ(save_user_settings(), 0);
    std::string after = readFile();
    ASSERT_EQ(after.size(), 16u);
    EXPECT_EQ(std::memcmp(after.data(), &RixSet, 16), 0);
    // Counts the directory's entries; settings.bin must be the only one.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("/quendral")), {}), 1);
}

// The unit, but every fsync fails: a medium that cannot confirm the data.
class FlushFails final : public plat::Backend {
public:
    // Keeps a reference and owns nothing, so the unit has to outlive this object.
    explicit FlushFails(plat::Backend& unit) : u_(unit) {}
    std::string resolve(const char* p) override { return u_.resolve(p); }
    int iopl(int l) override { return u_.iopl(l); }
    uint8_t inb(uint16_t p) override { return u_.inb(p); }
    void outb(uint16_t p, uint8_t v) override { u_.outb(p, v); }
    int sgIo(int fd, void* h) override { return u_.sgIo(fd, h); }
    int open(const char* p, int f, unsigned m) override { return u_.open(p, f, m); }
    int close(int fd) override { return u_.close(fd); }
    ssize_t write(int fd, const void* b, size_t n) override { return u_.write(fd, b, n); }
    // Fails the way POSIX fsync does, with -1 and errno set, and without passing the call on to
    // the unit.
    int fsync(int) override {
        errno = EIO;
        return -1;
    }
    int system(const char* c) override { return u_.system(c); }
    FILE* popen(const char* c, const char* m) override { return u_.popen(c, m); }
    int pclose(FILE* f) override { return u_.pclose(f); }
    int run(const char* const argv[]) override { return u_.run(argv); }
    int64_t time() override { return u_.time(); }
    void sleep(unsigned s) override { u_.sleep(s); }
    void usleep(uint64_t us) override { u_.usleep(us); }
    void sync() override { u_.sync(); }
    int reboot() override { return u_.reboot(); }

private:
    plat::Backend& u_;
};

// A save that cannot be completed leaves the old file as it was, and no
// temporary file beside it.
TEST_F(Settings, FailedSaveKeepsTheOldFile) {
    const std::string old = "0123456789abcdef";
    const std::string temp = "/quendral/settings.bin.new";
    struct Case {
        const char* name;
        std::vector<virt::IoFault> faults;
        bool flushFails;
        const char* message;
    };
    // The first two cases end in the same fwrite message. The third has no fault entries, because
    // its failure comes from the backend put in place of the unit.
    const Case cases[] = {
        {"the write fails", {{temp, virt::IoOp::Write, 0, 16, false, EIO, -1}}, false, "save_user_settings: fwrite"},
        {"the write is short", {{temp, virt::IoOp::Write, 8, 1, true, 0, -1}}, false, "save_user_settings: fwrite"},
        {"the flush fails", {}, true, "save_user_settings: fsync"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(old);
        virt::IoFaults faults;
        for (const auto& f : c.faults) faults.add(f);
        unit_->ioFaults = &faults;
        FlushFails flushFails(*unit_);
        if (c.flushFails) plat::setBackend(&flushFails);
        RixSet.Contrast = 30;
        testing::internal::CaptureStderr();
        EXPECT_EQ(save_user_settings(), 2);
        std::string err = testing::internal::GetCapturedStderr();
        // Both the backend and the fault list are locals of this pass through the loop, so the
        // unit must let go of them before they are destroyed.
        plat::setBackend(unit_.get());
        unit_->ioFaults = nullptr;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(readFile(), old);
        EXPECT_FALSE(std::filesystem::exists(path(temp)));
    }
}

// Whatever stands where the temporary file goes is replaced, and a FIFO in
// place of the settings file is read as a missing file and replaced too.
TEST_F(Settings, LeftoversAndFifosDoNotStopTheFile) {
    std::filesystem::create_directory(path("/quendral/settings.bin.new"));
    EXPECT_EQ(save_user_settings(), 2);   // a directory there is not removed
    std::filesystem::remove(path("/quendral/settings.bin.new"));
    // Opening a FIFO for writing blocks until a reader comes, so a save that opened this one
    // instead of replacing it would hang here.
    ASSERT_EQ(::mkfifo(path("/quendral/settings.bin.new").c_str(), 0600), 0);
    RixSet.Contrast = 31;
    EXPECT_EQ(save_user_settings(), 0);
    EXPECT_EQ(readFile()[14], 31);

    std::filesystem::remove(file());
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    RixSetRecord before = RixSet;
    EXPECT_EQ(get_user_settings(), 2);
    EXPECT_EQ(std::memcmp(&before, &RixSet, 16), 0);
    EXPECT_EQ(save_user_settings(), 0);
    EXPECT_EQ(readFile().size(), 16u);
}

TEST_F(Settings, UnwritableDirectoryFailsCleanly) {
    std::filesystem::remove_all(path("/quendral"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(save_user_settings(), 2);
    // Both calls write to the same captured text, so the message below may come from either; the
    // result 2 is checked for each.
    EXPECT_EQ(storeUserSettings(), 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("save_user_settings: fopen"), std::string::npos);
}

TEST_F(Settings, StartUpContrastZeroBecomesTwentyTwo) {
    // All zeros puts Contrast 0 in the file, which start-up must turn into 22 both in the record
    // and, by saving it, in byte 14 of the file.
    writeFile(std::string(16, '\0'));
    test::useEdition(virt::Edition::Scsi1to4);
    testing::internal::CaptureStdout();
    init_SCSI_(1 << 20);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(RixSet.Contrast, 22);
    EXPECT_EQ(readFile()[14], 22);
    EXPECT_EQ(unit_->timer().controlPort() & 0x03, 0x01);   // timer gate on, speaker off
}

}  // namespace
}  // namespace quendral
