# `make test` builds everything and runs every test (unit tests on the simulated Windows, the
# checks of the built exe, the runs under wine); `make demo` builds the loader and shows it at
# work under wine; `make bench` and `make fuzz` run the benchmarks and the fuzzers. `make`
# builds. Each installs what it needs first.
JOBS ?= $(shell nproc)
BUILD := build
HOST := $(BUILD)/host
WIN32 := $(BUILD)/win32
WIN64 := $(BUILD)/win64
DEPS := $(BUILD)/deps

.PHONY: all deps host win32 win64 test unit e2e install dist install-check format-check format demo bench fuzz clean

all: win32 host win64

deps:
	@./scripts/install-deps.sh

$(DEPS)/liblzma-i686/lib/liblzma.a: scripts/build-liblzma-mingw.sh | deps
	@./scripts/build-liblzma-mingw.sh $(DEPS) cmake/mingw-i686.cmake

# The loader links no liblzma; the i686 liblzma is the benchmarks' (bench/CMakeLists.txt).
win32: deps
	@cmake -S . -B $(WIN32) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	    -DCMAKE_BUILD_TYPE=MinSizeRel -DSTUB32_DEPS=$(abspath $(DEPS)) >/dev/null
	@cmake --build $(WIN32) -j$(JOBS)

# stubpack.exe, the tool for 64-bit Windows. Its liblzma comes from the source of the host's, so
# both tools make the same bytes; built after the loader's, as both may fetch into $(DEPS)/src.
$(DEPS)/liblzma-x86_64/lib/liblzma.a: scripts/build-liblzma-mingw.sh | deps $(DEPS)/liblzma-i686/lib/liblzma.a
	@./scripts/build-liblzma-mingw.sh $(DEPS) cmake/mingw-x86_64.cmake x86_64 host

win64: deps win32 $(DEPS)/liblzma-x86_64/lib/liblzma.a
	@cmake -S . -B $(WIN64) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake \
	    -DSTUB32_WINDOWS_PROGRAM=stubpack -DCMAKE_BUILD_TYPE=Release \
	    -DSTUB32_DEPS=$(abspath $(DEPS)) >/dev/null
	@cmake --build $(WIN64) -j$(JOBS)

# stubpack has the loader built in: win32 comes first.
host: deps win32
	@cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(HOST) -j$(JOBS)

# `make install PREFIX=... DESTDIR=...`: stubpack, the loader beside it for --loader, the docs.
PREFIX ?= /usr/local
VERSION := $(shell sed -n 's/^set(STUBPACK_VERSION "\(.*\)")$$/\1/p' tools/stubpack/CMakeLists.txt)
DOCS := README.md $(sort $(wildcard docs/*.md docs/*.png))
install: win32 host
	install -d $(DESTDIR)$(PREFIX)/bin $(DESTDIR)$(PREFIX)/share/stub32 \
	    $(DESTDIR)$(PREFIX)/share/doc/stub32/docs
	install -m 755 $(BUILD)/stubpack $(DESTDIR)$(PREFIX)/bin/stubpack
	install -m 644 $(BUILD)/stub32.exe $(DESTDIR)$(PREFIX)/share/stub32/stub32.exe
	install -m 644 README.md $(DESTDIR)$(PREFIX)/share/doc/stub32/
	install -m 644 $(filter docs/%,$(DOCS)) $(DESTDIR)$(PREFIX)/share/doc/stub32/docs/

# The release archives for Linux and Windows and their SHA256SUMS, in build/dist.
dist: all
	@python3 scripts/make-dist.py $(VERSION) $(BUILD) $(BUILD)/dist

install-check: all
	@MAKE="$(MAKE)" ./tests/install/check-install.sh

unit: all
	@cd $(HOST) && ctest --output-on-failure -j$(JOBS)

e2e: all
	@./tests/e2e/run.sh

test: format-check unit e2e install-check

# Every C and C++ file as .clang-format has it (clang-format-14); `make format` formats them.
format-check: deps
	@./scripts/check-format.sh

format: deps
	@./scripts/check-format.sh --fix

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
	rm -rf $(HOST) $(WIN32) $(WIN64) $(BUILD)/stub32.exe $(BUILD)/stubpack $(BUILD)/stubpack.exe
