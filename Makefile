# make run    build and run lumvane (ARGS="..." passes arguments)
# make test   build and run every test (SANITIZE=1: AddressSanitizer + UBSan)
# make bench  build and run the benchmarks
SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD := build/$(if $(SANITIZE),sanitize,release)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(if $(SANITIZE),Debug,RelWithDebInfo) \
               -DLUMVANE_SANITIZE=$(if $(SANITIZE),ON,OFF)

.PHONY: setup build run test bench clean

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/cmd/lumvane/lumvane $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 120

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf build
