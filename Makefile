# The project's two commands: `make demo` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
ASAN_E2E_BUILD ?= build-asan-e2e
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_WERROR=ON

.PHONY: all deps build asan-programs test unit-asan demo try fuzz format clean

all: build

deps:
	scripts/deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Every test; the end-to-end scenarios also against the sanitizer build of
# the programs, side by side with the rest (each scenario has its own sandbox),
# while the sanitizer build of the unit tests compiles and runs.
test: build asan-programs
	@rc=0; \
	ctest --test-dir $(ASAN_E2E_BUILD) --output-on-failure -j $(JOBS) -L e2e \
	  >$(ASAN_E2E_BUILD)/e2e.log 2>&1 & asan=$$!; \
	$(MAKE) --no-print-directory unit-asan >$(ASAN_E2E_BUILD)/unit-asan.log 2>&1 & unit=$$!; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || rc=1; \
	wait $$asan || rc=1; \
	echo "== the end-to-end scenarios against the sanitizer build ($(ASAN_E2E_BUILD))"; \
	cat $(ASAN_E2E_BUILD)/e2e.log; \
	wait $$unit || rc=1; \
	echo "== the unit tests against the sanitizer build ($(ASAN_BUILD))"; \
	tail -n 40 $(ASAN_E2E_BUILD)/unit-asan.log; exit $$rc

# The programs built with AddressSanitizer (LeakSanitizer on) and
# UndefinedBehaviorSanitizer. The instrumented code draws warnings the plain
# build does not: they stay warnings here, the plain build holds -Werror.
asan-programs: deps
	cmake -S . -B $(ASAN_E2E_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZAV_SANITIZE=ON
	cmake --build $(ASAN_E2E_BUILD) -j $(JOBS) --target e2e_programs

# The unit tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
unit-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZAV_WERROR=ON -DZAV_SANITIZE=ON -DZAV_UNIT_ONLY=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit

# Each fuzz target for FUZZ_SECONDS (clang's libFuzzer with ASan and UBSan);
# `make test` replays the saved corpus and crash inputs.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DZAV_FUZZ=ON -DZAV_UNIT_ONLY=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	testbed/sandbox -- scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: build
	testbed/sandbox -- /usr/bin/python3 testbed/demo.py --build $(BUILD) $(if $(SECURE),--secure) \
		$(if $(GEN),--generation $(GEN))

# The simulated host with the suite running, and a shell inside it.
try: build
	testbed/sandbox --log $(BUILD)/try-syslog.log -- /usr/bin/python3 testbed/try.py \
		--build $(BUILD) --syslog-copy $(BUILD)/try-syslog.log

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(ASAN_E2E_BUILD) $(FUZZ_BUILD)
