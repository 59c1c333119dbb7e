// The virtual SCSI bays: their settings text, and SG_IO answered with the
// status, sense and residual counts of a disk behind the Linux SCSI layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/stat.h>

#include "drive/scsi_fixture.h"
#include "platform/platform.h"
#include "platform/virtual/scsi_bays.h"
#include "test_support.h"

namespace quendral::test {
namespace {

// Turns settings text into virtual bays and sends SCSI commands to their nodes through SG_IO,
// checking the header, the sense bytes and the data that come back. The first test uses the parser
// alone; the others work on a fixture that owns the bays, where settings are parsed first and then
// added. Parsing and adding can fail separately: bad text is refused by the parser, an unfit image
// only when the bay is added. The later tests look past the node at the image file or loop device
// behind the bay.
TEST(BaySpec, ParsesEverySetting) {
    virt::BaySettings s;
    std::string err;
    ASSERT_TRUE(virt::parseBaySpec("3:image=/tmp/x.img,size=64M,lbs=4096,vendor=ACME,model=BIG ONE,rev=2.0,"
                                   "serial=S123,type=0,cyl=100,heads=4,spt=32,cache=01/15/05,notready=2,stopped,"
                                   "fail=1a.03:05/24/00*2,fail=25,node=/dev/sdq,sg=/dev/sg7",
                                   s, err))
        << err;
    EXPECT_EQ(s.bay, 3);
    EXPECT_EQ(s.image, "/tmp/x.img");
    // The size is given in bytes and stored as a block count: 64M / 4096 = 16384 blocks.
    EXPECT_EQ(s.blocks, (64u << 20) / 4096);
    EXPECT_EQ(s.blockSize, 4096u);
    EXPECT_EQ(s.product, "BIG ONE");
    EXPECT_EQ(s.serial, "S123");
    EXPECT_EQ(s.heads, 4);
    // The middle one of the three hexadecimal cache values.
    EXPECT_EQ(s.cacheChangeable, 0x15);
    EXPECT_EQ(s.notReadyCommands, 2);
    EXPECT_TRUE(s.stoppedAtPowerOn);
    ASSERT_EQ(s.faults.size(), 2u);
    // The text 1a.03:05/24/00*2 gives a hexadecimal opcode, a page after the dot and a count after
    // the star. Repeated fail settings add up in order, and one without a page gets page -1.
    EXPECT_EQ(s.faults[0].opcode, 0x1A);
    EXPECT_EQ(s.faults[0].page, 3);
    EXPECT_EQ(s.faults[0].count, 2);
    EXPECT_EQ(s.faults[1].opcode, 0x25);
    EXPECT_EQ(s.faults[1].page, -1);
    EXPECT_EQ(s.sgNode, "/dev/sg7");

    virt::BaySettings none;
    ASSERT_TRUE(virt::parseBaySpec("1:serial=,nodrive", none, err));
    // A serial setting with nothing after the equals sign means a drive that has no serial number,
    // not one with an empty text.
    EXPECT_FALSE(none.hasSerial);
    EXPECT_FALSE(none.present);
    // In turn: a bay number out of range, no colon, an unknown size suffix, a zero block size, two
    // cache values where three are needed, an opcode that is not hexadecimal, and an unknown
    // setting.
    for (const char* bad : {"9:size=1M", "x", "1:size=12Q", "1:lbs=0", "1:cache=1/2", "1:fail=zz", "1:color=red"}) {
        virt::BaySettings b;
        EXPECT_FALSE(virt::parseBaySpec(bad, b, err)) << bad;
    }
}

class Bays : public ScsiUnit {
protected:
    // One SG_IO call on the node as the program would make it.
    int call(int fd, std::vector<uint8_t> cdb, std::vector<uint8_t>& data, int direction, sg_io_hdr_t& h,
             uint8_t* sense) {
        // Tests reuse one header for many commands; clearing it keeps the status and residual
        // count of an earlier command from passing for this one's.
        std::memset(&h, 0, sizeof h);
        h.interface_id = 'S';
        h.cmdp = cdb.data();
        h.cmd_len = static_cast<unsigned char>(cdb.size());
        h.sbp = sense;
        // The header carries only a pointer to the sense buffer, so the callers' buffers must hold
        // at least these 64 bytes.
        h.mx_sb_len = 64;
        h.dxfer_direction = direction;
        h.dxfer_len = static_cast<unsigned>(data.size());
        h.dxferp = data.empty() ? nullptr : data.data();
        h.timeout = 1000;
        // The return value tells only whether the call was accepted. A command the drive rejects
        // still returns 0 and reports through the status and sense, which is why the tests check
        // both.
        return plat::sgIo(fd, &h);
    }
};

TEST_F(Bays, AnswersLikeADiskBehindTheKernel) {
    // The one not-ready answer is left for the first TEST UNIT READY; the INQUIRY made before it
    // does not use it up. The node's size is 1000 blocks of 520 bytes, 520000.
    addBay("0:blocks=1000,lbs=520,model=M,serial=SN1,notready=1");
    int fd = plat::open("/dev/sda", O_RDWR);
    ASSERT_GE(fd, 0);
    struct ::stat st {};
    ASSERT_EQ(plat::stat("/dev/sda", &st), 0);
    EXPECT_EQ(st.st_size, 520000);
    sg_io_hdr_t h;
    uint8_t sense[64];
    std::vector<uint8_t> data(255, 0);
    // INQUIRY: 36 bytes back, the rest a residual count.
    ASSERT_EQ(call(fd, {0x12, 0, 0, 0, 0xFF, 0}, data, SG_DXFER_FROM_DEV, h, sense), 0);
    EXPECT_EQ(h.resid, 255 - 36);
    EXPECT_EQ(h.info & SG_INFO_CHECK, 0u);
    // Not ready once: check condition with fixed-format sense.
    std::vector<uint8_t> none;
    ASSERT_EQ(call(fd, {0, 0, 0, 0, 0, 0}, none, SG_DXFER_NONE, h, sense), 0);
    EXPECT_EQ(h.status, 2);
    // The masked status is the status shifted right by one bit, so 2 becomes 1.
    EXPECT_EQ(h.masked_status, 1);
    EXPECT_EQ(h.driver_status, 0x08);
    EXPECT_EQ(h.sb_len_wr, 18);
    EXPECT_EQ(h.info & SG_INFO_CHECK, 1u);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x02);
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_EQ(sense[13], 0x01);
    ASSERT_EQ(call(fd, {0, 0, 0, 0, 0, 0}, none, SG_DXFER_NONE, h, sense), 0);
    EXPECT_EQ(h.status, 0);
    // READ CAPACITY of a 520-byte disk.
    std::vector<uint8_t> cap(8);
    ASSERT_EQ(call(fd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, cap, SG_DXFER_FROM_DEV, h, sense), 0);
    // READ CAPACITY gives the last block's address, not the count: 1000 blocks make 999, 0x03E7,
    // followed by the block length 520, 0x0208.
    EXPECT_EQ(cap, (std::vector<uint8_t>{0, 0, 0x03, 0xE7, 0, 0, 0x02, 0x08}));
    // An unknown command and an unknown page.
    ASSERT_EQ(call(fd, {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0}, data, SG_DXFER_FROM_DEV, h, sense), 0);
    EXPECT_EQ(sense[12], 0x20);
    // A rejected command moves no data, so the residual count is the whole buffer.
    EXPECT_EQ(h.resid, 255);
    ASSERT_EQ(call(fd, {0x1A, 0, 0x1C, 0, 0xFF, 0}, data, SG_DXFER_FROM_DEV, h, sense), 0);
    // The opcode is known here but the page is not, so the sense code is that of an invalid field
    // instead of an invalid command.
    EXPECT_EQ(sense[12], 0x24);
    // MODE SENSE of all pages: the block descriptor says 520.
    ASSERT_EQ(call(fd, {0x1A, 0, 0x3F, 0, 0xFF, 0}, data, SG_DXFER_FROM_DEV, h, sense), 0);
    EXPECT_EQ(data[3], 8);
    // The mode header takes 4 bytes and the descriptor 8, ending at byte 11. The block length
    // stands in its last bytes, and 520 fits in the final two.
    EXPECT_EQ(data[10] << 8 | data[11], 520);
    // The first byte counts the data after itself, hence the added 1.
    EXPECT_EQ(h.resid, 255 - (data[0] + 1));
    // A header the kernel refuses fails the call itself.
    h.interface_id = 'Q';
    EXPECT_EQ(plat::sgIo(fd, &h), -1);
    EXPECT_EQ(errno, EINVAL);
    plat::close(fd);
    // SG_IO on a file that is no bay fails as on a plain file.
    int plain = plat::open("/dev/notabay", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(call(plain, {0, 0, 0, 0, 0, 0}, none, SG_DXFER_NONE, h, sense), -1);
    EXPECT_EQ(errno, ENOTTY);
    plat::close(plain);
}

TEST_F(Bays, ReadsAndWritesTheImageAndKeepsTheNodeOfAnEmptyBayAbsent) {
    std::string image = dir_ + "/disk.img";
    addBay("1:image=" + image + ",size=64K,sg=/dev/sg1");
    addBay("2:nodrive");
    int fd = plat::open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    sg_io_hdr_t h;
    uint8_t sense[64];
    std::vector<uint8_t> block(512, 0xA5);
    // Block 3 is written through the disk node and read back through the generic node, which shows
    // that both lead to the same image.
    ASSERT_EQ(call(fd, {0x2A, 0, 0, 0, 0, 3, 0, 0, 1, 0}, block, SG_DXFER_TO_DEV, h, sense), 0);
    EXPECT_EQ(h.status, 0);
    std::vector<uint8_t> back(512, 0);
    int sg = plat::open("/dev/sg1", O_RDWR);
    ASSERT_GE(sg, 0);
    ASSERT_EQ(call(sg, {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0}, back, SG_DXFER_FROM_DEV, h, sense), 0);
    EXPECT_EQ(back, block);
    // The image of 64K holds 128 blocks, so block 200 is past the last address, 127.
    ASSERT_EQ(call(sg, {0x28, 0, 0, 0, 0, 200, 0, 0, 1, 0}, back, SG_DXFER_FROM_DEV, h, sense), 0);
    EXPECT_EQ(sense[12], 0x21);
    plat::close(fd);
    plat::close(sg);
    EXPECT_LT(plat::open("/dev/sdc", O_RDWR), 0);
}

// An image file shorter than one block is no drive: the bay is refused,
// naming the image, and the file keeps its size.
TEST_F(Bays, AnImageShorterThanOneBlockIsRefused) {
    // Each size is below one block: 0 and 511 against the default 512, 4095 against 4096.
    for (const auto& [bytes, spec] : {std::pair<int, std::string>{0, ""}, {511, ""}, {4095, ",lbs=4096"}}) {
        SCOPED_TRACE(std::to_string(bytes) + spec);
        const std::string image = dir_ + "/short" + std::to_string(bytes) + ".img";
        {
            int f = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(f, 0);
            ASSERT_EQ(::ftruncate(f, bytes), 0);
            ::close(f);
        }
        virt::BaySettings s;
        std::string err;
        // The text itself is well formed; the refusal has to come from adding the bay.
        ASSERT_TRUE(virt::parseBaySpec("1:image=" + image + spec, s, err)) << err;
        EXPECT_FALSE(bays_->add(s, err));
        EXPECT_NE(err.find(image), std::string::npos) << err;
        struct ::stat st {};
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, bytes);
    }
}

// A block device as a bay's image is the drive as it is: the bay takes
// its size, never resizes it, and a bay asking for more than it holds is
// refused.
TEST_F(Bays, ABlockDeviceIsTheDriveAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    const std::string backing = dir_ + "/backing.img";
    {
        int f = ::open(backing.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::ftruncate(f, 1 << 20), 0);
        ::close(f);
    }
    std::string device = runCommand("losetup -f --show " + backing + " 2>/dev/null");
    while (!device.empty() && device.back() == '\n') device.pop_back();
    if (device.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "this machine gives no loop device";
    // Declared after the skip, so it detaches only a device that was attached, and does so also
    // when a failed assertion leaves the test early.
    struct Detach {
        std::string dev;
        ~Detach() { runCommand("losetup -d " + dev + " 2>/dev/null"); }
    } const detach{device};

    virt::BaySettings tooLarge;
    std::string err;
    // The device holds 1M, so 2M is too much. The same device is accepted below when no size is
    // asked for.
    ASSERT_TRUE(virt::parseBaySpec("2:image=" + device + ",size=2M", tooLarge, err)) << err;
    EXPECT_FALSE(bays_->add(tooLarge, err));
    EXPECT_NE(err.find(device), std::string::npos) << err;

    addBay("1:image=" + device);
    int fd = plat::open("/dev/sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    sg_io_hdr_t h;
    uint8_t sense[64];
    std::vector<uint8_t> cap(8);
    ASSERT_EQ(call(fd, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, cap, SG_DXFER_FROM_DEV, h, sense), 0);
    EXPECT_EQ(cap, (std::vector<uint8_t>{0, 0, 0x07, 0xFF, 0, 0, 0x02, 0x00}));   // 2048 blocks of 512
    std::vector<uint8_t> block(512, 0x5A);
    // Writes block 2047, the last one, so the end of the backing file shows whether the data went
    // to the right place.
    ASSERT_EQ(call(fd, {0x2A, 0, 0, 0, 0x07, 0xFF, 0, 0, 1, 0}, block, SG_DXFER_TO_DEV, h, sense), 0);
    EXPECT_EQ(h.status, 0);
    plat::close(fd);
    // The backing file is read directly below, so the device's buffers have to be written out
    // first.
    runCommand("blockdev --flushbufs " + device);
    struct ::stat st {};
    ASSERT_EQ(::stat(backing.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20) << "the device's file was resized";
    // The byte 0x5A is the letter Z. Deleting every Z from the last 512 bytes must leave nothing;
    // an unwritten block of zeros would leave 512.
    EXPECT_EQ(runCommand("tail -c 512 " + backing + " | tr -d Z | wc -c"), "0\n");
    ASSERT_EQ(::stat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
}

}  // namespace
}  // namespace quendral::test
