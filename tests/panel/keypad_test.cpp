// The keypad through the virtual key lines, and the unit's key scripts.
#include "panel/keypad.h"
#include "panel_fixture.h"

namespace quendral::testing {
namespace {

// Key lines and key status as a test sets them, in place of the CPLD's.
struct KeyLines final : virt::PortDevice {
    // Ports other than the two key ports are passed on to this device. It must be set before the
    // first read or write.
    virt::PortDevice* cpld = nullptr;
    uint16_t keyPortNo = 0, statusPortNo = 0;
    uint8_t lines = 0xFF;
    bool start = false;
    int reads = 0;
    // Counts each read, so that a test can tell which ports were looked at.
    uint8_t in(uint16_t port) override {
        ++reads;
        if (port == keyPortNo) return lines;
        // START is bit 7 of the status port and reads 0 while pressed; the key lines are active
        // low too, with 0xFF for no key.
        if (port == statusPortNo) return static_cast<uint8_t>(start ? 0x7F : 0xFF);
        return cpld->in(port);
    }
    // The status port is also the power port, so writes have to go through to the real CPLD.
    void out(uint16_t port, uint8_t value) override { cpld->out(port, value); }
};

class Keypad : public PanelTest {
protected:
    // Sets the pressed lines and restarts the read count. The first call also puts the fake in
    // front of the current unit's two ports, so that unit must already exist.
    void press(uint8_t lines, bool start = false) {
        if (!fake.cpld) {
            fake.cpld = &unit->cpld();
            fake.keyPortNo = keyPort;
            fake.statusPortNo = powerPort;
            unit->attachPort(keyPort, &fake);
            unit->attachPort(powerPort, &fake);
        }
        fake.lines = lines;
        fake.start = start;
        fake.reads = 0;
    }
    // Measures virtual time, so pauses are checked without the test really waiting.
    int64_t elapsedUs(const std::function<int()>& f, int& key) {
        int64_t t0 = unit->nowUs();
        key = f();
        return unit->nowUs() - t0;
    }
    KeyLines fake;
};

TEST_F(Keypad, LinePatternsGiveTheirCodes) {
    // One cleared bit is one key: 0xF7 clears bit 3 for UP. 0xF3 clears bits 2 and 3, two keys at
    // once, and counts as no key.
    const std::pair<uint8_t, int> table[] = {{0xF7, kKeyUp},     {0xBF, kKeyDown}, {0xDF, kKeyLeft},
                                             {0xEF, kKeyRight},  {0xFB, kKeySelect}, {0xFD, kKeyBack},
                                             {0x7F, kKeyHelp},   {0xFE, kKeySet},  {0xF3, kKeyNone},
                                             {0x00, kKeyNone}};
    for (auto [lines, code] : table) {
        press(lines);
        int key = -1;
        int64_t us = elapsedUs(readKey, key);
        EXPECT_EQ(key, code) << std::hex << int(lines);
        EXPECT_GE(us, 250000) << "a pattern read pauses, also one of two keys at once";
        // waitKey also returns for a pattern that is no key, giving kKeyNone after its pause
        // instead of waiting on.
        us = elapsedUs(waitKey, key);
        EXPECT_EQ(key, code);
        EXPECT_GE(us, 300000);
    }
}

// 0xF7 would be UP, but the status port is read first and START ends the reading there, hence the
// single read.
TEST_F(Keypad, StartWinsOverTheLines) {
    press(0xF7, true);
    int key = -1;
    int64_t us = elapsedUs(readKey, key);
    EXPECT_EQ(key, kKeyStart);
    EXPECT_GE(us, 250000);
    EXPECT_LT(us, 300000);
    EXPECT_EQ(fake.reads, 1) << "the key lines are not looked at";
    us = elapsedUs(waitKey, key);
    EXPECT_EQ(key, kKeyStart);
    // START gets the shorter pause from waitKey as well, below the 300 ms of the other keys.
    EXPECT_LT(us, 300000);
}

TEST_F(Keypad, NoKeyCostsTwoReadsAndNoPause) {
    press(0xFF);
    int key = -1;
    int64_t us = elapsedUs(readKey, key);
    EXPECT_EQ(key, kKeyNone);
    // One read of the status port for START and one of the key lines.
    EXPECT_EQ(fake.reads, 2);
    EXPECT_LT(us, 1000);
}

TEST_F(Keypad, AHeldKeyRepeatsEveryPause) {
    press(0xF7);
    int64_t t0 = unit->nowUs();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(waitKey(), kKeyUp);
    int64_t us = unit->nowUs() - t0;
    EXPECT_GE(us, 4 * 300000);
    // The 10 ms on top of the four pauses leave room for the port reads.
    EXPECT_LT(us, 4 * 300000 + 10000);
}

TEST_F(Keypad, ScriptKeysAreEachReadOnceAndWaitsPassTime) {
    // Uses the unit's own key lines, not the fake, as press() is not called. Comments are skipped
    // and a comma separates keys on one line.
    makeUnit(virt::Edition::Scsi1to4, "# a script\nUP\nSTART   # comment\nwait 5\nHELP\nSET,BACK");
    EXPECT_EQ(waitKey(), kKeyUp);
    EXPECT_EQ(waitKey(), kKeyStart);
    int64_t t0 = unit->nowUs();
    EXPECT_EQ(waitKey(), kKeyHelp);
    // The clock starts after START was read, so the 5 seconds of the wait line fall inside this
    // waitKey call.
    EXPECT_GE(unit->nowUs() - t0, 5000000);
    EXPECT_EQ(readKey(), kKeySet) << "a key waits for the program to read it";
    EXPECT_EQ(waitKey(), kKeyBack);
    EXPECT_EQ(unit->keysLeft(), 0u);
    EXPECT_EQ(readKey(), kKeyNone);
}

TEST_F(Keypad, ScriptParsing) {
    std::vector<virt::KeyPress> keys;
    std::string err;
    ASSERT_TRUE(virt::parseKeys("up\n  wait 1.5\nshot main-1\nselect:800 # held\n\n", keys, err)) << err;
    // Four entries from the text: the comment and the blank line add none. A key without a time
    // has holdMs 0, while an explicit 0 as in UP:0 is refused.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].code, 0);
    EXPECT_EQ(keys[0].holdMs, 0u);
    EXPECT_EQ(keys[1].kind, virt::KeyPress::Wait);
    EXPECT_DOUBLE_EQ(keys[1].waitSeconds, 1.5);
    EXPECT_EQ(keys[2].kind, virt::KeyPress::Shot);
    EXPECT_EQ(keys[2].name, "main-1");
    EXPECT_EQ(keys[3].code, 4);
    EXPECT_EQ(keys[3].holdMs, 800u);
    // A shot's name becomes a file name, so names with a slash are refused, and so is a negative
    // wait.
    for (const char* bad : {"PRESS", "wait x", "wait -1", "shot ../x", "shot a/b", "jump 3", "UP:0"}) {
        keys.clear();
        EXPECT_FALSE(virt::parseKeys(bad, keys, err)) << bad;
    }
}

TEST_F(Keypad, ShotsAreTakenWhenTheProgramNextPollsTheKeys) {
    makeUnit(virt::Edition::Scsi1to4, "shot before\nUP\nshot after");
    EXPECT_EQ(waitKey(), kKeyUp);
    EXPECT_TRUE(std::filesystem::exists(dir / "before.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "after.png"));
    // No key is left, but this poll is what makes the unit reach the last shot line and write its
    // picture.
    EXPECT_EQ(readKey(), kKeyNone);
    EXPECT_TRUE(std::filesystem::exists(dir / "after.png"));
}

}  // namespace
}  // namespace quendral::testing
