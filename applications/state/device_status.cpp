// The device's state record and the slide stage's request block: every layer
// above reads and writes them.
#include "device_status.h"

Device_Status_typedef device_status;
Device_slide_typedef slide_para;
