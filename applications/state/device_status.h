// The controller's run-time state: one record that every thread reads and
// writes directly, and the slide stage's command block. Request fields form
// a one-slot mailbox: the requester writes a non-zero code, the one thread
// that executes it does the work and writes 0. Multi-byte fields are stored
// in the settings store as their raw little-endian bytes, so the field types
// and widths below are part of the stored format.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t iSave;          // 2: the stored settings are valid
    uint8_t dtype;          // work-flow type: 3 door/heating cycle, 7 window-powered with autofocus
    uint8_t run_sta;        // run-state code reported to the platform
    uint8_t cul_time;       // culture time setting (shown and reported)
    uint8_t stay_time;      // reported, never set
    uint8_t pre_temp;       // second NTC, degrees C
    uint8_t box_temp;       // box temperature, degrees C
    uint8_t auto_test_sw;   // request: automatic self-test
    uint8_t cold_status;    // cooler output mirror
    uint8_t cold_sw;        // cooling enable setting
    uint8_t wind_sw;        // reported, never set
    uint8_t collect_fan_status;
    uint8_t autotakepic;    // request/running: focus-and-photo sequence
    uint8_t develop_flag;
    uint8_t cool_fan_status;
    uint8_t fsl_sw;         // request: coating pumps
    uint8_t collecting_sh1; // collection windows: start and end hours
    uint8_t collecting_eh1;
    uint8_t collecting_sh2;
    uint8_t collecting_eh2;
    uint8_t collecting_sh3;
    uint8_t collecting_eh3;
    uint8_t heat_sw;        // 0: thermostat during the heating time
    uint8_t photo_ws;       // request: test photo
    uint8_t power_status;
    uint8_t sun_test;       // request: light-sensor test
    uint8_t heat_status;    // heater output mirror
    uint8_t lamp_status;
    uint8_t lamp1_status;
    uint8_t lamp2_status;
    uint8_t up_status;      // upper hatch as last commanded: 1 open
    uint8_t down_status;    // lower hatch as last commanded: 1 open
    uint8_t clear_status;   // 1: a cleaning pass is due
    uint8_t shake_ws;       // vibration enable
    uint8_t heatvalue;      // thermostat set point, degrees C
    uint8_t ctr_up_motor;   // request: upper hatch 1 open, 2 close
    uint8_t ctr_down_motor; // request: lower hatch 1 open, 2 close
    uint8_t rain_status;
    uint8_t temp_status;    // 1: ambient temperature outside the band
    uint8_t sun_status;     // 1: daylight
    uint8_t ds;             // 1: on, 0: standby
    uint8_t work_status;    // 1: inside a collection window
    uint8_t work_done;      // last-window marker
    uint8_t bat_status;     // 1: supply below the battery threshold
    uint8_t heattime;       // heating time, minutes
    uint8_t heat_time_min;
    uint8_t clt_time;       // collection time, minutes
    uint8_t vol;            // sound volume 0..31
    uint8_t refresh_num;
    uint8_t refresh_timeout;
    uint8_t sunBar;         // light-controlled duration, hours
    uint8_t startBar;       // timed mode start hour
    uint8_t stopBar;        // timed mode end hour
    uint8_t tph;            // high-temperature threshold, degrees C
    int8_t tpl;             // low-temperature threshold, degrees C (signed)
    uint8_t timeSwitch;     // 0 light-controlled, 1 time-controlled
    uint8_t link_sta;
    uint8_t heattem;        // heater NTC temperature, degrees C
    uint8_t hmi_fresh;
    uint8_t update_flag;    // 1: firmware download pending
    uint8_t photo_type;
    uint8_t version_type;   // product variant
    uint8_t stop_in_bootloader;
    uint8_t account_status;
    uint8_t test_flag;
    uint8_t sensor_485_sta; // 100: probe answered, 0: ten reads failed
    uint8_t step_focus;
    uint16_t dattim;        // upload interval, minutes
    uint16_t shake_sec;     // vibration time
    uint16_t thsp;          // screen sleep time
    uint32_t num_updata;
    uint32_t rebootcnt;
    uint32_t light_over_tim;
    uint32_t data_plan;
    uint32_t expiry_date;
    double focus_value;     // latest sharpness reported by the camera
    int32_t passWord;       // screen settings password
    char *coll_time[10];    // report scratch
    char mqttcfg1[64];      // platform address
    char mqttcfg2[64];
    char csq[8];
    char net[8];            // "0": network up
    char sim[8];
    char gps[8];
    char tempture[12];
    char humidity[12];
    char driver[64];
    char driver_4g[64];
    char driver_bl[64];
    char driver_compile[64];
    char project[32];
    char lng[32];
    char lat[32];
    char stamp[32];
    char fuse_voltage[32];
    char iccid[32];
    char imei[32];
    char json_w_clock[128];
    char json_w_reset[128];
    char json_w_platform[128];
    char power[8];
    char voltage[8];
} Device_Status_typedef;

typedef struct {
    uint16_t xpoint;
    uint16_t zpoint;
    uint16_t xdis;
    uint16_t ydis;
    uint16_t zdis;
    uint16_t dxdis;
    uint16_t dzdis;
    uint8_t xdir;
    uint8_t ydir;
    uint8_t zdir;
    uint8_t en_slide;      // command to the slide thread, 0 idle
    uint8_t zccwl_on;
    uint8_t xccwl_on;
    uint8_t pulse_period;
    uint8_t stop_flag;
} Device_slide_typedef;

extern Device_Status_typedef device_status;
extern Device_slide_typedef slide_para;

#ifdef __cplusplus
}
#endif
