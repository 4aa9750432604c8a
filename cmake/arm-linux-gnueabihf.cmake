# Cross build for 32-bit ARM Linux controllers (armhf), with Debian's cross
# compiler and the armhf -dev packages (scripts/setup-arm.sh installs both).
# Target programs run under qemu-arm, also where CTest or a test starts them:
#   cmake -S . -B build-arm -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes on every std::vector of a larger struct that its ARM calling
# convention changed in GCC 7.1; nothing here links code built before that.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# The armhf libraries live in Debian's multiarch folders of the build
# machine (/usr/lib/arm-linux-gnueabihf, /usr/include), which the cross
# compiler searches on its own; find_* must not pick up the build machine's
# x86 programs' libraries, only programs may come from there.
# build-arm-packages holds armhf -dev packages that cannot be installed
# beside the build machine's own (scripts/setup-arm.sh says which).
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf
  ${CMAKE_CURRENT_LIST_DIR}/../build-arm-packages)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# binfmt_misc may not be mounted: every target program is started through
# the emulator, by CTest and by the tests that start programs themselves.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf
  -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib)
