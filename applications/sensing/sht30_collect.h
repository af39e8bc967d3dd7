// Environment sensing, measurements and the power check.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rt_device.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts "sht30_collect_thread" and "Power Check thread".
int sht30_collect(void);

// Environment thread: SHT30 temperature and humidity every 5 s, day or night
// from the light input, the ambient temperature alarm.
void sht30_collect_thread_entry(void *parameter);
// Power check thread: current, under-voltage cut, battery flag, thermistors
// and rain, supply and fuse voltage texts, in a tight loop.
void Power_ReadCheck(void *parameter);

// Integer parts of the last SHT30 reading whose checksums held (also one
// below 1 %RH, which leaves the texts alone).
extern int8_t tem_value;
extern int8_t hum_value;
// Light and dark readings counted since each counter last reached 20.
extern uint32_t checklightnum;
extern uint32_t checknightnum;

// Replaces a text field of the state record as a whole (cut to the field,
// always terminated), so that a reader in another thread never sees half of
// it.
void device_text_set(char *field, size_t size, const char *text);
// A value truncated toward zero to tenths: "23.4", "-5.3", "-0.5"; values
// that truncate to zero read "0.0".
void format_tenths(char *out, size_t size, float value);
// A signed number of hundredths with two decimals: 2505 "25.05", -5 "-0.05".
void format_hundredths(char *out, size_t size, int value);
// The whole degrees at the start of a temperature text ("-5.3" gives -5);
// 0 when it does not start with a number.
int leading_integer(const char *text, size_t size);
// Prints the sensor summary (console command Msh_DisplaySensor).
int Msh_DisplaySensor(void);

// Measurements. Each runs in the caller's thread and holds the ADC lock from
// its first converter access to its last, so callers in several threads never
// see each other's channel. With the device "adc1" missing, each prints (or,
// for the current, logs) the failure and returns 1.

// Supply voltage in 10 mV (1200 = 12.00 V), channel 0; steps of 12.
int Read_Real_Voltage(void);
// Voltage behind the fuse in 10 mV, channel 13.
int Read_Fuse_Voltage(void);
// Sense voltage at PA1 against the internal 1.20 V reference, in 10 uV;
// trimmed means of both channels, 100 ms. 0 when the reference reads 0.
int Read_Real_Current(void);
// Raw count of the light input (channel 10).
int Read_Light_Voltage(void);
// Raw count of the rain input (channel 11).
int Read_Rain_Voltage(void);
// Trimmed mean count of the NTC input (channel 12), 50 ms.
int Read_Ntc_Voltage(void);
// Microcontroller temperature in 0.01 degC (channel 16), saturated to 16 bits.
int16_t Get_Temprate(void);

// Trimmed mean of five conversions of one channel, 10 ms apart (50 ms): the
// smallest and largest are dropped. The caller has enabled the channel.
unsigned filter_Mid(rt_adc_device_t device, rt_uint32_t channel);
// Supply voltage for display: the fifth of five readings 10 ms apart (40 ms).
unsigned filter_voltage(void);
// Thermistor temperature in whole degC from its resistance Rv (ohms), its B
// constant and its resistance BasicRx at 25 degC (B-parameter equation).
int TempCalculate(float Rv, int B, int BasicRx);
// Temperature of a thermistor input (10 kOhm to ground, B 3950) from its
// count: 0 to 160 degC, or 25 when the reading is implausible (open, shorted,
// out of range).
uint8_t ntc_temperature(uint32_t count);

// Last raw (or filtered) count of each channel; written only by the
// measurements above, 0 until the first one. Channel 10 is the light input
// and 11 the rain input, whatever the names say.
extern uint32_t adc0_value;
extern uint32_t adc13_value;
extern uint32_t adc1_value;
extern uint32_t in_adc_17;
extern uint32_t adc10_rain;
extern uint32_t adc11_light;
extern uint32_t adc12_ntc;
extern uint32_t adc16_value;

#ifdef __cplusplus
}
#endif
