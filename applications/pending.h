// Functions of other areas that the start-up calls.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Screen and DTU links.
void HMI_WRITE(const char *fmt, ...);
void DTU_Write(const char *fmt, ...);
int Hmi_Fresh(void);
int dtu_data_play(void);
// Report messages (texts on the kernel heap, released by the sender).
char *makeJson_ReadInfo(void);
char *makeJson_Warn(const char *status, const char *type);
void UpLoad_Data(void);
// Thread starters.
int slide_Fresh(void);
int sht30_collect(void);
int mb_master_samlpe(void);
int Workstatus_check(void);
int Work_Loop_Task(void);
// Buzzer and supply voltage.
void Beep_Tip(int ms);
int Read_Real_Voltage(void);
// Firmware download over the DTU line; returns only when it failed.
int ymodem_ota(int argc, char **argv);

#ifdef __cplusplus
}
#endif
