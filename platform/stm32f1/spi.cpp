// SPI1 as the bus "spi1": master, software chip select (the device's pin),
// mode, bit order and word size from the device's configuration, the clock
// the fastest division of PCLK2 within its highest rate. Transfers are
// polled, one word out for each word in.
#include <string.h>

#include "board_hal.h"
#include "f1_board.h"
#include "kernel_core.h"
#include "regs.h"
#include "rt_spi.h"

namespace f1 {
namespace {

constexpr uint32_t kPolls = 100000;  // per word; a word takes 16 bus clocks at most at /256
rt_spi_bus g_spi1;

bool wait(SpiRegs *s, uint32_t flag, bool set) {
    for (uint32_t i = 0; i < kPolls; ++i)
        if (((s->SR & flag) != 0) == set) return true;
    return false;
}

rt_err_t spi_configure(rt_spi_device *, rt_spi_configuration *cfg) {
    if (!cfg || (cfg->data_width != 8 && cfg->data_width != 16)) return -RT_EINVAL;
    const uint32_t pclk = hal_rcc_pclk2_hz();
    uint32_t br = 0;
    while (br < 7 && cfg->max_hz && pclk >> (br + 1) > cfg->max_hz) ++br;
    uint32_t cr1 = spi::CR1_MSTR | spi::CR1_SSM | spi::CR1_SSI | (br << spi::CR1_BR_SHIFT);
    if (cfg->mode & RT_SPI_CPHA) cr1 |= spi::CR1_CPHA;
    if (cfg->mode & RT_SPI_CPOL) cr1 |= spi::CR1_CPOL;
    if (!(cfg->mode & RT_SPI_MSB)) cr1 |= spi::CR1_LSBFIRST;
    if (cfg->data_width == 16) cr1 |= spi::CR1_DFF;
    SpiRegs *s = SPI1();
    wait(s, spi::SR_BSY, false);
    s->CR1 = cr1;  // settings change only while the bus is off
    s->CR1 = cr1 | spi::CR1_SPE;
    return RT_EOK;
}

rt_uint32_t spi_xfer(rt_spi_device *device, rt_spi_message *m) {
    SpiRegs *s = SPI1();
    const bool wide = device->config.data_width == 16;
    const rt_size_t words = wide ? m->length / 2 : m->length;
    const auto *out = static_cast<const uint8_t *>(m->send_buf);
    auto *in = static_cast<uint8_t *>(m->recv_buf);
    if (m->cs_take) rt_pin_write(device->cs_pin, PIN_LOW);
    rt_size_t k = 0;
    (void)static_cast<uint32_t>(s->DR);  // nothing stale in the receive buffer
    for (; k < words; ++k) {
        uint32_t w = 0xffff;
        if (out) w = wide ? static_cast<uint32_t>(out[2 * k] | out[2 * k + 1] << 8) : out[k];
        if (!wait(s, spi::SR_TXE, true)) break;
        s->DR = wide ? w : w & 0xff;
        if (!wait(s, spi::SR_RXNE, true)) break;
        uint32_t r = s->DR;
        if (in && wide) {
            in[2 * k] = static_cast<uint8_t>(r);
            in[2 * k + 1] = static_cast<uint8_t>(r >> 8);
        } else if (in) {
            in[k] = static_cast<uint8_t>(r);
        }
    }
    wait(s, spi::SR_BSY, false);
    if (m->cs_release) rt_pin_write(device->cs_pin, PIN_HIGH);
    return static_cast<rt_uint32_t>(wide ? 2 * k : k);
}

const rt_spi_ops kSpiOps = {spi_configure, spi_xfer};

}  // namespace

void spi_register() {
    RCC()->APB2ENR |= rcc::APB2_SPI1;
    pin_function(HAL_PIN('A', 5), HAL_GPIO_AF_PP, true);  // SCK
    pin_function(HAL_PIN('A', 6), HAL_GPIO_INPUT, false); // MISO
    pin_function(HAL_PIN('A', 7), HAL_GPIO_AF_PP, true);  // MOSI
    memset(&g_spi1, 0, sizeof g_spi1);
    g_spi1.parent.type = RT_Device_Class_SPIBUS;
    g_spi1.ops = &kSpiOps;
    rt_device_register(&g_spi1.parent, "spi1", RT_DEVICE_FLAG_RDWR);
    rt_mutex_init(&g_spi1.lock, "spi1", RT_IPC_FLAG_PRIO);
}

}  // namespace f1
