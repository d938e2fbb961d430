# The project's front door. `make test` and `make run` work on a fresh Debian 12 machine:
# they install the Debian packages they need first.

JOBS ?= $(shell nproc)
# The app's backend is fixed at build time; by default the local stand-in service.
STANDIN_URL := http://127.0.0.1:8765
BACKEND_URL ?= $(STANDIN_URL)

.PHONY: all deps build test test-default test-asan run clean

all: build

deps:
	@scripts/install-deps.sh

# The app and the tools end up in build/bin/.
build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Every test, in the optimised build and again under AddressSanitizer + UBSan, with
# warnings as errors.
test: deps test-default test-asan

test-default:
	cmake --preset default -DVESTREL_WERROR=ON
	cmake --build --preset default -j $(JOBS)
	ctest --preset default -j $(JOBS)

test-asan:
	cmake --preset asan -DVESTREL_WERROR=ON
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

run: deps
	cmake --preset default -DBACKEND_URL=$(BACKEND_URL)
	cmake --build --preset default -j $(JOBS) --target vestrel vestrel-standin
	scripts/run-app.sh "$(BACKEND_URL)" "$(STANDIN_URL)"

clean:
	rm -rf build build-debug build-release build-asan build-tsan
