# The two commands of the README:
#   make run    builds and runs the simulator (ARGS="..." passes options)
#   make test   builds and runs every test, also under ASan+UBSan, and the
#               Cortex-M3 compile check
.PHONY: run test deps build build-asan bench

deps:
	@tools/deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan

run: build
	./build/default/spore-sim $(ARGS)

test: build build-asan
	ctest --preset default
	ctest --preset asan

bench: build
	./build/default/bench/kernel_day_bench
