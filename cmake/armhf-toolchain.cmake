# Cross build for 32-bit ARM boards (armhf) with Debian's cross compiler and multiarch libraries:
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
# Needs crossbuild-essential-armhf, qemu-user and the :armhf -dev packages (scripts/install-deps --arm).
# The board's libraries are Debian's armhf packages installed beside the host's
# (/usr/lib/arm-linux-gnueabihf, headers in /usr/include); soapcpp2 and protoc run on the host.
# Test programs run under qemu-arm, so CTest and test discovery work on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VEXHOLM_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${VEXHOLM_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXHOLM_ARM_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXHOLM_ARM_TRIPLET})
# Everything here is built by GCC 12, so its notes on the GCC 7.1 change of how iterators
# are passed are noise that would bury real warnings.
set(CMAKE_C_FLAGS_INIT -Wno-psabi)
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries, headers and CMake packages: the cross compiler's own tree, then the multiarch one
# (the search uses lib/${CMAKE_LIBRARY_ARCHITECTURE}, so the host's x86_64 libraries are never
# picked). Programs (soapcpp2, protoc, qemu-arm) are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VEXHOLM_ARM_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the armhf .pc files (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VEXHOLM_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Run the ARM test programs under user-mode qemu, with the armhf dynamic loader and
# libraries that libc6:armhf installs under / (the multiarch root).
find_program(VEXHOLM_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(VEXHOLM_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXHOLM_QEMU_ARM} -L /)
elseif(NOT CMAKE_IN_TRY_COMPILE)
  message(WARNING "qemu-arm not found (scripts/install-deps --arm): the ARM test programs cannot run here")
endif()
