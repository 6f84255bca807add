# Every third-party library arrives from Debian (or the set-up's pinned cache) and is found here once,
# as imported targets the subsystem libraries link against.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse libpulse-simple)
pkg_check_modules(X11LIBS REQUIRED IMPORTED_TARGET x11 xtst xi xres)
# The clipboard counts selection-owner changes through XFixes; tests read the pointer's cursor.
pkg_check_modules(XFIXES REQUIRED IMPORTED_TARGET xfixes)
# Tests and benchmarks read a window's shape (the overlay's, without a compositor).
pkg_check_modules(XEXT REQUIRED IMPORTED_TARGET xext)
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)

# Only tests and benchmarks use these (the loopback HTTP stubs stand in for the services); a build of
# Kelo alone neither looks for them nor needs their packages.
if(KELO_BUILD_TESTS OR KELO_BUILD_BENCH)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(KELO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KELO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# ONNX Runtime is opened at run time (dlopen), never linked, so Kelo starts without it. Programs in
# the build tree find the set-up's copy through their run path; an installed Kelo keeps the library
# beside its executable, where the loader looks first.
set(KELO_ONNXRUNTIME_LIBRARY "${KELO_DEPS_DIR}/onnxruntime/lib/libonnxruntime.so")
list(APPEND CMAKE_BUILD_RPATH "${KELO_DEPS_DIR}/onnxruntime/lib")

# The sherpa-onnx C API library (from the same pinned tarball, beside the ONNX Runtime it loads from
# its own folder) for Kelo's Parakeet server program.
set(KELO_SHERPA_ONNX_C_API_LIBRARY "${KELO_DEPS_DIR}/onnxruntime/lib/libsherpa-onnx-c-api.so")
add_library(kelo_sherpa_onnx_c_api SHARED IMPORTED)
set_target_properties(kelo_sherpa_onnx_c_api PROPERTIES
  IMPORTED_LOCATION "${KELO_SHERPA_ONNX_C_API_LIBRARY}")
