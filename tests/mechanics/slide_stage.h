// The slide stage thread running on the machine with only the stage fitted,
// at rest as a finished move leaves it, and an issuer that posts requests the way
// the firmware's own issuers do.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "actuators.h"
#include "slide.h"
#include "device_status.h"
#include "machine.h"

namespace mech {

inline const std::string kFinishedScreen = "sysTest.result.txt=\"滑台运动结束\"";

class SlideStage : public Machine {
protected:
    void SetUp() override {
        Machine::SetUp();
        fit({"slide"});
        // As a finished move leaves it: both step lines high, selects on.
        ASSERT_TRUE(call([] {
            for (int line : {PB15, PC6}) {
                rt_pin_mode(line, PIN_MODE_OUTPUT);
                rt_pin_write(line, PIN_HIGH);
            }
            slidelock();
        }));
        ASSERT_TRUE(call([] { slide_Fresh(); }));
        run_for_ms(30);
    }

    // From a thread of priority 15: the parameters, then the code, then a
    // poll every millisecond until the code reads 0 (done_at).
    void post(uint8_t code, std::function<void(Device_slide_typedef &)> params = {}) {
        posted_at = done_at = 0;
        polls.clear();
        spawn("issuer", [this, code, params] {
            posted_at = simk::now_us();
            if (params) params(slide_para);
            slide_para.en_slide = code;
            while (slide_para.en_slide != 0) {
                rt_thread_mdelay(1);
                polls.push_back(simk::now_us());
            }
            done_at = simk::now_us();
        });
    }
    bool finish(double limit_s) {
        return run_until([this] { return done_at != 0; }, limit_s, 10);
    }

    bool printed(const std::string &text) const { return output(1).find(text) != std::string::npos; }
    bool logged(const std::string &text) const {
        for (const auto &l : log_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    simk::Micros posted_at = 0, done_at = 0;
    std::vector<simk::Micros> polls;  // when the issuer looked
};

}  // namespace mech
