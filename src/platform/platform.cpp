/*
 * Turns target triples into structured platforms and back into text. The constant table ROWS is
 * the source of truth: parsing finds a triple there by exact match and copies its OS, architecture
 * and environment, while the vendor is worked out separately from the OS and architecture. The
 * running build's own platform comes from the same table but drops the link to its row. Formatting
 * rebuilds a triple from the enumerated parts and looks at the linked row, when there is one, to
 * recover details the enumerations merge, such as armv7 or gnueabihf. The shared data is constant,
 * so the functions need no set-up and no order of calls.
 */
#include "platform/platform.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>

#include "base/internal.h"
#include "base/text.h"

#ifndef TOLVANE_TARGET_TRIPLE
#error "TOLVANE_TARGET_TRIPLE must name the triple this build runs on"
#endif

namespace tolvane::platform {
namespace {

// Names of the value sets, in the order of their enumerations.
inline constexpr std::array<std::string_view, 49> OS_NAMES{
    "aix", "amdhsa", "android", "cuda", "cygwin", "dragonfly",
    "emscripten", "espidf", "freebsd", "fuchsia", "haiku", "helenos",
    "hermit", "horizon", "hurd", "illumos", "ios", "l4re",
    "linux", "lynxos178", "macos", "managarm", "motor", "netbsd",
    "none", "nto", "nuttx", "openbsd", "psp", "psx",
    "qurt", "redox", "rtems", "solaris", "solid_asp3", "teeos",
    "trusty", "tvos", "uefi", "unknown", "vexos", "visionos",
    "vita", "vxworks", "wasi", "watchos", "windows", "xous",
    "zkvm"};
// Indexed directly by the numeric value of the architecture, so inserting a name in the middle
// shifts every later one and the enumeration must change in step. The fixed length rejects too
// many names at compile time, but too few would compile and leave empty names at the end.
inline constexpr std::array<std::string_view, 29> ARCH_NAMES{
    "aarch64", "amdgpu", "arm", "arm64ec", "avr", "bpf",
    "csky", "hexagon", "loongarch32", "loongarch64", "m68k", "mips",
    "mips32r6", "mips64", "mips64r6", "msp430", "nvptx64", "powerpc",
    "powerpc64", "riscv32", "riscv64", "s390x", "sparc", "sparc64",
    "wasm32", "wasm64", "x86", "x86_64", "xtensa"};
// One name here can stand for several triple suffixes: rows ending in gnu, gnullvm, gnu_ilp32,
// gnuspe, gnuabi64 and gnueabihf all carry the environment named "gnu". The formatter therefore
// has to look at the row's triple to tell some of them apart.
inline constexpr std::array<std::string_view, 19> ENV_NAMES{
    "gnu", "macabi", "mlibc", "msvc", "musl", "newlib",
    "nto70", "nto71", "nto71_iosock", "nto80", "ohos", "p1",
    "p2", "p3", "relibc", "sgx", "sim", "uclibc",
    "v5"};

// These are the vendors that vendor_of can return, not all the vendors spelled in the triples.
// Vendor parts such as uwp, wrs or nintendo have no entry, so they survive only in the row's
// triple text.
inline constexpr std::array<std::string_view, 4> VENDOR_NAMES{"apple", "fortanix", "pc", "unknown"};

// Each row holds the full triple, then its OS, architecture and optional environment. The columns
// are stated by hand because the text alone does not give them: x86_64-apple-ios has the Sim
// environment with no "sim" in its triple, and aarch64-nintendo-switch-freestanding is Horizon.
// Variants share one architecture, so powerpc64-unknown-linux-gnu and
// powerpc64le-unknown-linux-gnu differ only in the first column. A new row must go at its place in
// byte order, and the count asserted below must rise with it.
constexpr PlatformRow ROWS[] = {
    {"aarch64-apple-darwin", TargetOs::Macos, TargetArch::Aarch64, std::nullopt},
    {"aarch64-apple-ios", TargetOs::Ios, TargetArch::Aarch64, std::nullopt},
    {"aarch64-apple-ios-macabi", TargetOs::Ios, TargetArch::Aarch64, TargetEnv::Macabi},
    {"aarch64-apple-ios-sim", TargetOs::Ios, TargetArch::Aarch64, TargetEnv::Sim},
    {"aarch64-apple-tvos", TargetOs::Tvos, TargetArch::Aarch64, std::nullopt},
    {"aarch64-apple-tvos-sim", TargetOs::Tvos, TargetArch::Aarch64, TargetEnv::Sim},
    {"aarch64-apple-visionos", TargetOs::Visionos, TargetArch::Aarch64, std::nullopt},
    {"aarch64-apple-visionos-sim", TargetOs::Visionos, TargetArch::Aarch64, TargetEnv::Sim},
    {"aarch64-apple-watchos", TargetOs::Watchos, TargetArch::Aarch64, std::nullopt},
    {"aarch64-apple-watchos-sim", TargetOs::Watchos, TargetArch::Aarch64, TargetEnv::Sim},
    {"aarch64-kmc-solid_asp3", TargetOs::SolidAsp3, TargetArch::Aarch64, std::nullopt},
    {"aarch64-linux-android", TargetOs::Android, TargetArch::Aarch64, std::nullopt},
    {"aarch64-nintendo-switch-freestanding", TargetOs::Horizon, TargetArch::Aarch64, std::nullopt},
    {"aarch64-pc-windows-gnullvm", TargetOs::Windows, TargetArch::Aarch64, TargetEnv::Gnu},
    {"aarch64-pc-windows-msvc", TargetOs::Windows, TargetArch::Aarch64, TargetEnv::Msvc},
    {"aarch64-unknown-freebsd", TargetOs::Freebsd, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-fuchsia", TargetOs::Fuchsia, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-helenos", TargetOs::Helenos, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-hermit", TargetOs::Hermit, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-illumos", TargetOs::Illumos, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-linux-gnu", TargetOs::Linux, TargetArch::Aarch64, TargetEnv::Gnu},
    {"aarch64-unknown-linux-gnu_ilp32", TargetOs::Linux, TargetArch::Aarch64, TargetEnv::Gnu},
    {"aarch64-unknown-linux-musl", TargetOs::Linux, TargetArch::Aarch64, TargetEnv::Musl},
    {"aarch64-unknown-linux-ohos", TargetOs::Linux, TargetArch::Aarch64, TargetEnv::Ohos},
    {"aarch64-unknown-managarm-mlibc", TargetOs::Managarm, TargetArch::Aarch64, TargetEnv::Mlibc},
    {"aarch64-unknown-netbsd", TargetOs::Netbsd, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-none", TargetOs::None, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-none-softfloat", TargetOs::None, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-nto-qnx700", TargetOs::Nto, TargetArch::Aarch64, TargetEnv::Nto70},
    {"aarch64-unknown-nto-qnx710", TargetOs::Nto, TargetArch::Aarch64, TargetEnv::Nto71},
    {"aarch64-unknown-nto-qnx710_iosock", TargetOs::Nto, TargetArch::Aarch64, TargetEnv::Nto71Iosock},
    {"aarch64-unknown-nto-qnx800", TargetOs::Nto, TargetArch::Aarch64, TargetEnv::Nto80},
    {"aarch64-unknown-nuttx", TargetOs::Nuttx, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-openbsd", TargetOs::Openbsd, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-redox", TargetOs::Redox, TargetArch::Aarch64, TargetEnv::Relibc},
    {"aarch64-unknown-teeos", TargetOs::Teeos, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-trusty", TargetOs::Trusty, TargetArch::Aarch64, std::nullopt},
    {"aarch64-unknown-uefi", TargetOs::Uefi, TargetArch::Aarch64, std::nullopt},
    {"aarch64-uwp-windows-msvc", TargetOs::Windows, TargetArch::Aarch64, TargetEnv::Msvc},
    {"aarch64-wrs-vxworks", TargetOs::Vxworks, TargetArch::Aarch64, TargetEnv::Gnu},
    {"aarch64_be-unknown-hermit", TargetOs::Hermit, TargetArch::Aarch64, std::nullopt},
    {"aarch64_be-unknown-linux-gnu", TargetOs::Linux, TargetArch::Aarch64, TargetEnv::Gnu},
    {"aarch64_be-unknown-linux-gnu_ilp32", TargetOs::Linux, TargetArch::Aarch64, TargetEnv::Gnu},
    {"aarch64_be-unknown-linux-musl", TargetOs::Linux, TargetArch::Aarch64, TargetEnv::Musl},
    {"aarch64_be-unknown-netbsd", TargetOs::Netbsd, TargetArch::Aarch64, std::nullopt},
    {"aarch64_be-unknown-none-softfloat", TargetOs::None, TargetArch::Aarch64, std::nullopt},
    {"aarch64v8r-unknown-none", TargetOs::None, TargetArch::Aarch64, std::nullopt},
    {"aarch64v8r-unknown-none-softfloat", TargetOs::None, TargetArch::Aarch64, std::nullopt},
    {"amdgcn-amd-amdhsa", TargetOs::Amdhsa, TargetArch::Amdgpu, std::nullopt},
    {"arm-linux-androideabi", TargetOs::Android, TargetArch::Arm, std::nullopt},
    {"arm-unknown-linux-gnueabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Gnu},
    {"arm-unknown-linux-gnueabihf", TargetOs::Linux, TargetArch::Arm, TargetEnv::Gnu},
    {"arm-unknown-linux-musleabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Musl},
    {"arm-unknown-linux-musleabihf", TargetOs::Linux, TargetArch::Arm, TargetEnv::Musl},
    {"arm64_32-apple-watchos", TargetOs::Watchos, TargetArch::Aarch64, std::nullopt},
    {"arm64e-apple-darwin", TargetOs::Macos, TargetArch::Aarch64, std::nullopt},
    {"arm64e-apple-ios", TargetOs::Ios, TargetArch::Aarch64, std::nullopt},
    {"arm64e-apple-tvos", TargetOs::Tvos, TargetArch::Aarch64, std::nullopt},
    {"arm64ec-pc-windows-msvc", TargetOs::Windows, TargetArch::Arm64ec, TargetEnv::Msvc},
    {"armeb-unknown-linux-gnueabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Gnu},
    {"armebv7r-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armebv7r-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv4t-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv4t-unknown-linux-gnueabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Gnu},
    {"armv5te-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv5te-unknown-linux-gnueabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Gnu},
    {"armv5te-unknown-linux-musleabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Musl},
    {"armv5te-unknown-linux-uclibceabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Uclibc},
    {"armv6-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv6-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv6-unknown-freebsd", TargetOs::Freebsd, TargetArch::Arm, std::nullopt},
    {"armv6-unknown-netbsd-eabihf", TargetOs::Netbsd, TargetArch::Arm, std::nullopt},
    {"armv6k-nintendo-3ds", TargetOs::Horizon, TargetArch::Arm, TargetEnv::Newlib},
    {"armv7-linux-androideabi", TargetOs::Android, TargetArch::Arm, std::nullopt},
    {"armv7-rtems-eabihf", TargetOs::Rtems, TargetArch::Arm, TargetEnv::Newlib},
    {"armv7-sony-vita-newlibeabihf", TargetOs::Vita, TargetArch::Arm, TargetEnv::Newlib},
    {"armv7-unknown-freebsd", TargetOs::Freebsd, TargetArch::Arm, std::nullopt},
    {"armv7-unknown-linux-gnueabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Gnu},
    {"armv7-unknown-linux-gnueabihf", TargetOs::Linux, TargetArch::Arm, TargetEnv::Gnu},
    {"armv7-unknown-linux-musleabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Musl},
    {"armv7-unknown-linux-musleabihf", TargetOs::Linux, TargetArch::Arm, TargetEnv::Musl},
    {"armv7-unknown-linux-ohos", TargetOs::Linux, TargetArch::Arm, TargetEnv::Ohos},
    {"armv7-unknown-linux-uclibceabi", TargetOs::Linux, TargetArch::Arm, TargetEnv::Uclibc},
    {"armv7-unknown-linux-uclibceabihf", TargetOs::Linux, TargetArch::Arm, TargetEnv::Uclibc},
    {"armv7-unknown-netbsd-eabihf", TargetOs::Netbsd, TargetArch::Arm, std::nullopt},
    {"armv7-unknown-trusty", TargetOs::Trusty, TargetArch::Arm, std::nullopt},
    {"armv7-wrs-vxworks-eabihf", TargetOs::Vxworks, TargetArch::Arm, TargetEnv::Gnu},
    {"armv7a-kmc-solid_asp3-eabi", TargetOs::SolidAsp3, TargetArch::Arm, std::nullopt},
    {"armv7a-kmc-solid_asp3-eabihf", TargetOs::SolidAsp3, TargetArch::Arm, std::nullopt},
    {"armv7a-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv7a-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv7a-nuttx-eabi", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"armv7a-nuttx-eabihf", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"armv7a-vex-v5", TargetOs::Vexos, TargetArch::Arm, TargetEnv::V5},
    {"armv7k-apple-watchos", TargetOs::Watchos, TargetArch::Arm, std::nullopt},
    {"armv7r-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv7r-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"armv7s-apple-ios", TargetOs::Ios, TargetArch::Arm, std::nullopt},
    {"armv8r-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"avr-none", TargetOs::None, TargetArch::Avr, std::nullopt},
    {"bpfeb-unknown-none", TargetOs::None, TargetArch::Bpf, std::nullopt},
    {"bpfel-unknown-none", TargetOs::None, TargetArch::Bpf, std::nullopt},
    {"csky-unknown-linux-gnuabiv2", TargetOs::Linux, TargetArch::Csky, TargetEnv::Gnu},
    {"csky-unknown-linux-gnuabiv2hf", TargetOs::Linux, TargetArch::Csky, TargetEnv::Gnu},
    {"hexagon-unknown-linux-musl", TargetOs::Linux, TargetArch::Hexagon, TargetEnv::Musl},
    {"hexagon-unknown-none-elf", TargetOs::None, TargetArch::Hexagon, std::nullopt},
    {"hexagon-unknown-qurt", TargetOs::Qurt, TargetArch::Hexagon, std::nullopt},
    {"i386-apple-ios", TargetOs::Ios, TargetArch::X86, TargetEnv::Sim},
    {"i586-unknown-linux-gnu", TargetOs::Linux, TargetArch::X86, TargetEnv::Gnu},
    {"i586-unknown-linux-musl", TargetOs::Linux, TargetArch::X86, TargetEnv::Musl},
    {"i586-unknown-netbsd", TargetOs::Netbsd, TargetArch::X86, std::nullopt},
    {"i586-unknown-redox", TargetOs::Redox, TargetArch::X86, TargetEnv::Relibc},
    {"i686-apple-darwin", TargetOs::Macos, TargetArch::X86, std::nullopt},
    {"i686-linux-android", TargetOs::Android, TargetArch::X86, std::nullopt},
    {"i686-pc-nto-qnx700", TargetOs::Nto, TargetArch::X86, TargetEnv::Nto70},
    {"i686-pc-windows-gnu", TargetOs::Windows, TargetArch::X86, TargetEnv::Gnu},
    {"i686-pc-windows-gnullvm", TargetOs::Windows, TargetArch::X86, TargetEnv::Gnu},
    {"i686-pc-windows-msvc", TargetOs::Windows, TargetArch::X86, TargetEnv::Msvc},
    {"i686-unknown-freebsd", TargetOs::Freebsd, TargetArch::X86, std::nullopt},
    {"i686-unknown-haiku", TargetOs::Haiku, TargetArch::X86, std::nullopt},
    {"i686-unknown-helenos", TargetOs::Helenos, TargetArch::X86, std::nullopt},
    {"i686-unknown-hurd-gnu", TargetOs::Hurd, TargetArch::X86, TargetEnv::Gnu},
    {"i686-unknown-linux-gnu", TargetOs::Linux, TargetArch::X86, TargetEnv::Gnu},
    {"i686-unknown-linux-musl", TargetOs::Linux, TargetArch::X86, TargetEnv::Musl},
    {"i686-unknown-netbsd", TargetOs::Netbsd, TargetArch::X86, std::nullopt},
    {"i686-unknown-openbsd", TargetOs::Openbsd, TargetArch::X86, std::nullopt},
    {"i686-unknown-uefi", TargetOs::Uefi, TargetArch::X86, std::nullopt},
    {"i686-uwp-windows-gnu", TargetOs::Windows, TargetArch::X86, TargetEnv::Gnu},
    {"i686-uwp-windows-msvc", TargetOs::Windows, TargetArch::X86, TargetEnv::Msvc},
    {"i686-win7-windows-gnu", TargetOs::Windows, TargetArch::X86, TargetEnv::Gnu},
    {"i686-win7-windows-msvc", TargetOs::Windows, TargetArch::X86, TargetEnv::Msvc},
    {"i686-wrs-vxworks", TargetOs::Vxworks, TargetArch::X86, TargetEnv::Gnu},
    {"loongarch32-unknown-none", TargetOs::None, TargetArch::Loongarch32, std::nullopt},
    {"loongarch32-unknown-none-softfloat", TargetOs::None, TargetArch::Loongarch32, std::nullopt},
    {"loongarch64-unknown-linux-gnu", TargetOs::Linux, TargetArch::Loongarch64, TargetEnv::Gnu},
    {"loongarch64-unknown-linux-musl", TargetOs::Linux, TargetArch::Loongarch64, TargetEnv::Musl},
    {"loongarch64-unknown-linux-ohos", TargetOs::Linux, TargetArch::Loongarch64, TargetEnv::Ohos},
    {"loongarch64-unknown-none", TargetOs::None, TargetArch::Loongarch64, std::nullopt},
    {"loongarch64-unknown-none-softfloat", TargetOs::None, TargetArch::Loongarch64, std::nullopt},
    {"m68k-unknown-linux-gnu", TargetOs::Linux, TargetArch::M68k, TargetEnv::Gnu},
    {"m68k-unknown-none-elf", TargetOs::None, TargetArch::M68k, std::nullopt},
    {"mips-mti-none-elf", TargetOs::None, TargetArch::Mips, std::nullopt},
    {"mips-unknown-linux-gnu", TargetOs::Linux, TargetArch::Mips, TargetEnv::Gnu},
    {"mips-unknown-linux-musl", TargetOs::Linux, TargetArch::Mips, TargetEnv::Musl},
    {"mips-unknown-linux-uclibc", TargetOs::Linux, TargetArch::Mips, TargetEnv::Uclibc},
    {"mips64-openwrt-linux-musl", TargetOs::Linux, TargetArch::Mips64, TargetEnv::Musl},
    {"mips64-unknown-linux-gnuabi64", TargetOs::Linux, TargetArch::Mips64, TargetEnv::Gnu},
    {"mips64-unknown-linux-muslabi64", TargetOs::Linux, TargetArch::Mips64, TargetEnv::Musl},
    {"mips64el-unknown-linux-gnuabi64", TargetOs::Linux, TargetArch::Mips64, TargetEnv::Gnu},
    {"mips64el-unknown-linux-muslabi64", TargetOs::Linux, TargetArch::Mips64, TargetEnv::Musl},
    {"mipsel-mti-none-elf", TargetOs::None, TargetArch::Mips, std::nullopt},
    {"mipsel-sony-psp", TargetOs::Psp, TargetArch::Mips, std::nullopt},
    {"mipsel-sony-psx", TargetOs::Psx, TargetArch::Mips, std::nullopt},
    {"mipsel-unknown-linux-gnu", TargetOs::Linux, TargetArch::Mips, TargetEnv::Gnu},
    {"mipsel-unknown-linux-musl", TargetOs::Linux, TargetArch::Mips, TargetEnv::Musl},
    {"mipsel-unknown-linux-uclibc", TargetOs::Linux, TargetArch::Mips, TargetEnv::Uclibc},
    {"mipsel-unknown-netbsd", TargetOs::Netbsd, TargetArch::Mips, std::nullopt},
    {"mipsel-unknown-none", TargetOs::None, TargetArch::Mips, std::nullopt},
    {"mipsisa32r6-unknown-linux-gnu", TargetOs::Linux, TargetArch::Mips32r6, TargetEnv::Gnu},
    {"mipsisa32r6el-unknown-linux-gnu", TargetOs::Linux, TargetArch::Mips32r6, TargetEnv::Gnu},
    {"mipsisa64r6-unknown-linux-gnuabi64", TargetOs::Linux, TargetArch::Mips64r6, TargetEnv::Gnu},
    {"mipsisa64r6el-unknown-linux-gnuabi64", TargetOs::Linux, TargetArch::Mips64r6, TargetEnv::Gnu},
    {"msp430-none-elf", TargetOs::None, TargetArch::Msp430, std::nullopt},
    {"nvptx64-nvidia-cuda", TargetOs::Cuda, TargetArch::Nvptx64, std::nullopt},
    {"powerpc-unknown-freebsd", TargetOs::Freebsd, TargetArch::Powerpc, std::nullopt},
    {"powerpc-unknown-helenos", TargetOs::Helenos, TargetArch::Powerpc, std::nullopt},
    {"powerpc-unknown-linux-gnu", TargetOs::Linux, TargetArch::Powerpc, TargetEnv::Gnu},
    {"powerpc-unknown-linux-gnuspe", TargetOs::Linux, TargetArch::Powerpc, TargetEnv::Gnu},
    {"powerpc-unknown-linux-musl", TargetOs::Linux, TargetArch::Powerpc, TargetEnv::Musl},
    {"powerpc-unknown-linux-muslspe", TargetOs::Linux, TargetArch::Powerpc, TargetEnv::Musl},
    {"powerpc-unknown-netbsd", TargetOs::Netbsd, TargetArch::Powerpc, std::nullopt},
    {"powerpc-unknown-openbsd", TargetOs::Openbsd, TargetArch::Powerpc, std::nullopt},
    {"powerpc-wrs-vxworks", TargetOs::Vxworks, TargetArch::Powerpc, TargetEnv::Gnu},
    {"powerpc-wrs-vxworks-spe", TargetOs::Vxworks, TargetArch::Powerpc, TargetEnv::Gnu},
    {"powerpc64-ibm-aix", TargetOs::Aix, TargetArch::Powerpc64, std::nullopt},
    {"powerpc64-unknown-freebsd", TargetOs::Freebsd, TargetArch::Powerpc64, std::nullopt},
    {"powerpc64-unknown-linux-gnu", TargetOs::Linux, TargetArch::Powerpc64, TargetEnv::Gnu},
    {"powerpc64-unknown-linux-musl", TargetOs::Linux, TargetArch::Powerpc64, TargetEnv::Musl},
    {"powerpc64-unknown-openbsd", TargetOs::Openbsd, TargetArch::Powerpc64, std::nullopt},
    {"powerpc64-wrs-vxworks", TargetOs::Vxworks, TargetArch::Powerpc64, TargetEnv::Gnu},
    {"powerpc64le-unknown-freebsd", TargetOs::Freebsd, TargetArch::Powerpc64, std::nullopt},
    {"powerpc64le-unknown-linux-gnu", TargetOs::Linux, TargetArch::Powerpc64, TargetEnv::Gnu},
    {"powerpc64le-unknown-linux-musl", TargetOs::Linux, TargetArch::Powerpc64, TargetEnv::Musl},
    {"riscv32-wrs-vxworks", TargetOs::Vxworks, TargetArch::Riscv32, TargetEnv::Gnu},
    {"riscv32e-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32em-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32emc-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32gc-unknown-linux-gnu", TargetOs::Linux, TargetArch::Riscv32, TargetEnv::Gnu},
    {"riscv32gc-unknown-linux-musl", TargetOs::Linux, TargetArch::Riscv32, TargetEnv::Musl},
    {"riscv32i-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32im-risc0-zkvm-elf", TargetOs::Zkvm, TargetArch::Riscv32, std::nullopt},
    {"riscv32im-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32ima-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32imac-esp-espidf", TargetOs::Espidf, TargetArch::Riscv32, TargetEnv::Newlib},
    {"riscv32imac-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32imac-unknown-nuttx-elf", TargetOs::Nuttx, TargetArch::Riscv32, std::nullopt},
    {"riscv32imac-unknown-xous-elf", TargetOs::Xous, TargetArch::Riscv32, std::nullopt},
    {"riscv32imafc-esp-espidf", TargetOs::Espidf, TargetArch::Riscv32, TargetEnv::Newlib},
    {"riscv32imafc-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32imafc-unknown-nuttx-elf", TargetOs::Nuttx, TargetArch::Riscv32, std::nullopt},
    {"riscv32imc-esp-espidf", TargetOs::Espidf, TargetArch::Riscv32, TargetEnv::Newlib},
    {"riscv32imc-unknown-none-elf", TargetOs::None, TargetArch::Riscv32, std::nullopt},
    {"riscv32imc-unknown-nuttx-elf", TargetOs::Nuttx, TargetArch::Riscv32, std::nullopt},
    {"riscv64-linux-android", TargetOs::Android, TargetArch::Riscv64, std::nullopt},
    {"riscv64-wrs-vxworks", TargetOs::Vxworks, TargetArch::Riscv64, TargetEnv::Gnu},
    {"riscv64a23-unknown-linux-gnu", TargetOs::Linux, TargetArch::Riscv64, TargetEnv::Gnu},
    {"riscv64gc-unknown-freebsd", TargetOs::Freebsd, TargetArch::Riscv64, std::nullopt},
    {"riscv64gc-unknown-fuchsia", TargetOs::Fuchsia, TargetArch::Riscv64, std::nullopt},
    {"riscv64gc-unknown-hermit", TargetOs::Hermit, TargetArch::Riscv64, std::nullopt},
    {"riscv64gc-unknown-linux-gnu", TargetOs::Linux, TargetArch::Riscv64, TargetEnv::Gnu},
    {"riscv64gc-unknown-linux-musl", TargetOs::Linux, TargetArch::Riscv64, TargetEnv::Musl},
    {"riscv64gc-unknown-managarm-mlibc", TargetOs::Managarm, TargetArch::Riscv64, TargetEnv::Mlibc},
    {"riscv64gc-unknown-netbsd", TargetOs::Netbsd, TargetArch::Riscv64, std::nullopt},
    {"riscv64gc-unknown-none-elf", TargetOs::None, TargetArch::Riscv64, std::nullopt},
    {"riscv64gc-unknown-nuttx-elf", TargetOs::Nuttx, TargetArch::Riscv64, std::nullopt},
    {"riscv64gc-unknown-openbsd", TargetOs::Openbsd, TargetArch::Riscv64, std::nullopt},
    {"riscv64gc-unknown-redox", TargetOs::Redox, TargetArch::Riscv64, TargetEnv::Relibc},
    {"riscv64im-unknown-none-elf", TargetOs::None, TargetArch::Riscv64, std::nullopt},
    {"riscv64imac-unknown-none-elf", TargetOs::None, TargetArch::Riscv64, std::nullopt},
    {"riscv64imac-unknown-nuttx-elf", TargetOs::Nuttx, TargetArch::Riscv64, std::nullopt},
    {"s390x-unknown-linux-gnu", TargetOs::Linux, TargetArch::S390x, TargetEnv::Gnu},
    {"s390x-unknown-linux-musl", TargetOs::Linux, TargetArch::S390x, TargetEnv::Musl},
    {"s390x-unknown-none-softfloat", TargetOs::None, TargetArch::S390x, std::nullopt},
    {"sparc-unknown-linux-gnu", TargetOs::Linux, TargetArch::Sparc, TargetEnv::Gnu},
    {"sparc-unknown-none-elf", TargetOs::None, TargetArch::Sparc, std::nullopt},
    {"sparc64-unknown-helenos", TargetOs::Helenos, TargetArch::Sparc64, std::nullopt},
    {"sparc64-unknown-linux-gnu", TargetOs::Linux, TargetArch::Sparc64, TargetEnv::Gnu},
    {"sparc64-unknown-netbsd", TargetOs::Netbsd, TargetArch::Sparc64, std::nullopt},
    {"sparc64-unknown-openbsd", TargetOs::Openbsd, TargetArch::Sparc64, std::nullopt},
    {"sparcv9-sun-solaris", TargetOs::Solaris, TargetArch::Sparc64, std::nullopt},
    {"thumbv4t-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv5te-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv6-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv6m-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv6m-nuttx-eabi", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv7a-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv7a-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv7a-nuttx-eabi", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv7a-nuttx-eabihf", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv7a-pc-windows-msvc", TargetOs::Windows, TargetArch::Arm, TargetEnv::Msvc},
    {"thumbv7a-uwp-windows-msvc", TargetOs::Windows, TargetArch::Arm, TargetEnv::Msvc},
    {"thumbv7em-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv7em-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv7em-nuttx-eabi", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv7em-nuttx-eabihf", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv7m-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv7m-nuttx-eabi", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv7neon-linux-androideabi", TargetOs::Android, TargetArch::Arm, std::nullopt},
    {"thumbv7neon-unknown-linux-gnueabihf", TargetOs::Linux, TargetArch::Arm, TargetEnv::Gnu},
    {"thumbv7neon-unknown-linux-musleabihf", TargetOs::Linux, TargetArch::Arm, TargetEnv::Musl},
    {"thumbv7r-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv7r-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv8m.base-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv8m.base-nuttx-eabi", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv8m.main-none-eabi", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv8m.main-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"thumbv8m.main-nuttx-eabi", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv8m.main-nuttx-eabihf", TargetOs::Nuttx, TargetArch::Arm, std::nullopt},
    {"thumbv8r-none-eabihf", TargetOs::None, TargetArch::Arm, std::nullopt},
    {"wasm32-unknown-emscripten", TargetOs::Emscripten, TargetArch::Wasm32, std::nullopt},
    {"wasm32-unknown-unknown", TargetOs::Unknown, TargetArch::Wasm32, std::nullopt},
    {"wasm32-wali-linux-musl", TargetOs::Linux, TargetArch::Wasm32, TargetEnv::Musl},
    {"wasm32-wasip1", TargetOs::Wasi, TargetArch::Wasm32, TargetEnv::P1},
    {"wasm32-wasip1-threads", TargetOs::Wasi, TargetArch::Wasm32, TargetEnv::P1},
    {"wasm32-wasip2", TargetOs::Wasi, TargetArch::Wasm32, TargetEnv::P2},
    {"wasm32-wasip3", TargetOs::Wasi, TargetArch::Wasm32, TargetEnv::P3},
    {"wasm32v1-none", TargetOs::None, TargetArch::Wasm32, std::nullopt},
    {"wasm64-unknown-unknown", TargetOs::Unknown, TargetArch::Wasm64, std::nullopt},
    {"x86_64-apple-darwin", TargetOs::Macos, TargetArch::X86_64, std::nullopt},
    {"x86_64-apple-ios", TargetOs::Ios, TargetArch::X86_64, TargetEnv::Sim},
    {"x86_64-apple-ios-macabi", TargetOs::Ios, TargetArch::X86_64, TargetEnv::Macabi},
    {"x86_64-apple-tvos", TargetOs::Tvos, TargetArch::X86_64, TargetEnv::Sim},
    {"x86_64-apple-watchos-sim", TargetOs::Watchos, TargetArch::X86_64, TargetEnv::Sim},
    {"x86_64-fortanix-unknown-sgx", TargetOs::Unknown, TargetArch::X86_64, TargetEnv::Sgx},
    {"x86_64-linux-android", TargetOs::Android, TargetArch::X86_64, std::nullopt},
    {"x86_64-lynx-lynxos178", TargetOs::Lynxos178, TargetArch::X86_64, std::nullopt},
    {"x86_64-pc-cygwin", TargetOs::Cygwin, TargetArch::X86_64, std::nullopt},
    {"x86_64-pc-nto-qnx710", TargetOs::Nto, TargetArch::X86_64, TargetEnv::Nto71},
    {"x86_64-pc-nto-qnx710_iosock", TargetOs::Nto, TargetArch::X86_64, TargetEnv::Nto71Iosock},
    {"x86_64-pc-nto-qnx800", TargetOs::Nto, TargetArch::X86_64, TargetEnv::Nto80},
    {"x86_64-pc-solaris", TargetOs::Solaris, TargetArch::X86_64, std::nullopt},
    {"x86_64-pc-windows-gnu", TargetOs::Windows, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-pc-windows-gnullvm", TargetOs::Windows, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-pc-windows-msvc", TargetOs::Windows, TargetArch::X86_64, TargetEnv::Msvc},
    {"x86_64-unikraft-linux-musl", TargetOs::Linux, TargetArch::X86_64, TargetEnv::Musl},
    {"x86_64-unknown-dragonfly", TargetOs::Dragonfly, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-freebsd", TargetOs::Freebsd, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-fuchsia", TargetOs::Fuchsia, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-haiku", TargetOs::Haiku, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-helenos", TargetOs::Helenos, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-hermit", TargetOs::Hermit, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-hurd-gnu", TargetOs::Hurd, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-unknown-illumos", TargetOs::Illumos, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-l4re-uclibc", TargetOs::L4re, TargetArch::X86_64, TargetEnv::Uclibc},
    {"x86_64-unknown-linux-gnu", TargetOs::Linux, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-unknown-linux-gnuasan", TargetOs::Linux, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-unknown-linux-gnumsan", TargetOs::Linux, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-unknown-linux-gnutsan", TargetOs::Linux, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-unknown-linux-gnux32", TargetOs::Linux, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-unknown-linux-musl", TargetOs::Linux, TargetArch::X86_64, TargetEnv::Musl},
    {"x86_64-unknown-linux-none", TargetOs::Linux, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-linux-ohos", TargetOs::Linux, TargetArch::X86_64, TargetEnv::Ohos},
    {"x86_64-unknown-managarm-mlibc", TargetOs::Managarm, TargetArch::X86_64, TargetEnv::Mlibc},
    {"x86_64-unknown-motor", TargetOs::Motor, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-netbsd", TargetOs::Netbsd, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-none", TargetOs::None, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-openbsd", TargetOs::Openbsd, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-redox", TargetOs::Redox, TargetArch::X86_64, TargetEnv::Relibc},
    {"x86_64-unknown-trusty", TargetOs::Trusty, TargetArch::X86_64, std::nullopt},
    {"x86_64-unknown-uefi", TargetOs::Uefi, TargetArch::X86_64, std::nullopt},
    {"x86_64-uwp-windows-gnu", TargetOs::Windows, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-uwp-windows-msvc", TargetOs::Windows, TargetArch::X86_64, TargetEnv::Msvc},
    {"x86_64-win7-windows-gnu", TargetOs::Windows, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64-win7-windows-msvc", TargetOs::Windows, TargetArch::X86_64, TargetEnv::Msvc},
    {"x86_64-wrs-vxworks", TargetOs::Vxworks, TargetArch::X86_64, TargetEnv::Gnu},
    {"x86_64h-apple-darwin", TargetOs::Macos, TargetArch::X86_64, std::nullopt},
    {"xtensa-esp32-espidf", TargetOs::Espidf, TargetArch::Xtensa, TargetEnv::Newlib},
    {"xtensa-esp32-none-elf", TargetOs::None, TargetArch::Xtensa, std::nullopt},
    {"xtensa-esp32s2-espidf", TargetOs::Espidf, TargetArch::Xtensa, TargetEnv::Newlib},
    {"xtensa-esp32s2-none-elf", TargetOs::None, TargetArch::Xtensa, std::nullopt},
    {"xtensa-esp32s3-espidf", TargetOs::Espidf, TargetArch::Xtensa, TargetEnv::Newlib},
    {"xtensa-esp32s3-none-elf", TargetOs::None, TargetArch::Xtensa, std::nullopt},
};

// Pins the table size, so a row dropped or added by accident stops the build. Change the number
// together with any deliberate edit of the table.
static_assert(std::size(ROWS) == 322);

// Sorted and unique: a lookup may stop at the first match.
constexpr bool rows_sorted() {
  // Starts at 1 because each step looks back at the previous row. Checking neighbours is enough:
  // if every row is less than the next, the whole table is in order.
  for (std::size_t i = 1; i < std::size(ROWS); ++i) {
    // The strict comparison rejects equal neighbours as well as misplaced ones, which is what
    // makes the triples unique. The order is by byte value, so '-' comes before '_' and '_' before
    // letters: aarch64-wrs-vxworks, then aarch64_be-unknown-hermit, then aarch64v8r-unknown-none.
    // A triple that is a prefix of another comes first, as with aarch64-unknown-linux-gnu and
    // aarch64-unknown-linux-gnu_ilp32.
    if (!(ROWS[i - 1].triple < ROWS[i].triple)) return false;
  }
  return true;
}
// Runs the check during compilation, so a misplaced or repeated triple breaks the build and costs
// nothing at run time.
static_assert(rows_sorted());

// Looks up a triple by exact, case-sensitive comparison, with no trimming and no aliases. The
// pointer it returns refers to an element of the constant table, so it stays valid for the whole
// run and nobody has to free it. Both parse_platform and current_platform go through here.
const PlatformRow* find_row(std::string_view text) {
  // The scan is linear over at most 322 rows and does not use the sort order. The loop variable
  // must stay a reference, since its address is returned; with a copy the pointer would dangle as
  // soon as the loop moved on.
  for (const auto& row : ROWS) {
    if (row.triple == text) return &row;
  }
  // Reached for any text that is not in the table, including an empty one, because no row has an
  // empty triple. Callers must test for null before they use the result.
  return nullptr;
}

// Chooses a vendor from the OS, and in one case the architecture, without reading the triple. The
// result can thus differ from the vendor spelled in the row: aarch64-uwp-windows-msvc has
// TargetOs::Windows and so gets Pc. An empty result means that the formatter writes no vendor part
// at all, which is different from TargetVendor::Unknown, which is written out as "unknown".
std::optional<TargetVendor> vendor_of(TargetOs os, TargetArch arch) {
  switch (os) {
    case TargetOs::Dragonfly:
    case TargetOs::Freebsd:
    case TargetOs::Haiku:
    case TargetOs::Linux:
    case TargetOs::Netbsd:
    case TargetOs::Redox:
      // These systems print the literal word "unknown" as their vendor, as in
      // x86_64-unknown-freebsd. This holds whatever the row spells, so x86_64-unikraft-linux-musl
      // also gets Unknown.
      return TargetVendor::Unknown;
    case TargetOs::Emscripten:
    case TargetOs::Unknown:
      // The architecture separates two kinds of row that share TargetOs::Unknown. The x86_64 one
      // is x86_64-fortanix-unknown-sgx, and the others are wasm32-unknown-unknown and
      // wasm64-unknown-unknown, which get Unknown. The Emscripten row is wasm32, so it gets
      // Unknown too.
      return arch == TargetArch::X86_64 ? TargetVendor::Fortanix : TargetVendor::Unknown;
    case TargetOs::Ios:
    case TargetOs::Macos:
      return TargetVendor::Apple;
    case TargetOs::Windows:
      return TargetVendor::Pc;
    default:
      // An OS without a case above has no vendor part. Android and Solaris depend on this, because
      // the formatter puts the missing piece into the OS text instead: aarch64-linux-android has
      // nothing between the architecture and "linux-android". Giving either of them a vendor here
      // would add an extra part to the printed triple. A newly added OS also lands here until it
      // gets a case.
      return std::nullopt;
  }
}

}  // namespace

// Exposes the table to other code as a view, not a copy, so the pointers reached through it are
// the same ones find_row returns. Iterating gives the triples in ascending byte order, which the
// compile-time check above guarantees.
const std::span<const PlatformRow> KNOWN_TARGET_PLATFORMS{ROWS};

// Like the other name functions, this uses the enumeration value as an index with no range check,
// so the value must be a real enumerator; a number cast from outside the range would read past the
// array. The view returned points at a string literal and never expires. It gives the plain name,
// for example "macos", where fmt_platform writes "darwin".
std::string_view target_os_name(TargetOs os) { return OS_NAMES[static_cast<std::size_t>(os)]; }
std::string_view target_arch_name(TargetArch arch) { return ARCH_NAMES[static_cast<std::size_t>(arch)]; }
std::string_view target_env_name(TargetEnv env) { return ENV_NAMES[static_cast<std::size_t>(env)]; }
// Takes a definite vendor. A platform's vendor is optional, so the caller must check that it is
// present before dereferencing it, as fmt_platform does.
std::string_view target_vendor_name(TargetVendor vendor) {
  return VENDOR_NAMES[static_cast<std::size_t>(vendor)];
}

// Builds the error for a triple that is not in the table, without looking anything up itself. The
// rejected text goes only into the last argument, as a quoted string, so that a log can show
// exactly what was passed in, including stray spaces or an empty string, which appears as a pair
// of quotes.
base::Error parse_platform_error(std::string_view text) {
  // The message leaves the text out on purpose: it is the same for every
  // unknown platform. The debug form keeps it.
  std::string quoted = "\"";
  // Puts a backslash before each quote and backslash so that the end of the quoted text stays
  // unambiguous: the three characters a"b become "a\"b" once the outer quotes are added. Other
  // bytes, control characters and newlines included, are copied unchanged.
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The message is joined from adjacent string literals at compile time, so TOLVANE_PLATFORMS_URL
  // must be defined as a string literal; a variable would not compile here. The line break and the
  // leading spaces in the second piece are part of the text the user sees.
  return base::Error::make(
      "ParsePlatformError",
      "Cannot parse platform. Make sure the platform exists from " TOLVANE_PLATFORMS_URL " \n"
      "         or by running \"rustc --print target-list\"",
      quoted);
}

// Accepts only triples listed in the table and reports anything else as an error value, not as an
// exception or a default platform. There is no attempt to split the text on its dashes, so a
// well-formed but unlisted triple fails just like random text.
base::Result<Platform> parse_platform(std::string_view text) {
  const PlatformRow* row = find_row(text);
  // Must come before the row is read, since a failed lookup gives a null pointer.
  if (row == nullptr) return base::fail(parse_platform_error(text));
  // Keeps the row pointer beside the copied fields because the fields alone lose detail. With
  // armv7-unknown-linux-gnueabihf, the fields say only Arm, Linux and Gnu; the row is what lets
  // fmt_platform print "armv7" and "gnueabihf" again. The platform does not refer to the caller's
  // text, so that text may be freed afterwards.
  return Platform{.row = row, .os = row->os, .arch = row->arch, .env = row->env, .vendor = vendor_of(row->os, row->arch)};
}

// Describes the platform this binary was built for, from the triple fixed at compile time; it does
// not ask the operating system. The lookup is repeated on each call and nothing is cached.
Platform current_platform() {
  const PlatformRow* row = find_row(TOLVANE_TARGET_TRIPLE);
  // An unlisted build triple is a fault in the build set-up, not bad user input, so it is reported
  // as an internal error and not through a Result. The next line dereferences the row, so it
  // relies on this call not returning. Building for a new target means adding its triple to the
  // table first.
  if (row == nullptr) base::internal_error("Expect to be able to find the target triple for all target platforms");
  // The row is left null and the vendor is set to Unknown without calling vendor_of, so the result
  // is not the same as parsing the same triple. Formatting then uses the general spellings: a
  // build for aarch64-apple-darwin prints as aarch64-unknown-darwin, and one for
  // armv7-unknown-linux-gnueabihf prints as arm-unknown-linux-gnueabi. Code that compares
  // platforms or reads the row must allow for this.
  return Platform{.row = nullptr, .os = row->os, .arch = row->arch, .env = row->env, .vendor = TargetVendor::Unknown};
}

// Assembles the text as architecture, optional vendor, OS and optional environment, joined by
// dashes. It does not simply return the row's triple, and different rows can give the same text:
// arm64e-apple-darwin has the architecture Aarch64 and prints as aarch64-apple-darwin. A caller
// that needs the exact triple that was parsed has to read it from the row.
std::string fmt_platform(const Platform& platform) {
  // A platform without a row, such as the one from current_platform, gets an empty view here so
  // that the pointer is never dereferenced when null.
  const std::string_view row = platform.row != nullptr ? platform.row->triple : std::string_view{};
  const bool has_row = platform.row != nullptr;
  // Both helpers answer false when there is no row, so every choice below falls through to its
  // general spelling without a null check of its own.
  auto begins = [&](std::string_view prefix) { return has_row && row.starts_with(prefix); };
  auto ends = [&](std::string_view suffix) { return has_row && row.ends_with(suffix); };

  // Starts from the enumerated name, which is already right for architectures with no case in the
  // switch, such as x86_64 or riscv64.
  std::string arch{target_arch_name(platform.arch)};
  switch (platform.arch) {
    case TargetArch::Arm:
      // The order of the tests matters: "armv7s-apple-ios" also begins with "armv7", so the longer
      // prefix has to be tried first or it would never be chosen. Other variants take the nearest
      // match: armv7k-apple-watchos gives "armv7", while armv6 and thumb triples give "arm".
      arch = begins("armv5te") ? "armv5te" : begins("armv7s") ? "armv7s" : begins("armv7") ? "armv7" : "arm";
      break;
    case TargetArch::Mips:
      // Only the row can tell little-endian mipsel from big-endian mips, because both share one
      // architecture value. Without a row the big-endian spelling is used, and the two cases that
      // follow work the same way.
      arch = begins("mipsel") ? "mipsel" : "mips";
      break;
    case TargetArch::Mips64:
      arch = begins("mips64el") ? "mips64el" : "mips64";
      break;
    case TargetArch::Powerpc64:
      arch = begins("powerpc64le") ? "powerpc64le" : "powerpc64";
      break;
    case TargetArch::Sparc64:
      // The name sparcv9 occurs in the Solaris row, while the other rows of this architecture
      // begin with sparc64.
      arch = begins("sparcv9") ? "sparcv9" : "sparc64";
      break;
    case TargetArch::X86:
      // The architecture's own name is "x86", which no triple in the table begins with, so it is
      // always replaced here. i686 is the fallback both for i686 rows and for platforms without a
      // row.
      arch = begins("i386") ? "i386" : begins("i586") ? "i586" : "i686";
      break;
    default:
      break;
  }

  // Triples call macOS "darwin", whereas the enumeration's name is "macos". No other OS name
  // contains that word, so the rest pass through unchanged.
  std::string os = base::replace_all(std::string(target_os_name(platform.os)), "macos", "darwin");
  if (platform.os == TargetOs::Android) {
    // Android triples carry "linux" before the system name, and 32-bit ARM adds an ABI suffix to
    // it. So armv7-linux-androideabi becomes "armv7" plus "linux-androideabi", and
    // x86_64-linux-android becomes "x86_64" plus "linux-android". The suffix belongs to the OS
    // text because these rows have no environment to carry it.
    os = base::replace_all(os, "android", platform.arch == TargetArch::Arm ? "linux-androideabi" : "linux-android");
  } else if (platform.os == TargetOs::Solaris) {
    // Puts the vendor inside the OS text, since vendor_of returns none for Solaris: "sparcv9" and
    // "sun-solaris" give sparcv9-sun-solaris.
    os = base::replace_all(os, "solaris", "sun-solaris");
  }

  std::string text = arch;
  // When the vendor is absent, its dash must be left out as well, otherwise the text would contain
  // two dashes in a row.
  if (platform.vendor) {
    text += '-';
    text += target_vendor_name(*platform.vendor);
  }
  text += '-';
  text += os;
  // Rows with no environment end after the OS, as in x86_64-unknown-freebsd. The adjustments
  // inside run in a fixed order, because later ones search for text that earlier ones have
  // produced.
  if (platform.env) {
    std::string env{target_env_name(*platform.env)};
    // The 64-bit MIPS GNU triples name their ABI, so mips64el-unknown-linux-gnuabi64 needs more
    // than the plain "gnu" of its environment. A musl environment contains no "gnu" and is not
    // touched.
    if (platform.arch == TargetArch::Mips64) env = base::replace_all(env, "gnu", "gnuabi64");
    // Gives every ARM GNU platform the soft-float spelling first, with or without a row. The
    // hard-float step below looks for "gnueabi" and finds it only because this ran earlier; in the
    // opposite order, armv7-unknown-linux-gnueabihf would lose its "hf".
    if (platform.arch == TargetArch::Arm) env = base::replace_all(env, "gnu", "gnueabi");
    // The x32 ABI shares the Gnu environment with ordinary x86_64 Linux, so the row's suffix is
    // the only sign of it. Without this line, x86_64-unknown-linux-gnux32 would print the same as
    // x86_64-unknown-linux-gnu.
    if (ends("gnux32")) env = "gnux32";
    if (ends("musl")) env = "musl";
    // Turns "gnueabi" into "gnueabihf" for hard-float rows. For arm-unknown-linux-gnueabihf the
    // environment goes from "gnu" to "gnueabi" to "gnueabihf".
    if (ends("gnueabihf")) env = base::replace_all(env, "gnueabi", "gnueabihf");
    // Unlike GNU on ARM, the musl ABI suffix comes only from the row, so an ARM musl platform
    // without a row prints plain "musl".
    if (ends("musleabi")) env = base::replace_all(env, "musl", "musleabi");
    // A triple ending in "musleabihf" does not end in "musleabi", so at most one of these two
    // replacements runs. That matters because both search for "musl": applied one after the other
    // they would give "musleabihfeabi".
    if (ends("musleabihf")) env = base::replace_all(env, "musl", "musleabihf");
    text += '-';
    text += env;
  }
  return text;
}

}  // namespace tolvane::platform
