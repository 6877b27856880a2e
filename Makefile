# The two everyday commands: `make run` and `make test`.
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all bootstrap bootstrap-run configure build test check-locks test-sanitize fuzz run bench clean

all: build

bootstrap:
	@scripts/bootstrap

# What `make run` needs: the Debian packages, without the test tools.
bootstrap-run:
	@scripts/bootstrap run

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: bootstrap $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Unit, PostgreSQL and end-to-end tests, against a throw-away PostgreSQL cluster.
test: build
	@scripts/with-postgres scripts/with-pgvector ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# clang's thread-safety analysis of the lock annotations on every product
# source (syntax only; ninja checks again only what changed).
check-locks: configure
	@cmake --build $(BUILD) -j $(JOBS) --target check_locks

# The whole suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer
# in its own folder (ccache keeps rebuilds cheap).
$(SANITIZE_BUILD)/build.ninja:
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_SANITIZE=ON >/dev/null

test-sanitize: bootstrap $(SANITIZE_BUILD)/build.ninja
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_stack_use_after_return=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/with-postgres ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Every fuzz target for FUZZ_SECONDS each (the test suite runs them briefly).
FUZZ_SECONDS ?= 600
fuzz: build
	@scripts/fuzz $(BUILD) $(FUZZ_SECONDS)

# The emulator on the bundled example project, in memory (scripts/run-dev:
# starts `tessaro dev`, configures it over the control API, prints hints).
# It builds only the program it runs; `make test` builds the rest.
run: bootstrap-run $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target tessaro
	@scripts/run-dev $(BUILD) examples/movies

bench: build
	@scripts/with-postgres scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD)
