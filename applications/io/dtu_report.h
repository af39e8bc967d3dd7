// Messages the controller sends to the DTU and, through it, to the platform:
// the status report, the information request, the platform selection, the
// photo request and the event message. Every builder returns a JSON text on
// the kernel heap (or RT_NULL when the heap is exhausted); the caller sends it
// with DTU_Write("%s", text) and releases it with rt_free.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The DTU line's sender (dtu_uart2). Declared here with the same C linkage so
// the report code does not depend on that header being present.
void DTU_Write(const char *fmt, ...);

// {"uart":"getinfo"}: asks the DTU for its state ("synchronization").
char *makeJson_ReadInfo(void);
// {"cmd":"platform","ext":{"type":plt}}: points the DTU at a platform address.
char *makeJson_platform(const char *plt);
// {"cmd":"takephoto"}: the DTU's camera takes a photo.
char *makeJson_takephoto(void);
// {"cmd":"warn","ext":{"status":status,"type":type}}: an event message.
char *makeJson_Warn(const char *status, const char *type);
// The status report. Also updates lamp_status, power (current cap), run_sta,
// stamp and driver in device_status.
char *makeJson(void);
// Builds and sends one event message, then frees it; nothing when the heap
// is exhausted.
void Send_Warn(const char *status, const char *type);
// Builds, logs and sends one status report, then frees it.
void UpLoad_Data(void);

#ifdef __cplusplus
}
#endif
