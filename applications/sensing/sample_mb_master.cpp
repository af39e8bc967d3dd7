// RS-485 temperature/humidity probe: Modbus RTU slave 1 on "uart5", read
// every few seconds as a master. Register 0 is the temperature and register 1
// the humidity, both in hundredths, signed.
#include "sample_mb_master.h"

#include "device_status.h"
#include "mb_m.h"
#include "rt_kernel.h"
#include "rt_shell.h"
#include "sht30_collect.h"

namespace {

constexpr UCHAR kProbePort = 5;
constexpr ULONG kProbeBaud = 9600;
constexpr UCHAR kProbeSlave = 1;
constexpr uint16_t kFailuresToOffline = 10;
constexpr uint8_t kOnline = 100;

uint8_t is_init;

void mb_master_poll(void *) {
    eMBMasterInit(MB_RTU, kProbePort, kProbeBaud, MB_PAR_NONE);
    eMBMasterEnable();
    for (;;) {
        eMBMasterPoll();
        rt_thread_mdelay(500);
    }
}

// A text field as a terminated copy for printing.
struct FieldCopy {
    char text[sizeof device_status.tempture + 1] = {};
    explicit FieldCopy(const char (&field)[sizeof device_status.tempture]) { rt_memcpy(text, field, sizeof field); }
};

void send_thread_entry(void *) {
    uint16_t errors = 0;
    for (;;) {
        eMBMasterReqErrCode err = eMBMasterReqReadHoldingRegister(kProbeSlave, 0, 2, 1000);
        rt_kprintf("error_code: %d \n", static_cast<int>(err));
        const int16_t *regs = usMRegHoldBuf[kProbeSlave - 1];
        if (err == MB_MRE_NO_ERR) {
            device_status.sensor_485_sta = kOnline;
            char text[sizeof device_status.tempture];
            format_hundredths(text, sizeof text, regs[0]);
            device_text_set(device_status.tempture, sizeof device_status.tempture, text);
            format_hundredths(text, sizeof text, regs[1]);
            device_text_set(device_status.humidity, sizeof device_status.humidity, text);
            errors = 0;
        }
        rt_kprintf("slave data-tem:%d,hum:%d\n", regs[0], regs[1]);
        FieldCopy t(device_status.tempture), h(device_status.humidity);
        rt_kprintf("slave data-tem:%s,hum:%s\n", t.text, h.text);
        rt_thread_mdelay(5000);
        if (err != MB_MRE_NO_ERR && ++errors >= kFailuresToOffline) {
            errors = 0;
            device_status.sensor_485_sta = 0;
        }
    }
}

}  // namespace

extern "C" int mb_master_samlpe(void) {
    if (is_init) {
        rt_kprintf("sample is running\n");
        return -1;
    }
    rt_thread_t poll = rt_thread_create("md_m_poll", mb_master_poll, RT_NULL, 512, 30, 10);
    if (!poll) return -1;
    rt_thread_startup(poll);
    rt_thread_t send = rt_thread_create("md_m_send", send_thread_entry, RT_NULL, 512, 31, 10);
    if (!send) {
        rt_thread_delete(poll);
        return -1;
    }
    rt_thread_startup(send);
    is_init = 1;
    return 0;
}

MSH_CMD_EXPORT(mb_master_samlpe, run a modbus master sample);
