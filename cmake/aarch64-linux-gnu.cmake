# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# The compiler brings the target's C and C++ runtime. The target's other
# libraries (GoogleTest, libjpeg-turbo, Google Benchmark, Qt 6) come from
# Debian's arm64 packages unpacked into a sysroot of their own by
# scripts/setup-aarch64, so the host's own packages stay as they are.
#
# Target programs run under qemu user emulation: binfmt_misc starts them
# like host programs, and QEMU_LD_PREFIX names the directory in which the
# emulator finds the target's dynamic loader and libraries. Every program the
# build or CTest runs gets that variable through CMAKE_CROSSCOMPILING_EMULATOR;
# target programs started by those inherit it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(DEFINED ENV{ZARV_AARCH64_ROOT})
    set(ZARV_AARCH64_ROOT "$ENV{ZARV_AARCH64_ROOT}")
elseif(NOT ZARV_AARCH64_ROOT)
    set(ZARV_AARCH64_ROOT /var/cache/zarv/aarch64)
endif()
if(NOT EXISTS "${ZARV_AARCH64_ROOT}/sysroot/usr/lib/aarch64-linux-gnu")
    message(FATAL_ERROR "no aarch64 sysroot in ${ZARV_AARCH64_ROOT}: run scripts/setup --arch aarch64")
endif()

set(CMAKE_SYSROOT "${ZARV_AARCH64_ROOT}/sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Libraries in the sysroot name their own dependencies (Qt's ICU, GLib, ...);
# the linker looks for those there too.
set(_zarv_libdirs "${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu:${CMAKE_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_zarv_libdirs}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_zarv_libdirs}")

# Qt's code generators (moc, ...) are host programs: take the host's Qt.
set(QT_HOST_PATH /usr)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env "QEMU_LD_PREFIX=${ZARV_AARCH64_ROOT}/runtime")
