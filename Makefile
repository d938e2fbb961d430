# The project's front door. `make test` and `make run` work on a fresh Debian 12 machine
# (with git and make, which Debian leaves out): they install the Debian packages they need
# first, `make run` only those that building and running the app take.

JOBS ?= $(shell nproc)
# The app's backend is fixed at build time; by default the local stand-in service, on
# STANDIN_PORT (make run refuses a port that another program holds).
STANDIN_PORT ?= 8765
STANDIN_URL := http://127.0.0.1:$(STANDIN_PORT)
BACKEND_URL ?= $(STANDIN_URL)

.PHONY: all deps run-deps build format format-check test test-default test-asan test-tsan fuzz-regress fuzz fuzz-long run package repo clean

all: build

deps:
	@scripts/install-deps.sh

run-deps:
	@scripts/install-deps.sh --run

# The app and the tools end up in build/bin/.
build: deps
	cmake --preset default -DVESTREL_BUILD_TESTS=ON
	cmake --build --preset default -j $(JOBS)

# Every test in the optimised build (real-window, package and reliability tests included),
# built in build-test/ so that build/ stays what make build and make run made,
# then the unit, integration and reliability tests again under AddressSanitizer + UBSan and
# under ThreadSanitizer, then every fuzz target over its kept inputs; warnings as errors
# throughout. The app keeps its objects for the whole process on purpose, which leak checks
# would report, so the window tests run in the optimised build only. Nothing in it is
# random: exploring is make fuzz. It starts by checking the sources' format.
test: deps format-check test-default test-asan test-tsan fuzz-regress

# The C++ sources as .clang-format wants them; format rewrites them so.
format-check: deps
	scripts/check-format.sh

format: deps
	scripts/check-format.sh --fix

test-default:
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) -LE "e2e|package"

# WebKit's own threads are not built for ThreadSanitizer, so the real-window tests stay out.
test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS) -LE "e2e|package"

# libFuzzer targets (clang, ASan + UBSan). fuzz-regress runs each once over its seeds and
# kept findings (tests/fuzz/findings); fuzz explores for 30 s each from the seeds, keeping
# what a failing run found in build-fuzz/findings; fuzz-long runs them for hours and keeps
# a corpus.
fuzz-regress: deps
	scripts/fuzz-regress.sh

fuzz: deps
	scripts/fuzz-smoke.sh

fuzz-long: deps
	scripts/fuzz-long.sh

# The tests need packages of their own: the build folder is configured without them here
# (make build turns them on again).
run: run-deps
	cmake --preset default -DBACKEND_URL=$(BACKEND_URL) -DVESTREL_BUILD_TESTS=OFF
	cmake --build --preset default -j $(JOBS) --target vestrel vestrel-standin
	scripts/run-app.sh "$(BACKEND_URL)" "$(STANDIN_URL)"

# The .deb and the .rpm, from an optimised build of their own with Debian's hardening flags,
# against the production service unless PACKAGE_BACKEND_URL names another. With
# REPO_KEY=FILE (an armored OpenPGP secret key, kept outside the source tree) the .deb also
# installs the apt source of the repository (PACKAGE_REPO_URL, else the production one) and
# the public part of that key, so apt keeps the app up to date, and the .rpm is signed with
# it. Prints both paths.
BUILDFLAGS := DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
REPO_PUBLIC_KEY_FILE := $(CURDIR)/build-release/packaging/repo-public-key.asc
package: deps
	mkdir -p build-release/packaging
	$(if $(REPO_KEY),scripts/make-repo.sh --public-key "$(REPO_KEY)" "$(REPO_PUBLIC_KEY_FILE)")
	cmake --preset release -DVESTREL_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  $(if $(PACKAGE_BACKEND_URL),-DBACKEND_URL=$(PACKAGE_BACKEND_URL),-UBACKEND_URL) \
	  $(if $(PACKAGE_REPO_URL),-DREPO_URL=$(PACKAGE_REPO_URL),-UREPO_URL) \
	  $(if $(REPO_KEY),-DREPO_PUBLIC_KEY=$(REPO_PUBLIC_KEY_FILE),-UREPO_PUBLIC_KEY) \
	  "-DCMAKE_CXX_FLAGS=$$($(BUILDFLAGS) CXXFLAGS) $$($(BUILDFLAGS) CPPFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$($(BUILDFLAGS) LDFLAGS)"
	cmake --build --preset release -j $(JOBS) --target vestrel vestrel-icons vestrel-docs
	cd build-release && cpack
	$(if $(REPO_KEY),scripts/make-repo.sh --sign-rpm "$(REPO_KEY)" "$$(ls -t build-release/vestrel-*.rpm | head -n 1)")
	@echo "Debian package: $$(ls -t $(CURDIR)/build-release/vestrel_*.deb | head -n 1)"
	@echo "RPM package: $$(ls -t $(CURDIR)/build-release/vestrel-*.rpm | head -n 1)"

# The signed apt repository in build-release/repo/, holding the .deb that make package
# REPO_KEY=FILE makes; publish the folder's contents at the repository's address.
repo:
	@if [ -z "$(REPO_KEY)" ]; then \
	  echo "make repo needs REPO_KEY=FILE: the armored OpenPGP secret key the repository is signed with"; \
	  exit 2; \
	fi
	$(MAKE) package REPO_KEY="$(REPO_KEY)"
	scripts/make-repo.sh "$(REPO_KEY)" build-release/repo "$$(ls -t build-release/vestrel_*.deb | head -n 1)"

clean:
	rm -rf build build-test build-debug build-release build-asan build-tsan build-fuzz
