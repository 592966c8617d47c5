# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (the posix-thread variant, so
# std::thread and std::mutex work) and runs the resulting programs under Wine.
#   scripts/windows-deps.sh
#   cmake -G Ninja -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The third-party libraries come only from the prefix windows-deps.sh fills; host libraries and
# headers under /usr are never seen.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_murmel_triple x86_64-w64-mingw32)
get_filename_component(_murmel_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# Programs come from the host; find them before the find modes below are set.
find_program(CMAKE_C_COMPILER ${_murmel_triple}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${_murmel_triple}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${_murmel_triple}-windres REQUIRED)
# CMake derives binutils' names from the compiler's, which the -posix suffix defeats.
find_program(CMAKE_AR ${_murmel_triple}-gcc-ar-posix REQUIRED)
find_program(CMAKE_RANLIB ${_murmel_triple}-gcc-ranlib-posix REQUIRED)
find_program(CMAKE_NM ${_murmel_triple}-gcc-nm-posix REQUIRED)
find_program(CMAKE_OBJCOPY ${_murmel_triple}-objcopy REQUIRED)
find_program(CMAKE_OBJDUMP ${_murmel_triple}-objdump REQUIRED)
find_program(CMAKE_STRIP ${_murmel_triple}-strip REQUIRED)

# Windows 10 APIs, wide-character Win32 entry points, and a <windows.h> that neither drags in
# the rarely used headers nor defines min/max macros over std::min/std::max.
set(_murmel_defines "-DWINVER=0x0A00 -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX")
set(CMAKE_C_FLAGS_INIT "${_murmel_defines}")
set(CMAKE_CXX_FLAGS_INIT "${_murmel_defines}")
set(CMAKE_RC_FLAGS_INIT "-DUNICODE -D_UNICODE")
# Everything linked in, libgcc, libstdc++ and winpthread included: the .exe runs without any DLL
# beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(MURMEL_WINDOWS_DEPS "${_murmel_root}/build-windows-deps/prefix"
    CACHE PATH "Prefix holding the Windows builds of the third-party libraries (scripts/windows-deps.sh)")
# try_compile projects read this file again; they must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MURMEL_WINDOWS_DEPS)

# Libraries, headers and packages only from the prefix and the compiler's own Windows sysroot.
set(CMAKE_FIND_ROOT_PATH "${MURMEL_WINDOWS_DEPS}" "/usr/${_murmel_triple}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg_check_modules reads the prefix's .pc files and nothing of the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${MURMEL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest and gtest_discover_tests run the .exe files under Wine. One Wine prefix per build folder,
# made on first use; MURMEL_WINE_TEMPLATE in the environment chooses another.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env "MURMEL_WINE_TEMPLATE_DEFAULT=${CMAKE_BINARY_DIR}/wine-prefix" "${_murmel_root}/scripts/wine.sh")
