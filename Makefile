# make run    build and run lumvane (ARGS="..." passes arguments)
# make test   build and run every test (SANITIZE=1: AddressSanitizer + UBSan)
# make bench  build and run the benchmarks
# make fuzz   build the libFuzzer targets with clang and run each for FUZZ_SECONDS
SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD := build/$(if $(SANITIZE),sanitize,release)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=$(if $(SANITIZE),Debug,RelWithDebInfo) \
               -DLUMVANE_SANITIZE=$(if $(SANITIZE),ON,OFF)

FUZZ_SECONDS ?= 20
FUZZ_BUILD := build/fuzz
FUZZ_FLAGS := -G Ninja -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 -DLUMVANE_FUZZ=ON \
              -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
              -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"

.PHONY: setup build run test bench fuzz clean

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

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) $(FUZZ_FLAGS)

fuzz: setup $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
