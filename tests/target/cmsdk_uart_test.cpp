// The receive interrupt of QEMU's board's UARTs against a model of the CMSDK
// APB UART and of the interrupt controller's line: the next byte of a burst
// comes in at any moment of the handler's work (the emulator hands a byte
// over once the last one is read, whenever its host gets to it), and every
// byte must still be taken, with no byte left held and no interrupt owed.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cmsdk_uart.h"

namespace {

// One UART and its interrupt: the receiver holds one byte and takes the
// next only once it is empty; its arrival sets the receive flag while the
// interrupt is enabled, and the line is that flag. The controller pends
// the interrupt when the line rises (also while its handler runs) and
// again when the handler ends with the line still high.
//
// The line hands over its next byte some register accesses after the
// receiver was emptied (delays[i] for the byte after the i-th, in turn), or
// after the handler when that ended first.
class UartModel {
public:
    enum Which { kData, kState, kCtrl, kIntStatus };
    struct Reg {
        UartModel *m;
        Which which;
        operator uint32_t() const { return m->read(which); }
        Reg &operator=(uint32_t v) {
            m->write(which, v);
            return *this;
        }
    };
    Reg data{this, kData}, state{this, kState}, ctrl{this, kCtrl}, intstatus{this, kIntStatus};

    UartModel(std::string burst, std::vector<int> delays) : line_(std::move(burst)), delays_(std::move(delays)) {
        ctrl_ = kCmsdkTxOn | kCmsdkRxOn | kCmsdkRxInterrupt;
    }

    // The burst's first byte, then the handler whenever it is pending, until
    // the line has no byte left to give. Returns the handler's runs.
    template <class Handler>
    int run(Handler handler) {
        arrive();
        int runs = 0;
        while (pending_ && runs < 10000) {
            pending_ = false;
            handler(*this);
            if (level_) pending_ = true;
            ++runs;
            if (countdown_ >= 0) arrive();  // comes in after the handler
        }
        return runs;
    }

    bool holding() const { return (state_ & kCmsdkRxFull) != 0; }
    bool pending() const { return pending_; }

private:
    uint32_t read(Which which) {
        uint32_t v = 0;
        switch (which) {
        case kData:
            v = rxbuf_;
            if (holding() && sent_ < line_.size())
                countdown_ = delays_.empty() ? 0 : delays_[(sent_ - 1) % delays_.size()];
            state_ &= ~kCmsdkRxFull;
            break;
        case kState: v = state_; break;
        case kCtrl: v = ctrl_; break;
        case kIntStatus: v = intstatus_; break;
        }
        accessed();
        return v;
    }
    void write(Which which, uint32_t v) {
        if (which == kCtrl) ctrl_ = v;
        if (which == kIntStatus) intstatus_ &= ~v;
        update();
        accessed();
    }
    void accessed() {
        if (countdown_ > 0) --countdown_;
        else if (countdown_ == 0) arrive();
    }
    void arrive() {
        if (holding() || sent_ == line_.size() || !(ctrl_ & kCmsdkRxOn)) return;
        countdown_ = -1;
        rxbuf_ = static_cast<uint8_t>(line_[sent_++]);
        state_ |= kCmsdkRxFull;
        if (ctrl_ & kCmsdkRxInterrupt) intstatus_ |= kCmsdkRxInterruptFlag;
        update();
    }
    void update() {
        bool level = (intstatus_ & kCmsdkRxInterruptFlag) != 0;
        if (level && !level_) pending_ = true;
        level_ = level;
    }

    std::string line_;
    std::vector<int> delays_;
    size_t sent_ = 0;
    int countdown_ = -1;
    uint32_t rxbuf_ = 0, state_ = 0, ctrl_ = 0, intstatus_ = 0;
    bool level_ = false, pending_ = false;
};

std::string taken(UartModel &hw) {
    std::string bytes;
    hw.run([&](UartModel &m) { cmsdk_uart_receive(m, [&](uint8_t b) { bytes += static_cast<char>(b); }); });
    return bytes;
}

// The second byte of a burst comes in right after one of the handler's
// register accesses, or after the handler.
TEST(CmsdkUartReceive, ABurstsNextByteAtAnyMomentOfTheHandlerIsTaken) {
    for (int delay = 0; delay < 6; ++delay) {
        UartModel hw("AB", {delay});
        EXPECT_EQ(taken(hw), "AB") << "second byte " << delay << " accesses after the first was read";
        EXPECT_FALSE(hw.holding()) << "a byte is left in the receiver (delay " << delay << ")";
        EXPECT_FALSE(hw.pending()) << "delay " << delay;
    }
}

// Back to back: long bursts whose bytes come in at every mix of moments.
TEST(CmsdkUartReceive, BackToBackBurstsArriveWhole) {
    std::string burst;
    for (int i = 0; i < 300; ++i) burst += static_cast<char>('!' + i % 90);
    const std::vector<int> mixes[] = {{0}, {1}, {2}, {0, 1, 2, 3, 4, 5}, {5, 2, 0, 0, 3}, {9, 0}};
    for (const std::vector<int> &delays : mixes) {
        UartModel hw(burst, delays);
        EXPECT_EQ(taken(hw), burst) << "delays from " << delays[0];
        EXPECT_FALSE(hw.holding()) << "delays from " << delays[0];
    }
}

}  // namespace
