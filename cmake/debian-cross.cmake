# Cross-building on Debian with crossbuild-essential-ARCH and the ARCH dev
# packages, for NAS_CROSS_TRIPLET (e.g. aarch64-linux-gnu): the compilers
# and binutils of that triplet, and qemu-user to run what was built
# (the tests' discovery, the tests themselves) from the root's own
# libraries. scripts/cross-package uses it, and points pkg-config at the
# target's .pc files (PKG_CONFIG_LIBDIR).
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${NAS_CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${NAS_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NAS_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${NAS_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_CROSSCOMPILING_EMULATOR ${NAS_QEMU} -L /)
