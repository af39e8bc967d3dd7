// Device framework: named devices with open/read/write/control, and the
// device classes the board offers (serial, pin, PWM, ADC, watchdog, clock).
#pragma once

#include "rt_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Values count up from 0 in declaration order, so RT_Device_Class_I2CBUS is 8 and
// RT_Device_Class_Unknown is 21. A class inserted in the middle renumbers those after it, so code
// that keeps or exchanges the numbers must be rebuilt with it.
enum rt_device_class_type {
    RT_Device_Class_Char = 0,
    RT_Device_Class_Block,
    RT_Device_Class_NetIf,
    RT_Device_Class_MTD,
    RT_Device_Class_CAN,
    RT_Device_Class_RTC,
    RT_Device_Class_Sound,
    RT_Device_Class_Graphic,
    RT_Device_Class_I2CBUS,
    RT_Device_Class_USBDevice,
    RT_Device_Class_USBHost,
    RT_Device_Class_SPIBUS,
    RT_Device_Class_SPIDevice,
    RT_Device_Class_SDIO,
    RT_Device_Class_PM,
    RT_Device_Class_Pipe,
    RT_Device_Class_Portal,
    RT_Device_Class_Timer,
    RT_Device_Class_Miscellaneous,
    RT_Device_Class_Sensor,
    RT_Device_Class_Touch,
    RT_Device_Class_Unknown
};

// Capabilities are bits to be ORed: RDWR is RDONLY | WRONLY, and a readable, writable device with
// interrupt reception has 0x003 | 0x100 = 0x103.
#define RT_DEVICE_FLAG_RDONLY 0x001
#define RT_DEVICE_FLAG_WRONLY 0x002
#define RT_DEVICE_FLAG_RDWR 0x003
#define RT_DEVICE_FLAG_STREAM 0x040
#define RT_DEVICE_FLAG_INT_RX 0x100
#define RT_DEVICE_FLAG_DMA_RX 0x200
#define RT_DEVICE_FLAG_INT_TX 0x400
#define RT_DEVICE_FLAG_DMA_TX 0x800

// The access bits have the same values as in RT_DEVICE_FLAG_*. CLOSE is 0, so masking cannot
// detect it; compare the whole value or test the OPEN bit.
#define RT_DEVICE_OFLAG_CLOSE 0x000
#define RT_DEVICE_OFLAG_RDONLY 0x001
#define RT_DEVICE_OFLAG_WRONLY 0x002
#define RT_DEVICE_OFLAG_RDWR 0x003
#define RT_DEVICE_OFLAG_OPEN 0x008

// Command numbers have meaning only together with the device they are sent to: 1 to 3 here are
// also the first three watchdog commands.
#define RT_DEVICE_CTRL_RESUME 0x01
#define RT_DEVICE_CTRL_SUSPEND 0x02
#define RT_DEVICE_CTRL_CONFIG 0x03

typedef struct rt_device *rt_device_t;

// Each operation receives the device, so one constant table can serve several devices, with
// per-device state reached through dev.
struct rt_device_ops {
    rt_err_t (*init)(rt_device_t dev);
    rt_err_t (*open)(rt_device_t dev, rt_uint16_t oflag);
    rt_err_t (*close)(rt_device_t dev);
    rt_size_t (*read)(rt_device_t dev, rt_off_t pos, void *buffer, rt_size_t size);
    rt_size_t (*write)(rt_device_t dev, rt_off_t pos, const void *buffer, rt_size_t size);
    rt_err_t (*control)(rt_device_t dev, int cmd, void *args);
};

// The object header comes first, so a device pointer also points to its rt_object. The class
// structures below put rt_device first for the same reason.
struct rt_device {
    struct rt_object parent;
    enum rt_device_class_type type;
    rt_uint16_t flag;       // what the device supports
    rt_uint16_t open_flag;  // how it is open
    rt_uint8_t ref_count;
    rt_err_t (*rx_indicate)(rt_device_t dev, rt_size_t size);
    rt_err_t (*tx_complete)(rt_device_t dev, void *buffer);
    const struct rt_device_ops *ops;
    void *user_data;
};

rt_device_t rt_device_find(const char *name);
rt_err_t rt_device_register(rt_device_t dev, const char *name, rt_uint16_t flags);
rt_err_t rt_device_init(rt_device_t dev);
rt_err_t rt_device_open(rt_device_t dev, rt_uint16_t oflag);
rt_err_t rt_device_close(rt_device_t dev);
rt_size_t rt_device_read(rt_device_t dev, rt_off_t pos, void *buffer, rt_size_t size);
// Serial writes return when the bytes are out: the caller keeps the processor
// for their transmit time at the line's baud rate.
rt_size_t rt_device_write(rt_device_t dev, rt_off_t pos, const void *buffer, rt_size_t size);
rt_err_t rt_device_control(rt_device_t dev, int cmd, void *arg);
rt_err_t rt_device_set_rx_indicate(rt_device_t dev, rt_err_t (*rx_ind)(rt_device_t dev, rt_size_t size));

// ---- serial ----
#define BAUD_RATE_9600 9600
#define BAUD_RATE_115200 115200
#define DATA_BITS_8 8
// Stop bits are codes and not counts: one stop bit is 0 and two are 1, whereas DATA_BITS_8 is the
// count itself.
#define STOP_BITS_1 0
#define STOP_BITS_2 1
#define PARITY_NONE 0
#define PARITY_ODD 1
#define PARITY_EVEN 2
#define BIT_ORDER_LSB 0
#define BIT_ORDER_MSB 1
#define NRZ_NORMAL 0
#define NRZ_INVERTED 1
#define RT_SERIAL_RB_BUFSZ 512

struct serial_configure {
    rt_uint32_t baud_rate;
    rt_uint32_t data_bits : 4;
    rt_uint32_t stop_bits : 2;
    rt_uint32_t parity : 2;
    rt_uint32_t bit_order : 1;
    rt_uint32_t invert : 1;
    rt_uint32_t bufsz : 16;
    rt_uint32_t reserved : 6;
};

// Receive state of a serial line, for a reader that takes whole bursts
// (rt_device_control with RT_SERIAL_CTRL_GET_RX_STATE; an interrupt may ask).
// `received` counts every byte the receiver stored since the line was opened
// and wraps; `held` is what waits unread, `capacity` the receive buffer.
// `idle` is 1 once a whole character time has passed after the last byte's
// stop bit with no new start bit: the end of a burst, as the idle-line
// interrupt reports it.
#define RT_SERIAL_CTRL_GET_RX_STATE 0x21
struct serial_rx_state {
    rt_uint32_t received;
    rt_uint32_t held;
    rt_uint32_t capacity;
    rt_uint32_t idle;
};

// The values are positional and must follow the field order of serial_configure. Being a bare
// brace list, this can initialise a variable but cannot be assigned to one later.
#define RT_SERIAL_CONFIG_DEFAULT \
    {                                                                                                      \
        BAUD_RATE_115200, DATA_BITS_8, STOP_BITS_1, PARITY_NONE, BIT_ORDER_LSB, NRZ_NORMAL, RT_SERIAL_RB_BUFSZ, 0 \
    }

// ---- pins (number = port * 16 + pin) ----
#define PIN_LOW 0x00
#define PIN_HIGH 0x01
#define PIN_MODE_OUTPUT 0x00
#define PIN_MODE_INPUT 0x01
#define PIN_MODE_INPUT_PULLUP 0x02
#define PIN_MODE_INPUT_PULLDOWN 0x03
#define PIN_MODE_OUTPUT_OD 0x04
// The port is a bare letter, turned into a string before any macro expansion: GET_PIN(B, 6) takes
// 'B' - 'A' = 1 and gives 1 * 16 + 6 = 22. A macro name passed as port would contribute its own
// first letter.
#define GET_PIN(port, no) ((rt_base_t)(((#port)[0] - 'A') * 16 + (no)))

void rt_pin_mode(rt_base_t pin, rt_base_t mode);
void rt_pin_write(rt_base_t pin, rt_base_t value);
int rt_pin_read(rt_base_t pin);

// ---- PWM ----
struct rt_device_pwm;
// Times are in nanoseconds: a 1 kHz signal at 25 % duty has period_ns 1000000 and pulse_ns 250000.
// The 32-bit range ends at about 4.29 s.
struct rt_pwm_ops {
    rt_err_t (*enable)(struct rt_device_pwm *dev, int channel, rt_bool_t on);
    rt_err_t (*set)(struct rt_device_pwm *dev, int channel, rt_uint32_t period_ns, rt_uint32_t pulse_ns);
};
// There are two operation tables: ops holds the PWM calls, while parent.ops holds the generic
// device calls.
struct rt_device_pwm {
    struct rt_device parent;
    const struct rt_pwm_ops *ops;
};
rt_err_t rt_pwm_enable(struct rt_device_pwm *device, int channel);
rt_err_t rt_pwm_disable(struct rt_device_pwm *device, int channel);
rt_err_t rt_pwm_set(struct rt_device_pwm *device, int channel, rt_uint32_t period, rt_uint32_t pulse);

// ---- ADC ----
// The device's user_data is the converter handle that the calibration call of
// the board layer takes.
struct rt_adc_device;
// One callback serves both directions, with on telling enable from disable. convert delivers its
// count through value, which leaves the return value free for the status.
struct rt_adc_ops {
    rt_err_t (*enabled)(struct rt_adc_device *dev, rt_uint32_t channel, rt_bool_t on);
    rt_err_t (*convert)(struct rt_adc_device *dev, rt_uint32_t channel, rt_uint32_t *value);
};
struct rt_adc_device {
    struct rt_device parent;
    const struct rt_adc_ops *ops;
};
typedef struct rt_adc_device *rt_adc_device_t;
rt_err_t rt_adc_enable(rt_adc_device_t dev, rt_uint32_t channel);
rt_err_t rt_adc_disable(rt_adc_device_t dev, rt_uint32_t channel);
// One blocking conversion: the 12-bit count of the channel.
rt_uint32_t rt_adc_read(rt_adc_device_t dev, rt_uint32_t channel);

// ---- watchdog ----
#define RT_DEVICE_CTRL_WDT_GET_TIMEOUT 1
#define RT_DEVICE_CTRL_WDT_SET_TIMEOUT 2
#define RT_DEVICE_CTRL_WDT_GET_TIMELEFT 3
#define RT_DEVICE_CTRL_WDT_KEEPALIVE 4
#define RT_DEVICE_CTRL_WDT_START 5
#define RT_DEVICE_CTRL_WDT_STOP 6

// ---- real-time clock ----
#define RT_DEVICE_CTRL_RTC_GET_TIME 0x10
#define RT_DEVICE_CTRL_RTC_SET_TIME 0x11

// ---- I2C bus ----
#define RT_I2C_WR 0x0000
#define RT_I2C_RD 0x0001
// RT_I2C_WR is 0, so a write is recognised by the absence of RT_I2C_RD in flags. The 16-bit len
// limits one message to 65535 bytes.
struct rt_i2c_msg {
    rt_uint16_t addr;
    rt_uint16_t flags;
    rt_uint16_t len;
    rt_uint8_t *buf;
};
struct rt_i2c_bus_device;
// The count type rt_size_t is unsigned, so a negative error from rt_i2c_transfer shows up as a
// very large number. Compare the result with num, or convert it to a signed type before testing
// for below zero.
struct rt_i2c_bus_ops {
    rt_size_t (*master_xfer)(struct rt_i2c_bus_device *bus, struct rt_i2c_msg msgs[], rt_uint32_t num);
};
// A bus driver can embed this as its first member, as soft_i2c_bus does, and get back from the bus
// pointer to its own structure; moving it from first place breaks such a cast.
struct rt_i2c_bus_device {
    struct rt_device parent;
    const struct rt_i2c_bus_ops *ops;
    struct rt_mutex lock;
    rt_uint32_t timeout;
};
struct rt_i2c_bus_device *rt_i2c_bus_device_find(const char *bus_name);
// Returns the number of messages transferred, or a negative error (no ACK).
rt_size_t rt_i2c_transfer(struct rt_i2c_bus_device *bus, struct rt_i2c_msg msgs[], rt_uint32_t num);

// ---- console and shell device ----
rt_device_t rt_console_get_device(void);
rt_device_t rt_console_set_device(const char *name);

#ifdef __cplusplus
}
#endif
