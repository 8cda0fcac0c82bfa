# make run   - install what is missing, build the program, start it
# make test  - install what is missing, build everything, run the whole test suite headless
# make test-asan / make test-tsan - the same suite under sanitizers (separate build folders)
# make package - the Debian package in the build folder, checked by lintian
# make reproducible - the Debian package built twice from the last commit, which must be the same
# make screenshot - the README's picture, docs/screenshot.png
# make fuzz  - build the fuzz targets with clang and libFuzzer and run each for FUZZ_SECONDS
#
# BUILD, ASAN_BUILD, TSAN_BUILD and FUZZ_BUILD name the build folders. NO_DEPS=1 skips the
# package step, for machines whose packages are managed otherwise. Where make itself is not
# installed yet, `sh tools/install-deps.sh make` brings it (the README's two commands).

# The build's own make runs inside this one: no "Entering directory" lines from it.
MAKEFLAGS += --no-print-directory

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
REPRO_BUILD ?= build-reproducible
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?= --output-on-failure --timeout 300
PACKAGES    = cmake g++ make qt6-base-dev libxcb1-dev librsvg2-bin fonts-dejavu-core iproute2 procps
# What the tests need besides: the validators of the desktop entry and the metainfo, what
# building and checking the Debian package takes, and an X server for the test of the call
# for attention.
TEST_PACKAGES = desktop-file-utils appstream-util dpkg-dev lintian xvfb
# And for the desktop's parts: a notification server and a session bus, the accessibility bus
# with a client of it and a typist, a Wayland compositor with the toolkit's Wayland plugin;
# dbus-launch, without which no bus is autolaunched where none is set, and the test that the
# program starts none could not fail.
TEST_PACKAGES += dunst dbus dbus-x11 at-spi2-core python3-pyatspi xdotool weston qt6-wayland
# hardening-check, which the package's test runs on the installed programs.
TEST_PACKAGES += devscripts
# For the presence: Avahi daemons of the tests' own, each on a bus of its own (dbus, above).
TEST_PACKAGES += avahi-daemon
# What `make package` needs besides: dpkg-shlibdeps for the dependencies, lintian to check.
PACKAGE_PACKAGES = dpkg-dev lintian
# What `make screenshot` needs besides: an X server, a typist and a camera.
SCREENSHOT_PACKAGES = xvfb xdotool imagemagick

.PHONY: all deps build run test test-asan test-tsan package reproducible screenshot fuzz bench clean

# A target's own packages join the set-up of the targets it runs.
test test-asan: PACKAGES += $(TEST_PACKAGES)
package reproducible: PACKAGES += $(PACKAGE_PACKAGES)
screenshot: PACKAGES += $(SCREENSHOT_PACKAGES)
# Only make fuzz needs these: clang, and libFuzzer, which comes with clang's runtime libraries.
FUZZ_PACKAGES = clang libclang-rt-14-dev
FUZZ_SECONDS ?= 60
FUZZ_TARGETS  = lengthfield serve transcript
fuzz: PACKAGES += $(FUZZ_PACKAGES)

all: build

deps:
ifeq ($(NO_DEPS),)
	@sh tools/install-deps.sh $(PACKAGES)
else
	@echo "NO_DEPS is set: not checking the packages $(PACKAGES)"
endif

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Only what the program needs: itself and the messenger command that "Ep" starts, not the
# tests and benchmarks that make build and make test build as well.
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target dirlako net_exe
	$(abspath $(BUILD))/dirlako

test: build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest $(CTEST_ARGS) -j $(JOBS)

$(ASAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDIRLAKO_SANITIZE=address,undefined

test-asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && QT_QPA_PLATFORM=offscreen \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
	  ctest $(CTEST_ARGS) -j $(JOBS)

$(TSAN_BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DDIRLAKO_SANITIZE=thread

# The threaded units under ThreadSanitizer.
test-tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && QT_QPA_PLATFORM=offscreen TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp \
	  ctest $(CTEST_ARGS) -j $(JOBS) -L tsan

# The Debian package $(BUILD)/dirlako_<version>_<arch>.deb, which lintian must find free of errors.
# Its files carry the time of the last commit (SOURCE_DATE_EPOCH, unless it is set already or
# there is no git history), so that one commit gives the same package: see packaging/README.md.
package: build
	rm -f $(BUILD)/dirlako_*.deb
	epoch="$${SOURCE_DATE_EPOCH:-$$(git log -1 --format=%ct 2>/dev/null)}"; \
	if [ -n "$$epoch" ]; then export SOURCE_DATE_EPOCH="$$epoch"; fi; \
	cmake --build $(BUILD) --target package
	lintian --fail-on error $(BUILD)/dirlako_*.deb

# The package built twice from the last commit, from two copies of it laid out differently in
# $(REPRO_BUILD), and compared byte for byte (tools/check-reproducible.sh).
reproducible: deps
	JOBS=$(JOBS) sh tools/check-reproducible.sh $(REPRO_BUILD)

# docs/screenshot.png: two copies in a conversation, under Xvfb in two network namespaces (root).
screenshot: build
	./tools/screenshot.sh $(BUILD)/dirlako docs/screenshot.png

$(FUZZ_BUILD)/CMakeCache.txt: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIRLAKO_FUZZ=ON

# Each target runs for FUZZ_SECONDS on its committed corpus, read only, and on a working corpus
# in $(FUZZ_BUILD)/corpus/<target>/ that keeps what it finds from one run to the next. A crash
# leaves its input in $(FUZZ_BUILD)/crashes/; every target runs, and then make fails if any
# of them crashed. FUZZ_FLAGS_<target> are the target's own libFuzzer flags.
FUZZ_FLAGS_lengthfield = -max_len=512
FUZZ_FLAGS_serve       = -max_len=4096
# The pane's target moves tens of thousands of characters per input: under the sanitizers'
# allocator its resident memory passes 1 GB within minutes (the ordinary build replaying the
# same inputs stays flat), so it gets more room than libFuzzer's 2 GB; and a dictionary.
FUZZ_FLAGS_transcript  = -max_len=4096 -dict=fuzz/transcript.dict -rss_limit_mb=4096
define fuzz_run
mkdir -p $(FUZZ_BUILD)/corpus/$(1) $(FUZZ_BUILD)/crashes; \
echo "== fuzz_$(1) for $(FUZZ_SECONDS) s"; \
QT_QPA_PLATFORM=offscreen \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
./$(FUZZ_BUILD)/fuzz/fuzz_$(1) -max_total_time=$(FUZZ_SECONDS) -timeout=60 -print_final_stats=1 \
  $(FUZZ_FLAGS_$(1)) -artifact_prefix=$(FUZZ_BUILD)/crashes/$(1)- \
  $(FUZZ_BUILD)/corpus/$(1) fuzz/corpus/$(1) || failed="$$failed $(1)";
endef

fuzz: deps $(FUZZ_BUILD)/CMakeCache.txt
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	@failed=""; \
	$(foreach t,$(FUZZ_TARGETS),$(call fuzz_run,$(t))) \
	if [ -n "$$failed" ]; then echo "Fuzz targets that crashed:$$failed (inputs in $(FUZZ_BUILD)/crashes/)"; exit 1; fi

# bench_window can show the window on an Xvfb of its own.
bench: PACKAGES += xvfb
bench: build
	@echo "Benchmarks are in $(BUILD)/bench/; run them by hand (see bench/README.md)."

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(REPRO_BUILD)
