// Downloads driven by lrzsz's sb, a real YMODEM sender, on a pseudo-terminal
// attached as the DTU line.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "real_peer.h"
#include "ymodem_peer.h"

namespace {

using test::kFmArea;

class Lrzsz : public test::DownloadTest {
protected:
    void SetUp() override {
        DownloadTest::SetUp();
        // mkdtemp writes the final name into its argument, so the template must be a writable
        // array and not a literal.
        char tmpl[] = "/tmp/spore-ymodem-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error_code remove_all reports a failed removal instead of throwing, so the base
        // class's TearDown() still runs.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        DownloadTest::TearDown();
    }
    std::string write(const std::string &name, const std::string &bytes) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before sb opens it.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

struct SizeCase {
    const char *name;
    size_t size;
    bool accepted;
};
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class LrzszSizes : public Lrzsz, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(LrzszSizes, StoresTheFileWithTheSendersFillerOrRefusesIt) {
    const SizeCase &c = GetParam();
    const std::string file = test::file_bytes(c.size, static_cast<uint32_t>(c.size));
    const std::string path = write(std::string(c.name) + ".bin", file);
    test::RealPeer peer(2, test::ymodem_prompt);
    ASSERT_EQ(peer.error(), "");
    // -k asks sb for 1024-byte blocks, which is why the stored length below is rounded up to a
    // multiple of 1024.
    ASSERT_TRUE(peer.start({"sb", "--ymodem", "-k", "-q", path}));

    // ota() drives the whole transfer, with sb answering through the peer's hooks. Only afterwards
    // does finish() wait for sb to end and collect its exit status.
    bool returned = ota({});
    int status = peer.finish(30);
    if (c.accepted) {
        EXPECT_FALSE(returned);
        EXPECT_EQ(status, 0) << peer.stderr_text();
        ASSERT_EQ(resets.size(), 1u);
        EXPECT_EQ(resets[0], "software reset");
        const size_t stored = (c.size + 1023) / 1024 * 1024;
        const std::string got = fm_area(stored);
        // Comparing to a bool keeps a failure from printing up to 512 KiB of binary data.
        EXPECT_TRUE(got.compare(0, c.size, file) == 0) << "file bytes differ";
        // 1000 bytes leave 24 of filler; 300 KiB and 512 KiB are whole blocks, so there the
        // expected filler is empty.
        EXPECT_EQ(got.substr(c.size), std::string(stored - c.size, '\x1a'));
        expect_untouched_beyond(stored);
        EXPECT_EQ(simhw::line_overruns(2), 0u);
        EXPECT_NE(output(2).find("Download firmware to flash success.\nSystem now will restart...\r\n"),
                  std::string::npos);
    } else {
        EXPECT_TRUE(returned);
        EXPECT_NE(status, 0);
        EXPECT_TRUE(resets.empty());
        EXPECT_NE(output(2).find("Firmware is too large! File size (" + std::to_string(c.size) +
                                 "), 'fm_area' partition size (524288)"),
                  std::string::npos);
        EXPECT_NE(output(2).find(std::string(7, test::kCan)), std::string::npos);
        EXPECT_NE(output(1).find("Update firmware fail.\n"), std::string::npos);
        expect_untouched_beyond(0);
    }
}

// The last two sizes sit on either side of the limit: 524288 bytes fill the partition to its end
// and must pass, one byte more must be refused with nothing stored.
INSTANTIATE_TEST_SUITE_P(Files, LrzszSizes,
                         ::testing::Values(SizeCase{"small", 1000, true}, SizeCase{"kib300", 300 * 1024, true},
                                           SizeCase{"whole_area", 524288, true},
                                           SizeCase{"one_byte_over", 524289, false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
