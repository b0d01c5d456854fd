# Sourced by scripts/run and scripts/fake-ofd: `release_build TARGET` installs what is missing
# and builds TARGET in the Release build directory, named by BUILD. The two scripts are started
# together in two terminals, and two set-ups fetching the fonts, or two CMake or Ninja runs in
# one directory, break each other's files, so one waits until the other has built.
release_build() {
  BUILD=${KORVANE_BUILD_DIR:-$ROOT/build-release}
  mkdir -p "$BUILD"
  exec 9>"$BUILD/.korvane-build.lock"
  if ! flock -n 9; then
    echo "waiting for the build already running in $BUILD" >&2
    flock 9
  fi
  "$ROOT/scripts/setup" >&2
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BENCH=OFF >/dev/null
  ninja -C "$BUILD" "$1" >&2
  exec 9>&-
}
