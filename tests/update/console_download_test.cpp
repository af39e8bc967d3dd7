// The download typed on the service console of an instrument at work: the
// DTU link, the screen's polls, the sensing and work threads all run, log and
// talk to the DTU while lrzsz's sb sends the image on the DTU line.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "device_status.h"
#include "dtu_uart2.h"
#include "real_peer.h"
#include "world.h"
#include "ymodem_peer.h"

namespace {

using test::kAck;
using test::kFmArea;
using test::kNak;

class ConsoleDownload : public test::SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        world = std::make_unique<sim::World>(sim::kVirtualClockDefault);
        world->attach_plant();
        world->attach_sht30();
        for (int line : {2, 4}) {
            world->set_model(line, sim::peer_model(line));
            world->attach_model(line);
        }
        boot(true);
        // Through the start-up: the network is up and the first report out.
        ASSERT_TRUE(run_until([] { return device_status.num_updata >= 1; }, 300, 100));
        run_for(5);
        char tmpl[] = "/tmp/spore-ymodem-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
        world.reset();
        SimFixture::TearDown();
    }
    std::string write(const std::string &name, const std::string &bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::unique_ptr<sim::World> world;
    std::string dir_;
};

TEST_F(ConsoleDownload, SbOf300KiBCompletesWhileTheOtherThreadsKeepOffTheLine) {
    const std::string file = test::file_bytes(300 * 1024, 300);
    const std::string path = write("fw.bin", file);
    test::RealPeer peer(2, test::ymodem_prompt);  // the DTU's place on the line
    ASSERT_EQ(peer.error(), "");
    clear_output(1);
    clear_output(2);
    ASSERT_TRUE(peer.start({"sb", "--ymodem", "-k", "-q", path}));
    send(1, "ymodem_ota\r");

    // A third of the way through, a thread has a text for the DTU.
    ASSERT_TRUE(run_until([&] { return peer.received() > 100 * 1024 || !peer.running(); }, 120));
    const size_t console_at_write = output(1).size();
    static const char kText[] = R"({"probe":"during the download"})";
    spawn("dtu_writer", [] { DTU_Write("%s", kText); }, 12);
    run_until([&] { return !resets.empty(); }, 120);
    EXPECT_EQ(peer.finish(30), 0) << peer.stderr_text();
    ASSERT_EQ(resets, std::vector<std::string>{"software reset"});
    const std::string stored(reinterpret_cast<const char *>(flash().bytes()) + kFmArea, file.size());
    EXPECT_TRUE(stored == file) << "file bytes differ";
    EXPECT_EQ(simhw::line_overruns(2), 0u);

    // On the line: the receiver's answers and nothing else, then its texts.
    const std::string &line = output(2);
    const size_t success = line.find("Download firmware to flash success.\nSystem now will restart...\r\n");
    ASSERT_NE(success, std::string::npos);
    EXPECT_EQ(line.substr(0, success).find_first_not_of(std::string("C") + kAck + kNak), std::string::npos)
        << "foreign bytes among the protocol's";
    EXPECT_EQ(line.find("probe"), std::string::npos);

    // The text was refused with a word on the console, where the other
    // threads' log lines went on meanwhile.
    const std::string during = output(1).substr(console_at_write);
    EXPECT_NE(during.find("\x1b[33m[W/dtu] "), std::string::npos);
    const std::string refused = "line in use by a download: " + std::to_string(sizeof kText - 1) + " bytes not sent";
    EXPECT_NE(during.find(refused), std::string::npos) << during;
    EXPECT_NE(during.find("\x1b[0m[D/control] "), std::string::npos);
}

}  // namespace
