# `make test` builds everything and runs every test (unit tests on the simulated Windows, the
# checks of the built exe, the runs under wine); `make demo` builds the loader and shows it at
# work under wine; `make bench` and `make fuzz` run the benchmarks and the fuzzers. `make`
# builds. Each installs what it needs first.
JOBS ?= $(shell nproc)
BUILD := build
HOST := $(BUILD)/host
WIN32 := $(BUILD)/win32
DEPS := $(BUILD)/deps

.PHONY: all deps host win32 test unit e2e demo bench fuzz clean

all: host win32

deps:
	@./scripts/install-deps.sh

$(DEPS)/liblzma-i686/lib/liblzma.a: scripts/build-liblzma-mingw.sh | deps
	@./scripts/build-liblzma-mingw.sh $(DEPS) cmake/mingw-i686.cmake

win32: deps $(DEPS)/liblzma-i686/lib/liblzma.a
	@cmake -S . -B $(WIN32) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	    -DCMAKE_BUILD_TYPE=MinSizeRel -DSTUB32_DEPS=$(abspath $(DEPS)) >/dev/null
	@cmake --build $(WIN32) -j$(JOBS)

host: deps
	@cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(HOST) -j$(JOBS)

unit: all
	@cd $(HOST) && ctest --output-on-failure -j$(JOBS)

e2e: all
	@./tests/e2e/run.sh

test: unit e2e

demo: all
	@./scripts/demo.sh

# Every benchmark in full (some minutes); the figures and their commands go to bench/results.md.
# `make test` runs each benchmark once, briefly, and judges no time.
bench: all
	@python3 bench/run.py

# libFuzzer with ASan and UBSan (clang-14): every fuzz target for FUZZ_SECONDS, all at once,
# starting from the committed corpus; findings in build/fuzz/run/<target>/findings/.
# `make test` replays the committed corpus with the host build.
FUZZ := $(BUILD)/fuzz
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B $(FUZZ) -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTUB32_FUZZ=ON -DSTUB32_SANITIZE=OFF >/dev/null
	@cmake --build $(FUZZ) -j$(JOBS) --target fuzzers
	@./tests/fuzz/run-fuzzers.sh $(FUZZ) $(FUZZ_SECONDS)

clean:
	rm -rf $(HOST) $(WIN32) $(BUILD)/stub32.exe $(BUILD)/stubpack
