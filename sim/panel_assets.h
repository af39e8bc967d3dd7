// The panel's page (sim/panel/), built into the program: each file by the
// path it is served at ("/index.html").
#pragma once

#include <cstddef>

namespace sim {

struct PanelAsset {
    const char *path;
    const unsigned char *data;
    size_t size;
};
extern const PanelAsset kPanelAssets[];
extern const size_t kPanelAssetsCount;

}  // namespace sim
