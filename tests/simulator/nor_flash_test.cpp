// The flash image: NOR semantics, bounds, refusal of foreign files, the
// bytes on disk, and cutting the power in the middle of an operation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "helpers.h"
#include "nor_flash.h"
#include "rt_kernel.h"
#include "sim_board.h"

namespace {

using sim::NorFlash;
using simtest::TempDir;

// Checks the flash image through its own interface and through the file behind it. Tests open an
// image in a temporary directory, program or erase it, and compare the mapped bytes with what NOR
// flash allows: programming clears bits, erasing sets a sector to 0xff. The power-cut tests also
// boot the board, since a cut both truncates an operation and asks for a processor reset, which is
// carried out by the next run. Until that boot the image refuses further writes.
class Flash : public ::testing::Test {
protected:
    void SetUp() override { simhw::reset_world(); }
    void TearDown() override { simhw::reset_world(); }
    // A failed open is recorded but does not end the test, and null is returned; a caller that
    // goes on to use the image must check for it.
    std::unique_ptr<NorFlash> open_ok(const std::string &path) {
        std::string error;
        auto f = NorFlash::open(path, &error);
        EXPECT_TRUE(f) << error;
        return f;
    }
    // Reads the mapping directly, without a bounds check, so addr must be below kSize.
    uint8_t at(const NorFlash &f, uint32_t addr) { return f.bytes()[addr]; }
    // A fixture member, so the images that tests hold in locals are closed before the directory is
    // removed.
    TempDir dir;
};

TEST_F(Flash, NewImageIsBlankAndOfTheChipSize) {
    auto f = open_ok(dir / "f.img");
    ASSERT_TRUE(f);
    struct stat st {};
    ASSERT_EQ(stat((dir / "f.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16777216);
    // A stride of 4093 falls three bytes further back from each 4096 boundary, so the samples hit
    // varied offsets. The last one is 4099 * 4093 = 16777207, short of the final byte, which is
    // checked separately.
    for (uint32_t a = 0; a < NorFlash::kSize; a += 4093) ASSERT_EQ(at(*f, a), 0xff) << a;
    EXPECT_EQ(at(*f, NorFlash::kSize - 1), 0xff);
}

TEST_F(Flash, ProgrammingOnlyClearsBits) {
    auto f = open_ok(dir / "f.img");
    const struct {
        uint8_t write;
        uint8_t expect;
    } steps[] = {{0xf0, 0xf0}, {0x3c, 0x30}, {0xff, 0x30}, {0x0f, 0x00}};
    // Each step builds on the one before, with no erase between them: the result is old AND new.
    // 0xf0 & 0x3c gives 0x30, 0xff leaves that alone, and 0x30 & 0x0f gives 0x00.
    for (auto &s : steps) {
        ASSERT_TRUE(f->program(100, &s.write, 1));
        EXPECT_EQ(at(*f, 100), s.expect) << "after writing " << int(s.write);
    }
    EXPECT_EQ(at(*f, 99), 0xff);
    EXPECT_EQ(at(*f, 101), 0xff);
    uint8_t back = 0;
    ASSERT_TRUE(f->read(100, &back, 1));
    EXPECT_EQ(back, 0x00);
}

TEST_F(Flash, EraseSetsTheWholeSectorHoldingTheAddress) {
    auto f = open_ok(dir / "f.img");
    // Three sectors are zeroed so that the middle one has programmed neighbours on both sides,
    // which would show an erase reaching too far.
    std::vector<uint8_t> zeros(3 * NorFlash::kSectorSize, 0);
    ASSERT_TRUE(f->program(0, zeros.data(), zeros.size()));
    ASSERT_TRUE(f->erase_sector(NorFlash::kSectorSize + 123));
    EXPECT_EQ(at(*f, NorFlash::kSectorSize - 1), 0x00);
    for (uint32_t a = NorFlash::kSectorSize; a < 2 * NorFlash::kSectorSize; ++a) ASSERT_EQ(at(*f, a), 0xff) << a;
    EXPECT_EQ(at(*f, 2 * NorFlash::kSectorSize), 0x00);
    // The program call spanned three sectors yet counts as one operation; the erase is the second.
    EXPECT_EQ(f->operations(), 2u);
}

TEST_F(Flash, OperationsOutsideTheChipAreRefusedAndChangeNothing) {
    auto f = open_ok(dir / "f.img");
    uint8_t z[4] = {0, 0, 0, 0}, out[4];
    // The range runs two bytes past the end. The two that would fit are not written either: a
    // refused call has no partial effect.
    EXPECT_FALSE(f->program(NorFlash::kSize - 2, z, 4));
    EXPECT_EQ(at(*f, NorFlash::kSize - 2), 0xff);
    // In 32-bit arithmetic 0xffffffff + 4 wraps round to 3, which a plain test of the end address
    // would let through.
    EXPECT_FALSE(f->program(0xffffffffu, z, 4));
    EXPECT_FALSE(f->erase_sector(NorFlash::kSize));
    EXPECT_FALSE(f->read(NorFlash::kSize - 3, out, 4));
    EXPECT_TRUE(f->read(NorFlash::kSize - 4, out, 4));
    EXPECT_TRUE(f->program(NorFlash::kSize - 4, z, 4));
    // Just the accepted program is counted; refused calls and reads are not.
    EXPECT_EQ(f->operations(), 1u);
}

TEST_F(Flash, ImageOfAnotherSizeIsRefusedAndLeftAsItIs) {
    // An existing empty file counts as a wrong size, not as a new image to be filled in.
    for (size_t size : {size_t{0}, size_t{1000}, size_t{NorFlash::kSize + 1}}) {
        std::string path = dir / ("bad" + std::to_string(size) + ".img");
        simtest::write_file(path, std::string(size, 'x'));
        std::string error;
        NorFlash::OpenError kind;
        EXPECT_FALSE(NorFlash::open(path, &error, &kind));
        EXPECT_EQ(kind, NorFlash::OpenError::kBadFile);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(std::to_string(size) + " bytes"), std::string::npos) << error;
        EXPECT_EQ(simtest::read_file(path).size(), size);
    }
}

TEST_F(Flash, OtherFilesAreRefusedWithTheirName) {
    std::string error;
    EXPECT_FALSE(NorFlash::open(dir.path(), &error));  // a directory
    EXPECT_NE(error.find(dir.path()), std::string::npos) << error;
    // A missing image is created, but its missing parent directories are not.
    EXPECT_FALSE(NorFlash::open(dir / "missing/dir/f.img", &error));
    EXPECT_NE(error.find("missing/dir/f.img"), std::string::npos) << error;
}

TEST_F(Flash, OneSimulatorAtATimeOnAnImage) {
    auto f = open_ok(dir / "f.img");
    std::string error;
    EXPECT_FALSE(NorFlash::open(dir / "f.img", &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    f.reset();
    EXPECT_TRUE(open_ok(dir / "f.img"));
}

TEST_F(Flash, LandedBytesAreInTheFileAtOnce) {
    auto f = open_ok(dir / "f.img");
    const uint8_t data[] = {0x12, 0x34, 0x56};
    ASSERT_TRUE(f->program(0x123456, data, 3));
    // Shared mapping: the file holds them while the image is still open.
    std::string disk = simtest::read_file(dir / "f.img");
    ASSERT_EQ(disk.size(), NorFlash::kSize);
    EXPECT_EQ(memcmp(disk.data() + 0x123456, data, 3), 0);
    f.reset();
    auto again = open_ok(dir / "f.img");
    EXPECT_EQ(memcmp(again->bytes() + 0x123456, data, 3), 0);
}

TEST_F(Flash, PowerCutLandsAPrefixAndResetsTheProcessor) {
    ASSERT_TRUE(simtest::boot_to_prompt());
    auto f = open_ok(dir / "f.img");
    std::vector<uint8_t> zeros(8, 0);
    // The second operation from here is the one cut, and three of its bytes land.
    f->cut_power_after(2, 3);
    EXPECT_TRUE(f->program(0, zeros.data(), 8));  // the first lands whole
    EXPECT_FALSE(simk::reset_requested());
    // Called from the test and not from a firmware thread, so the cut call comes back, with false.
    EXPECT_FALSE(f->program(16, zeros.data(), 8));
    EXPECT_TRUE(simk::reset_requested());
    EXPECT_EQ(simk::reset_reason(), "power cut");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(at(*f, 16 + i), i < 3 ? 0x00 : 0xff) << i;
    // Nothing lands while the power is off.
    EXPECT_FALSE(f->program(32, zeros.data(), 8));
    EXPECT_FALSE(f->erase_sector(0));
    EXPECT_EQ(at(*f, 32), 0xff);

    std::vector<std::string> resets;
    // Registered after the cut but still in time: the reset was merely requested so far and
    // happens inside run_to_prompt.
    simhw::add_reset_observer([&](const std::string &why) { resets.push_back(why); });
    ASSERT_TRUE(simtest::run_to_prompt());
    EXPECT_EQ(simhw::boot_count(), 2);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], "power cut");
    // The next boot finds the bytes as the cut left them, and can write again.
    EXPECT_EQ(at(*f, 18), 0x00);
    EXPECT_EQ(at(*f, 19), 0xff);
    EXPECT_TRUE(f->program(32, zeros.data(), 1));
    EXPECT_EQ(at(*f, 32), 0x00);
}

TEST_F(Flash, PowerCutInAnEraseOrWithNothingLanded) {
    ASSERT_TRUE(simtest::boot_to_prompt());
    auto f = open_ok(dir / "f.img");
    std::vector<uint8_t> zeros(NorFlash::kSectorSize, 0);
    ASSERT_TRUE(f->program(0, zeros.data(), zeros.size()));
    f->cut_power_after(1, 100);
    // The erase stops after 100 bytes, so 0 to 99 read 0xff and byte 100 keeps its old zero.
    EXPECT_FALSE(f->erase_sector(0));
    EXPECT_EQ(at(*f, 99), 0xff);
    EXPECT_EQ(at(*f, 100), 0x00);
    // The image takes no writes until the board has booted again, so each cut is followed by a run
    // to the prompt.
    ASSERT_TRUE(simtest::run_to_prompt());

    f->cut_power_after(1, 0);
    EXPECT_FALSE(f->program(200, zeros.data(), 4));
    EXPECT_EQ(at(*f, 200), 0x00);  // already zero: erase it to see nothing landed
    ASSERT_TRUE(simtest::run_to_prompt());
    ASSERT_TRUE(f->erase_sector(0));
    f->cut_power_after(1, 0);
    EXPECT_FALSE(f->program(200, zeros.data(), 4));
    EXPECT_EQ(at(*f, 200), 0xff);
    // One first boot plus two restarts; the third cut has requested its reset, but no run has
    // carried it out yet.
    EXPECT_EQ(simhw::boot_count(), 3);
    ASSERT_TRUE(simtest::run_to_prompt());
    EXPECT_EQ(simhw::boot_count(), 4);
}

// A thread that programs when the power fails stops right there.
sim::NorFlash *g_flash;
// Stays false if the thread never gets past its program call.
bool g_returned;
// A thread entry is a plain function and cannot capture, so the image and the result pass through
// globals.
void writer(void *) {
    uint8_t z[4] = {0, 0, 0, 0};
    g_flash->program(0, z, 4);
    g_returned = true;
}

TEST_F(Flash, PowerCutStopsTheWritingThread) {
    ASSERT_TRUE(simtest::boot_to_prompt());
    auto f = open_ok(dir / "f.img");
    g_flash = f.get();
    g_returned = false;
    f->cut_power_after(1, 2);
    // More urgent than anything of the firmware's bring-up: it runs at once.
    rt_thread_t t = rt_thread_create("flw", writer, nullptr, 2048, 1, 10);
    ASSERT_TRUE(t);
    rt_thread_startup(t);
    ASSERT_TRUE(simtest::run_to_prompt());
    // Unlike the calls made from the test itself, a cut inside a firmware thread does not return
    // to its caller.
    EXPECT_FALSE(g_returned);
    EXPECT_EQ(simhw::boot_count(), 2);
    EXPECT_EQ(at(*f, 1), 0x00);
    EXPECT_EQ(at(*f, 2), 0xff);
}

TEST_F(Flash, ProgramHasAGlobalHandle) {
    EXPECT_EQ(sim::flash(), nullptr);
    auto f = open_ok(dir / "f.img");
    sim::set_flash(f.get());
    EXPECT_EQ(sim::flash(), f.get());
    // The handle does not own the image; destroying the image clears it, so no dangling pointer is
    // left behind.
    f.reset();
    EXPECT_EQ(sim::flash(), nullptr);
}

}  // namespace
