// The firmware points the JSON library's allocator at its kernel heap (one
// library, one allocator, shared by the whole process). The simulator's own
// JSON (control channel, world parameters, state record) must live on the
// host heap: it is neither charged to the target's RAM nor lost at a reset.
#pragma once

namespace sim {

// While one is alive (they nest), JSON allocations go to the host heap. Do not
// run the firmware inside one; use FirmwareJson for that.
class HostJson {
public:
    HostJson();
    ~HostJson();
    HostJson(const HostJson &) = delete;
    HostJson &operator=(const HostJson &) = delete;
};

// Inside a HostJson scope: the firmware's allocator for as long as it lives.
class FirmwareJson {
public:
    FirmwareJson();
    ~FirmwareJson();
    FirmwareJson(const FirmwareJson &) = delete;
    FirmwareJson &operator=(const FirmwareJson &) = delete;

private:
    int saved_depth_;
};

}  // namespace sim
