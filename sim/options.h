// Command line of spore-sim: parsed into Options without side effects, so the
// program and the tests share one parser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim_board.h"

namespace sim {

enum class Pace { kRealtime, kVirtual, kScaled };

enum class LineKind { kModel, kNone, kStdio, kTcp, kPty, kDev };

struct LineAttach {
    LineKind kind = LineKind::kModel;
    int port = 0;      // kTcp
    std::string path;  // kDev
};

// The cloud platform behind the DTU model (--platform).
enum class PlatformKind { kNone, kStdio, kTcp, kMqtt };

struct PlatformAttach {
    PlatformKind kind = PlatformKind::kNone;
    int port = 0;        // kTcp, kMqtt (the broker's)
    std::string host;    // kMqtt: the broker
    std::string prefix;  // kMqtt: topics are PREFIX/<imei>/up and /down (empty: <imei>/up)
    PlatformAttach(PlatformKind k = PlatformKind::kNone, int p = 0, std::string h = {}, std::string pre = {})
        : kind(k), port(p), host(std::move(h)), prefix(std::move(pre)) {}
};

struct Options {
    Pace pace = Pace::kRealtime;
    double factor = 1.0;                  // virtual seconds per wall second (kScaled)
    std::optional<uint64_t> run_for_us;   // --for
    std::optional<int64_t> clock;         // --clock, seconds since 1970 (UTC)
    std::string flash_path;               // empty: the default image
    LineAttach lines[simhw::kLines];      // index = line - 1
    std::string record_dir;               // empty: no recording
    std::string record_only;              // --record-only LIST; empty: everything
    int control_port = 0;                 // 0: no control channel
    int panel_port = 0;                   // --panel tcp:PORT; 0: no panel
    PlatformAttach platform;              // --platform
    std::vector<std::string> scenarios;   // --scenario, in the order given
    std::vector<std::string> world;       // --world JSON, applied in the order given
    bool help = false;
};

struct ParseResult {
    bool ok = false;
    Options options;
    std::string error;  // when !ok
};

// args excludes the program name.
ParseResult parse_options(const std::vector<std::string> &args);
std::string usage_text();

// "500ms", "90s", "15m", "2h", "3d" (decimals allowed: "1.5h").
bool parse_duration(const std::string &text, uint64_t *us, std::string *error);
// "YYYY-MM-DDThh:mm:ss", UTC.
bool parse_clock(const std::string &text, int64_t *epoch_s, std::string *error);
std::string format_clock(int64_t epoch_s);
// The world's clock in virtual runs when --clock is not given.
constexpr int64_t kVirtualClockDefault = 1780300800;  // 2026-06-01T08:00:00

// $XDG_DATA_HOME/spore-sim/flash.img or $HOME/.local/share/spore-sim/flash.img;
// empty when neither variable is usable.
std::string default_flash_path(const char *xdg_data_home, const char *home);

}  // namespace sim
