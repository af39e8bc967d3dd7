// I2C bus framework and the software I2C master on two open-drain pins.
//
// Each half clock period is a busy wait. The lines are open drain: writing 1
// releases a line, and reading gives the level of the bus (low when either
// side pulls it). A slave may stretch the clock; a clock held low longer than
// the bus time-out ends the transfer with an error, as does a data line that
// stays low where the master needs it high (a stuck slave), so a faulty
// device costs a failed transfer and never a hang.
#include "i2c_soft.h"

#include "rt_init.h"

namespace {

constexpr rt_uint32_t kHalfPeriodUs = 5;       // 100 kHz
constexpr rt_uint32_t kStretchLimitUs = 1000;  // longest clock stretch accepted
constexpr int kFreePulses = 9;

soft_i2c_bus *bus_of(rt_i2c_bus_device *b) { return reinterpret_cast<soft_i2c_bus *>(b); }

void half(const soft_i2c_bus *b) { rt_hw_us_delay(b->half_period_us); }
void sda(const soft_i2c_bus *b, int level) { rt_pin_write(b->sda, level); }
int sda_in(const soft_i2c_bus *b) { return rt_pin_read(b->sda); }
void scl_low(const soft_i2c_bus *b) { rt_pin_write(b->scl, PIN_LOW); }

// Releases the clock and waits for it to go high (a slave may hold it).
bool scl_high(const soft_i2c_bus *b) {
    rt_pin_write(b->scl, PIN_HIGH);
    for (rt_uint32_t waited = 0; !rt_pin_read(b->scl); waited += b->half_period_us) {
        if (waited >= kStretchLimitUs) return false;
        half(b);
    }
    return true;
}

void stop(const soft_i2c_bus *b) {
    sda(b, PIN_LOW);
    half(b);
    scl_high(b);
    half(b);
    sda(b, PIN_HIGH);
    half(b);
}

// Clocks a slave that holds SDA low (it was cut off in the middle of a byte)
// until it lets go, then ends with a stop.
void free_bus(const soft_i2c_bus *b) {
    sda(b, PIN_HIGH);
    for (int i = 0; i < kFreePulses && !sda_in(b); ++i) {
        scl_low(b);
        half(b);
        scl_high(b);
        half(b);
    }
    stop(b);
}

// Start (or repeated start): SDA falls while SCL is high. Needs the data line
// free; false when something holds it low.
bool start(const soft_i2c_bus *b) {
    sda(b, PIN_HIGH);
    half(b);
    if (!scl_high(b)) return false;
    half(b);
    if (!sda_in(b)) {
        free_bus(b);
        if (!sda_in(b)) return false;
    }
    sda(b, PIN_LOW);
    half(b);
    scl_low(b);
    half(b);
    return true;
}

// One byte out, most significant bit first; true when the slave acknowledged.
bool write_byte(const soft_i2c_bus *b, rt_uint8_t byte, bool *clock_ok) {
    for (int i = 7; i >= 0; --i) {
        sda(b, (byte >> i) & 1);
        half(b);
        if (!scl_high(b)) return *clock_ok = false;
        half(b);
        scl_low(b);
    }
    sda(b, PIN_HIGH);
    half(b);
    if (!scl_high(b)) return *clock_ok = false;
    bool ack = sda_in(b) == 0;
    half(b);
    scl_low(b);
    return ack;
}

rt_uint8_t read_byte(const soft_i2c_bus *b, bool ack, bool *clock_ok) {
    rt_uint8_t v = 0;
    sda(b, PIN_HIGH);
    for (int i = 0; i < 8; ++i) {
        half(b);
        if (!scl_high(b)) {
            *clock_ok = false;
            return 0;
        }
        v = static_cast<rt_uint8_t>((v << 1) | (sda_in(b) ? 1 : 0));
        half(b);
        scl_low(b);
    }
    sda(b, ack ? PIN_LOW : PIN_HIGH);
    half(b);
    if (!scl_high(b)) *clock_ok = false;
    half(b);
    scl_low(b);
    sda(b, PIN_HIGH);
    return v;
}

rt_size_t soft_xfer(rt_i2c_bus_device *bus, rt_i2c_msg msgs[], rt_uint32_t num) {
    const soft_i2c_bus *b = bus_of(bus);
    rt_err_t err = RT_EOK;
    rt_uint32_t k = 0;
    for (; k < num && err == RT_EOK; ++k) {
        rt_i2c_msg &m = msgs[k];
        bool clock_ok = true;
        if (!start(b)) {
            err = -RT_EBUSY;
            break;
        }
        bool rd = (m.flags & RT_I2C_RD) != 0;
        if (!write_byte(b, static_cast<rt_uint8_t>((m.addr << 1) | (rd ? 1 : 0)), &clock_ok)) {
            err = clock_ok ? -RT_EIO : -RT_ETIMEOUT;
            break;
        }
        for (rt_uint16_t i = 0; i < m.len && err == RT_EOK; ++i) {
            if (rd) {
                m.buf[i] = read_byte(b, i + 1 < m.len, &clock_ok);
                if (!clock_ok) err = -RT_ETIMEOUT;
            } else if (!write_byte(b, m.buf[i], &clock_ok)) {
                err = clock_ok ? -RT_EIO : -RT_ETIMEOUT;
            }
        }
    }
    stop(b);
    if (err == RT_EOK) return num;
    return k == 0 ? static_cast<rt_size_t>(err) : k;
}

const rt_i2c_bus_ops kSoftOps = {soft_xfer};

soft_i2c_bus g_i2c1;

}  // namespace

extern "C" rt_err_t soft_i2c_register(struct soft_i2c_bus *bus, const char *name, rt_base_t scl, rt_base_t sda_pin) {
    if (!bus) return -RT_EINVAL;
    rt_memset(bus, 0, sizeof *bus);
    bus->scl = scl;
    bus->sda = sda_pin;
    bus->half_period_us = kHalfPeriodUs;
    bus->parent.ops = &kSoftOps;
    bus->parent.timeout = 100;
    bus->parent.parent.type = RT_Device_Class_I2CBUS;
    rt_pin_mode(scl, PIN_MODE_OUTPUT_OD);
    rt_pin_mode(sda_pin, PIN_MODE_OUTPUT_OD);
    rt_pin_write(scl, PIN_HIGH);
    rt_pin_write(sda_pin, PIN_HIGH);
    free_bus(bus);
    rt_err_t r = rt_device_register(&bus->parent.parent, name, RT_DEVICE_FLAG_RDWR);
    if (r == RT_EOK) rt_mutex_init(&bus->parent.lock, "i2c_bus_lock", RT_IPC_FLAG_FIFO);
    return r;
}

extern "C" int rt_hw_i2c_init(void) { return soft_i2c_register(&g_i2c1, "i2c1", GET_PIN(B, 6), GET_PIN(B, 7)); }

extern "C" struct rt_i2c_bus_device *rt_i2c_bus_device_find(const char *bus_name) {
    rt_device_t d = rt_device_find(bus_name);
    if (!d || d->type != RT_Device_Class_I2CBUS) return RT_NULL;
    return reinterpret_cast<struct rt_i2c_bus_device *>(d);
}

extern "C" rt_size_t rt_i2c_transfer(struct rt_i2c_bus_device *bus, struct rt_i2c_msg msgs[], rt_uint32_t num) {
    if (!bus || !bus->ops || !bus->ops->master_xfer) return 0;
    rt_mutex_take(&bus->lock, RT_WAITING_FOREVER);
    rt_size_t r = bus->ops->master_xfer(bus, msgs, num);
    rt_mutex_release(&bus->lock);
    return r;
}
