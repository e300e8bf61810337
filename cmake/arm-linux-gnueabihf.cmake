# Cross build for the router's 32-bit ARM processor (ARMv7, hard float)
# with Debian's arm-linux-gnueabihf cross compiler.  The libraries come from
# Debian's multiarch armhf development packages (scripts/install-arm-deps),
# which live in /usr/lib/arm-linux-gnueabihf and /usr/include/arm-linux-gnueabihf
# next to the host's own; the cross compiler already searches there.
#
# The programs built here run on this machine through qemu user-mode
# emulation, so CTest and the GoogleTest case discovery work as usual.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(APPCLASS_ARM_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${APPCLASS_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${APPCLASS_ARM_TRIPLET}-g++)
# 64-bit file offsets and directory positions, as usual on a 32-bit
# system.  Under qemu on a 64-bit machine ext4 hands out 64-bit directory
# positions, which the 32-bit readdir refuses (EOVERFLOW) and which made
# directory listings silently come back empty.  time_t stays 32-bit: the
# armhf libpcap passes struct timeval in its packet headers.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

# find_library/find_package look in lib/arm-linux-gnueabihf (multiarch),
# never in the host's lib/x86_64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE ${APPCLASS_ARM_TRIPLET})

# Programs the build itself runs (python3, openssl for the throwaway test
# key) are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The armhf pkg-config wrapper reads only the armhf .pc files.
find_program(PKG_CONFIG_EXECUTABLE ${APPCLASS_ARM_TRIPLET}-pkg-config)
if(NOT PKG_CONFIG_EXECUTABLE)
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${APPCLASS_ARM_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
  unset(ENV{PKG_CONFIG_PATH})
endif()

# The programs run with the armhf run-time of Debian's multiarch (loader,
# C library and libstdc++ in /lib/arm-linux-gnueabihf), as on an armhf
# system.  Not with the cross toolchain's copy in /usr/arm-linux-gnueabihf
# as qemu's prefix: its loader is an older build than the multiarch C
# library the loader then picks up next to libcrypto and libpcap, and the
# mismatch crashes the first pthread_create.  "-L /" keeps a prefix from
# the caller's environment (QEMU_LD_PREFIX) out of it.
find_program(APPCLASS_QEMU_ARM qemu-arm-static)
if(NOT APPCLASS_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm-static not found: run scripts/install-arm-deps")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${APPCLASS_QEMU_ARM};-L;/)
