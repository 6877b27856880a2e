# The two everyday commands: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all bootstrap configure build test run bench clean

all: build

bootstrap:
	@scripts/bootstrap

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

configure: bootstrap $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Unit, PostgreSQL and end-to-end tests, against a throw-away PostgreSQL cluster.
test: build
	@scripts/with-postgres scripts/with-pgvector ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The emulator on the bundled example project, in memory.
# Until the dev command exists it prints the command overview.
run: build
	@if $(BUILD)/tessaro commands | grep -qx dev; then \
	  exec $(BUILD)/tessaro dev -config_dir examples/movies; \
	else \
	  $(BUILD)/tessaro help; \
	fi

bench: build
	@scripts/with-postgres scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD)
