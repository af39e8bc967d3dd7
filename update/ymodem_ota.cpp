// Firmware download over the DTU line: a YMODEM batch received on "uart2"
// goes unchanged into the download partition ("fm_area" unless the console
// command names another), then the processor restarts into the bootloader,
// which installs it. Console output follows the download onto the line, so
// the sender sees our messages; while the transfer has the line, the other
// threads' text goes to the console the command came from and the
// download's own waits for the last protocol byte.
#include "ymodem_ota.h"

#include <string.h>

#include "fal.h"
#include "rt_device.h"
#include "rt_kernel.h"
#include "rt_shell.h"
#include "ymodem.h"

#define LOG_TAG "ymodem"
#include "rt_log.h"

namespace {

constexpr const char *kLine = "uart2";
constexpr const char *kDefaultPartition = "fm_area";
constexpr int kHandshakeRounds = 1000;
// The receive buffer must hold what arrives while a sector is erased and a
// block written (about 50 ms at 115200 baud) on top of the block in hand.
constexpr rt_uint32_t kLineBuffer = 1024;

char recv_partition[FAL_DEV_NAME_MAX];
rt_uint32_t update_file_total_size;
rt_uint32_t update_file_cur_size;
const struct fal_partition *dl_part;
// The partition is erased sector by sector just ahead of the data, while the
// sender keeps the line busy: [0, erased_end) is ready for this file.
rt_uint32_t erased_end;
struct rym_ctx rctx;

int as_int(rt_uint32_t v) { return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(v); }

// A bounded, printable copy of a text from the line.
void printable_copy(char *out, rt_size_t cap, const rt_uint8_t *in, const rt_uint8_t *end) {
    rt_size_t n = 0;
    for (; in < end && *in && n + 1 < cap; ++in) out[n++] = (*in >= 0x20 && *in < 0x7F) ? static_cast<char>(*in) : '?';
    out[n] = '\0';
}

enum rym_code ymodem_on_begin(struct rym_ctx *, rt_uint8_t *buf, rt_size_t len) {
    const rt_uint8_t *field = buf + len;
    rt_uint32_t size = 0;
    if (!rym_header_size(buf, len, &size, &field)) {
        char shown[24];
        printable_copy(shown, sizeof shown, field, buf + len);
        LOG_E("Firmware download failed! File size (%s) error!", shown);
        return RYM_CODE_CAN;
    }
    update_file_total_size = size;
    update_file_cur_size = 0;
    erased_end = 0;

    dl_part = fal_partition_find(recv_partition);
    if (!dl_part) {
        LOG_E("Firmware download failed! Partition (%s) find error!", recv_partition);
        return RYM_CODE_CAN;
    }
    if (update_file_total_size > dl_part->len) {
        LOG_E("Firmware is too large! File size (%d), '%.*s' partition size (%d)", as_int(update_file_total_size),
              FAL_DEV_NAME_MAX, dl_part->name, as_int(dl_part->len));
        return RYM_CODE_CAN;
    }
    return RYM_CODE_ACK;
}

// Erases the sectors that the range up to end reaches and that this file has
// not erased yet.
bool make_room(rt_uint32_t end) {
    const struct fal_flash_dev *flash = fal_flash_device_find(dl_part->flash_name);
    const rt_uint32_t unit = flash && flash->blk_size ? flash->blk_size : 4096;
    while (erased_end < end) {
        rt_uint32_t n = dl_part->len - erased_end < unit ? dl_part->len - erased_end : unit;
        if (fal_partition_erase(dl_part, erased_end, n) < 0) return false;
        erased_end += n;
    }
    return true;
}

enum rym_code ymodem_on_data(struct rym_ctx *, rt_uint8_t *buf, rt_size_t len) {
    // Never past the partition: a sender with more than it announced stops here.
    if (len > dl_part->len || update_file_cur_size > dl_part->len - len) {
        LOG_E("Firmware download failed! Partition (%.*s) write data error!", FAL_DEV_NAME_MAX, dl_part->name);
        return RYM_CODE_CAN;
    }
    if (!make_room(update_file_cur_size + static_cast<rt_uint32_t>(len))) {
        LOG_E("Firmware download failed! Partition (%.*s) erase error!", FAL_DEV_NAME_MAX, dl_part->name);
        return RYM_CODE_CAN;
    }
    if (fal_partition_write(dl_part, update_file_cur_size, buf, len) < 0) {
        LOG_E("Firmware download failed! Partition (%.*s) write data error!", FAL_DEV_NAME_MAX, dl_part->name);
        return RYM_CODE_CAN;
    }
    update_file_cur_size += static_cast<rt_uint32_t>(len);
    return RYM_CODE_ACK;
}

// Before the console first opens the line (at start-up), give it the DTU's
// settings with a receive buffer for the download.
void prepare_line(void) {
    rt_device_t dev = rt_device_find(kLine);
    if (!dev || (dev->open_flag & RT_DEVICE_OFLAG_OPEN)) return;
    struct serial_configure cfg = RT_SERIAL_CONFIG_DEFAULT;
    cfg.bufsz = kLineBuffer;
    rt_device_control(dev, RT_DEVICE_CTRL_CONFIG, &cfg);
}

}  // namespace

extern "C" int ymodem_ota(int argc, char **argv) {
    if (argc <= 1) {
        rt_strncpy(recv_partition, kDefaultPartition, sizeof recv_partition - 1);
        recv_partition[sizeof recv_partition - 1] = '\0';
        rt_kprintf("Default save firmware on download partition.\n");
    } else {
        if (argc < 3 || !argv[1] || strcmp(argv[1], "-p") != 0 || !argv[2]) {
            rt_kprintf("Usage: ymodem_ota -p <partiton name>.\n");
            return -RT_EINVAL;
        }
        rt_strncpy(recv_partition, argv[2], sizeof recv_partition - 1);
        recv_partition[sizeof recv_partition - 1] = '\0';
    }
    rt_kprintf("Warning: Ymodem has started! This operator will not recovery.\n");
    rt_kprintf("Please select the ota firmware file and use Ymodem to send.\n");

    prepare_line();
    rt_device_t before = rt_console_set_device(kLine);
    rt_device_t line = rt_console_get_device();
    rt_err_t r = -RYM_ERR_DEV;
    if (line && strncmp(line->parent.name, kLine, RT_NAME_MAX) == 0)
        r = rym_recv_on_device(&rctx, line, RT_DEVICE_OFLAG_RDWR | RT_DEVICE_FLAG_INT_RX, ymodem_on_begin,
                               ymodem_on_data, RT_NULL, kHandshakeRounds);
    if (r == RT_EOK) {
        rt_kprintf("Download firmware to flash success.\n");
        rt_kprintf("System now will restart...\r\n");
        rt_thread_mdelay(200);
        rt_hw_cpu_reset();
    }
    // Back to the console the command came from (the service console at
    // start-up).
    rt_console_set_device(before ? before->parent.name : "uart1");
    rt_kprintf("Update firmware fail.\n");
    return r;
}

// The description is words, not an expression: kept as written.
// clang-format off
MSH_CMD_EXPORT(ymodem_ota, Use Y-MODEM to download the firmware);
// clang-format on
