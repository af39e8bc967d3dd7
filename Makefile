# The two commands of the README:
#   make run    builds and runs the simulator (ARGS="..." passes options)
#   make test   builds and runs every test, also under ASan+UBSan, the
#               Cortex-M3 image on QEMU's board and a short run of the fuzzers
.PHONY: run test deps build build-asan build-fuzz fuzz fuzz-long bench target

deps:
	@tools/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan

build-fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

# A short run of every fuzzer (longer: make fuzz FUZZ_RUNS=100000). Each one
# first replays its inputs in fuzz/corpus/NAME (the seeds, and every input that
# ever found a fault), then mutates.
FUZZ_RUNS ?= 400
fuzz: build-fuzz
	@for f in build/fuzz/fuzz/fuzz_*; do \
	  n=$$(basename $$f); echo "== $$f"; mkdir -p build/fuzz/corpus/$$n; \
	  $$f -runs=$(FUZZ_RUNS) -max_len=16384 build/fuzz/corpus/$$n $$(ls -d fuzz/corpus/$${n#fuzz_} 2>/dev/null) || exit 1; \
	done

# Each fuzzer for FUZZ_LONG_RUNS executions or FUZZ_LONG_SECONDS, whichever
# ends first (not part of make test); prints executions, coverage and findings.
FUZZ_LONG_RUNS ?= 10000000
FUZZ_LONG_SECONDS ?= 600
fuzz-long: build-fuzz
	@fuzz/fuzz_long.sh build/fuzz $(FUZZ_LONG_RUNS) $(FUZZ_LONG_SECONDS)

run: build
	./build/default/spore-sim $(ARGS)

# The firmware linked for QEMU's Cortex-M3 board (mps2-an385) and for the
# instrument's STM32F1 board (spore-trap.elf/.bin at 0x08032000), with their
# map files, and what each takes of the instrument's flash and RAM.
target: build
	cmake --build --preset default --target target_qemu
	@tools/target_size.sh build/default/target/spore-trap-qemu.elf
	cmake --build --preset default --target target_stm32f1
	@tools/target_size.sh build/default/target-stm32f1/spore-trap.elf

# Each phase timed; the table at the end estimates it for a 2-core machine.
test: deps
	@tools/phase_time.sh --reset
	@tools/phase_time.sh "build" $(MAKE) --no-print-directory build
	@tools/phase_time.sh "build (ASan+UBSan)" $(MAKE) --no-print-directory build-asan
	@tools/phase_time.sh "Cortex-M3 images" $(MAKE) --no-print-directory target
	@tools/phase_time.sh "fuzzers (short)" $(MAKE) --no-print-directory fuzz
	@tools/phase_time.sh "ctest" ctest --preset default
	@tools/phase_time.sh "ctest (ASan+UBSan)" ctest --preset asan
	@tools/phase_time.sh --summary

# The whole firmware for a virtual day (console to a file, and with --record)
# next to the kernel's synthetic day, as ratios to real time.
bench: build
	bench/firmware_day.sh build/default 1d 3
	./build/default/bench/autofocus_bench build/default/autofocus_scan.svg
	./build/default/bench/ymodem_bench
	./build/default/bench/sensing_day_bench
	./build/default/bench/safety_week_bench
	./build/default/bench/mqtt_fleet_bench $(MQTT_FLEET)
	./build/default/bench/soak

# The MQTT fleet bench's instruments, virtual period and pace (200 1d x10 is
# a day: 2.4 hours of wall time).
MQTT_FLEET ?= 200 1h x10
