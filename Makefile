# The project's two commands: `make demo` and `make test`.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_WERROR=ON

.PHONY: all deps build test unit-asan demo fuzz format clean

all: build

deps:
	scripts/deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) unit-asan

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
	testbed/sandbox -- /usr/bin/python3 testbed/demo.py --build $(BUILD)

# The simulated host with the suite running, and a shell inside it.
try: build
	testbed/sandbox --log $(BUILD)/try-syslog.log -- /usr/bin/python3 testbed/try.py \
		--build $(BUILD) --syslog-copy $(BUILD)/try-syslog.log

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
