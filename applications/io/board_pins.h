// The board's pin map: every pin the firmware drives or reads, named by its
// job, with its port and number, and the converter channels of the analog
// inputs. A pin number is port x 16 + pin, the
// numbering rt_pin_mode, rt_pin_write and rt_pin_read take (PA0 = 0,
// PB0 = 16, PC0 = 32).
//
// Several pins serve more than one job (by product variant, or because two
// mechanisms share a line): each job has its own name, and the names of one
// pin stand together. The simulated world and the tests take the pins from
// here as well (by job, or by port through board_pins::port).
//
// The sensor bus (PB6 clock, PB7 data) and the flash chip select (PA4) are
// named by the board's own drivers, below the application; they are listed
// here for the world and the tests.
#pragma once

namespace board_pins {

constexpr int pin(char port, int number) { return (port - 'A') * 16 + number; }

// The pins by port, the names of the board's drawings.
namespace port {
inline constexpr int PA4 = pin('A', 4), PA8 = pin('A', 8), PA11 = pin('A', 11), PA12 = pin('A', 12),
                     PA15 = pin('A', 15);
inline constexpr int PB0 = pin('B', 0), PB1 = pin('B', 1), PB2 = pin('B', 2), PB3 = pin('B', 3), PB4 = pin('B', 4),
                     PB5 = pin('B', 5), PB6 = pin('B', 6), PB7 = pin('B', 7), PB8 = pin('B', 8), PB9 = pin('B', 9),
                     PB10 = pin('B', 10), PB11 = pin('B', 11), PB12 = pin('B', 12), PB13 = pin('B', 13),
                     PB14 = pin('B', 14), PB15 = pin('B', 15);
inline constexpr int PC4 = pin('C', 4), PC5 = pin('C', 5), PC6 = pin('C', 6), PC7 = pin('C', 7), PC8 = pin('C', 8),
                     PC9 = pin('C', 9), PC13 = pin('C', 13);
}  // namespace port

// ---- outputs ----

// PA8: router (on during a working window of the window-powered cycle).
inline constexpr int kRouter = port::PA8;
// PA11: camera trigger pulse.
inline constexpr int kCameraTrigger = port::PA11;
// PA12: camera (photo) power.
inline constexpr int kPhotoPower = port::PA12;
// PA15: fill light.
inline constexpr int kFillLight = port::PA15;

// PB0, PB1: lower-hatch motor bridge (A, B); the turntable motor bridge
// (A high = forward).
inline constexpr int kLowerHatchA = port::PB0;
inline constexpr int kLowerHatchB = port::PB1;
inline constexpr int kTurntableA = port::PB0;
inline constexpr int kTurntableB = port::PB1;

// PB2: vibration motor (door cycle) or drip output (window-powered cycle);
// suction motor; Z select of the slide stage.
inline constexpr int kVibration = port::PB2;
inline constexpr int kSuction = port::PB2;
inline constexpr int kSlideSelectZ = port::PB2;

// PB3: status LED, toggled by the idle hook.
inline constexpr int kStatusLed = port::PB3;
// PB4: buzzer.
inline constexpr int kBuzzer = port::PB4;

// PB10: exhaust fan, collection fan, lamp 2, the second router output
// (variant 6); Y select of the slide stage.
inline constexpr int kExhaustFan = port::PB10;
inline constexpr int kCollectFan = port::PB10;
inline constexpr int kLamp2 = port::PB10;
inline constexpr int kRouter2 = port::PB10;
inline constexpr int kSlideSelectY = port::PB10;

// PB11: intake fan, cooler (the platform's "ledon"/"ledoff" too), lamp 3,
// the second fill light (variant 6).
inline constexpr int kIntakeFan = port::PB11;
inline constexpr int kCooler = port::PB11;
inline constexpr int kLamp3 = port::PB11;
inline constexpr int kFillLight2 = port::PB11;

// PB12: heater.
inline constexpr int kHeater = port::PB12;
// PB13: DTU (mobile modem) power.
inline constexpr int kDtuPower = port::PB13;

// PB14: stepper driver enable; the camera trigger's companion line (low
// during the pulse); the slide stage's enable line.
inline constexpr int kStepperEnable = port::PB14;
inline constexpr int kCameraTriggerReturn = port::PB14;
inline constexpr int kSlideEnable = port::PB14;

// PB15: stepper direction; the slide stage's step line A (pulses for
// direction 1, towards the origins).
inline constexpr int kStepperDirection = port::PB15;
inline constexpr int kSlideStepA = port::PB15;

// PC4, PC5: upper-hatch motor bridge (B = PC4, A = PC5); the cooling fan
// (PC4 switched, PC5 held low).
inline constexpr int kUpperHatchB = port::PC4;
inline constexpr int kUpperHatchA = port::PC5;
inline constexpr int kCoolFan = port::PC4;
inline constexpr int kCoolFanLow = port::PC5;

// PC6: the slide stage's step line B (pulses for direction 0).
inline constexpr int kSlideStepB = port::PC6;

// PC7, PC8: swing motor bridge (version 5).
inline constexpr int kSwingA = port::PC7;
inline constexpr int kSwingB = port::PC8;

// PC9: lamp 1 (the lamp tube), camera power; X select of the slide stage.
inline constexpr int kLamp1 = port::PC9;
inline constexpr int kCameraPower = port::PC9;
inline constexpr int kSlideSelectX = port::PC9;

// ---- inputs ----

// PB5: limit switch of stepper direction 1; the translation limit.
inline constexpr int kLimitDir1 = port::PB5;
inline constexpr int kTranslationLimit = port::PB5;
// PB8: limit switch of stepper direction 0; the slide stage's Y origin.
inline constexpr int kLimitDir0 = port::PB8;
inline constexpr int kSlideOriginY = port::PB8;
// PB9: position switch 2; the slide stage's X origin.
inline constexpr int kSwitch2 = port::PB9;
inline constexpr int kSlideOriginX = port::PB9;
// PC13: position switch 1; the slide stage's Z origin.
inline constexpr int kSwitch1 = port::PC13;
inline constexpr int kSlideOriginZ = port::PC13;

// ---- analog inputs: channels of the converter "adc1" ----

// Channel 0 (PA0): supply (battery) voltage.
inline constexpr int kAdcSupply = 0;
// Channel 1 (PA1): load current sense.
inline constexpr int kAdcCurrent = 1;
// Channel 10 (PC0): light level (a thermistor on the window-powered type).
inline constexpr int kAdcLight = 10;
// Channel 11 (PC1): rain level (a thermistor on the window-powered type).
inline constexpr int kAdcRain = 11;
// Channel 12 (PC2): thermistor.
inline constexpr int kAdcNtc = 12;
// Channel 13 (PC3): voltage behind the fuse.
inline constexpr int kAdcFuse = 13;
// Channel 16: the processor's temperature sensor (internal).
inline constexpr int kAdcChipTemperature = 16;
// Channel 17: the internal 1.20 V reference.
inline constexpr int kAdcReference = 17;

// ---- the board's buses (named by their drivers) ----

// PB6, PB7: the temperature and humidity sensor's bus (clock, data).
inline constexpr int kSensorClock = port::PB6;
inline constexpr int kSensorData = port::PB7;
// PA4: chip select of the SPI flash.
inline constexpr int kFlashSelect = port::PA4;

}  // namespace board_pins
