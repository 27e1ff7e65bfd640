# make run      build lumvane alone and run it (ARGS="..." passes arguments)
# make test     build and run every test (SANITIZE=1: AddressSanitizer + UBSan)
# make install  build lumvane and its tools and put them in PREFIX/bin
# make bench    build and run the benchmarks
# make fuzz     build the libFuzzer targets and run each for FUZZ_SECONDS
SANITIZE ?=
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
RELEASE := build/release
# The sanitizer build is clang's, at -O1 (ASan's tests run several times
# faster than at -O0), with the fuzzers' coverage in every object, so that
# `make fuzz` links its targets from the objects `make test SANITIZE=1`
# compiled instead of building the product a third time.
SANITIZED := build/sanitize
BUILD := $(if $(SANITIZE),$(SANITIZED),$(RELEASE))
RELEASE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
SANITIZED_FLAGS := -G Ninja -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
                   -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
                   -DLUMVANE_SANITIZE=ON -DLUMVANE_FUZZ=ON
FUZZ_SECONDS ?= 20

.PHONY: setup build run test install bench fuzz clean

setup:
	@bash scripts/setup.sh

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) $(RELEASE_FLAGS)

$(SANITIZED)/build.ninja:
	cmake -S . -B $(SANITIZED) $(SANITIZED_FLAGS)

# Everything the tests need; the benchmarks are built by `make bench` only.
build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target lumvane
	$(BUILD)/cmd/lumvane/lumvane $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 120

install: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target lumvane lumvane-snapshot lumvane-remote-term
	cmake --install $(RELEASE) --prefix $(PREFIX) --strip

bench: setup $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target benchmarks
	bash bench/run.sh $(RELEASE)

fuzz: setup $(SANITIZED)/build.ninja
	cmake --build $(SANITIZED) --target fuzzers -j $(JOBS)
	bash fuzz/run.sh $(SANITIZED) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
