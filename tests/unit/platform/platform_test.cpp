/*
 * Checks the platform table, the parser that looks up a triple in it and the formatter that turns
 * a parsed platform back into text, against a second table of expected results. A triple goes
 * through `parse_platform`, which yields the parts (os, architecture, environment, vendor) and a
 * pointer to the table row, and `fmt_platform` uses both to build the text. The text is often not
 * the triple, and several triples can share one text, so the tests look at the row and the parts
 * as well. The closing tests cover platforms that carry no row. No state is shared between the
 * tests.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tolvane::platform {
namespace {

// One row of the expected results. The mapping from triple to text is many to one:
// `aarch64-unknown-linux-gnu`, `aarch64-unknown-linux-gnu_ilp32` and
// `aarch64_be-unknown-linux-gnu` all give `aarch64-unknown-linux-gnu`. A text can therefore not be
// used to find its row again; the triple is the key.
struct Expected {
  // The spelling handed to `parse_platform`. It is also compared by position with
  // `KNOWN_TARGET_PLATFORMS`, so a new target has to go into the same place in both tables.
  const char* triple;
  // What `fmt_platform` gives for the parsed triple. It may be shorter, as
  // `riscv32imac-unknown-none-elf` becomes `riscv32-none`, or longer, as `i586-unknown-redox`
  // becomes `i586-unknown-redox-relibc`. Some architecture variants survive, such as `armv7s` in
  // `armv7s-apple-ios`, and others do not, such as `armv6` in `armv6-unknown-freebsd`, which turns
  // into `arm-unknown-freebsd`.
  const char* text;
  // The vendor of the parsed platform, which can differ from the one written in the triple:
  // `i686-win7-windows-gnu` has `pc`, `mips64-openwrt-linux-musl` has `unknown`, and
  // `aarch64-apple-tvos` has none at all.
  const char* vendor;  // nullptr: none
};

// Every row with its text form and vendor, worked out by hand from the
// formatting rules; 88 of them keep their triple.
const Expected EXPECTED[] = {
    {"aarch64-apple-darwin", "aarch64-apple-darwin", "apple"},
    {"aarch64-apple-ios", "aarch64-apple-ios", "apple"},
    {"aarch64-apple-ios-macabi", "aarch64-apple-ios-macabi", "apple"},
    {"aarch64-apple-ios-sim", "aarch64-apple-ios-sim", "apple"},
    {"aarch64-apple-tvos", "aarch64-tvos", nullptr},
    {"aarch64-apple-tvos-sim", "aarch64-tvos-sim", nullptr},
    {"aarch64-apple-visionos", "aarch64-visionos", nullptr},
    {"aarch64-apple-visionos-sim", "aarch64-visionos-sim", nullptr},
    {"aarch64-apple-watchos", "aarch64-watchos", nullptr},
    {"aarch64-apple-watchos-sim", "aarch64-watchos-sim", nullptr},
    {"aarch64-kmc-solid_asp3", "aarch64-solid_asp3", nullptr},
    {"aarch64-linux-android", "aarch64-linux-android", nullptr},
    {"aarch64-nintendo-switch-freestanding", "aarch64-horizon", nullptr},
    {"aarch64-pc-windows-gnullvm", "aarch64-pc-windows-gnu", "pc"},
    {"aarch64-pc-windows-msvc", "aarch64-pc-windows-msvc", "pc"},
    {"aarch64-unknown-freebsd", "aarch64-unknown-freebsd", "unknown"},
    {"aarch64-unknown-fuchsia", "aarch64-fuchsia", nullptr},
    {"aarch64-unknown-helenos", "aarch64-helenos", nullptr},
    {"aarch64-unknown-hermit", "aarch64-hermit", nullptr},
    {"aarch64-unknown-illumos", "aarch64-illumos", nullptr},
    {"aarch64-unknown-linux-gnu", "aarch64-unknown-linux-gnu", "unknown"},
    {"aarch64-unknown-linux-gnu_ilp32", "aarch64-unknown-linux-gnu", "unknown"},
    {"aarch64-unknown-linux-musl", "aarch64-unknown-linux-musl", "unknown"},
    {"aarch64-unknown-linux-ohos", "aarch64-unknown-linux-ohos", "unknown"},
    {"aarch64-unknown-managarm-mlibc", "aarch64-managarm-mlibc", nullptr},
    {"aarch64-unknown-netbsd", "aarch64-unknown-netbsd", "unknown"},
    {"aarch64-unknown-none", "aarch64-none", nullptr},
    {"aarch64-unknown-none-softfloat", "aarch64-none", nullptr},
    {"aarch64-unknown-nto-qnx700", "aarch64-nto-nto70", nullptr},
    {"aarch64-unknown-nto-qnx710", "aarch64-nto-nto71", nullptr},
    {"aarch64-unknown-nto-qnx710_iosock", "aarch64-nto-nto71_iosock", nullptr},
    {"aarch64-unknown-nto-qnx800", "aarch64-nto-nto80", nullptr},
    {"aarch64-unknown-nuttx", "aarch64-nuttx", nullptr},
    {"aarch64-unknown-openbsd", "aarch64-openbsd", nullptr},
    {"aarch64-unknown-redox", "aarch64-unknown-redox-relibc", "unknown"},
    {"aarch64-unknown-teeos", "aarch64-teeos", nullptr},
    {"aarch64-unknown-trusty", "aarch64-trusty", nullptr},
    {"aarch64-unknown-uefi", "aarch64-uefi", nullptr},
    {"aarch64-uwp-windows-msvc", "aarch64-pc-windows-msvc", "pc"},
    {"aarch64-wrs-vxworks", "aarch64-vxworks-gnu", nullptr},
    {"aarch64_be-unknown-hermit", "aarch64-hermit", nullptr},
    {"aarch64_be-unknown-linux-gnu", "aarch64-unknown-linux-gnu", "unknown"},
    {"aarch64_be-unknown-linux-gnu_ilp32", "aarch64-unknown-linux-gnu", "unknown"},
    {"aarch64_be-unknown-linux-musl", "aarch64-unknown-linux-musl", "unknown"},
    {"aarch64_be-unknown-netbsd", "aarch64-unknown-netbsd", "unknown"},
    {"aarch64_be-unknown-none-softfloat", "aarch64-none", nullptr},
    {"aarch64v8r-unknown-none", "aarch64-none", nullptr},
    {"aarch64v8r-unknown-none-softfloat", "aarch64-none", nullptr},
    {"amdgcn-amd-amdhsa", "amdgpu-amdhsa", nullptr},
    {"arm-linux-androideabi", "arm-linux-androideabi", nullptr},
    {"arm-unknown-linux-gnueabi", "arm-unknown-linux-gnueabi", "unknown"},
    {"arm-unknown-linux-gnueabihf", "arm-unknown-linux-gnueabihf", "unknown"},
    {"arm-unknown-linux-musleabi", "arm-unknown-linux-musleabi", "unknown"},
    {"arm-unknown-linux-musleabihf", "arm-unknown-linux-musleabihf", "unknown"},
    {"arm64_32-apple-watchos", "aarch64-watchos", nullptr},
    {"arm64e-apple-darwin", "aarch64-apple-darwin", "apple"},
    {"arm64e-apple-ios", "aarch64-apple-ios", "apple"},
    {"arm64e-apple-tvos", "aarch64-tvos", nullptr},
    {"arm64ec-pc-windows-msvc", "arm64ec-pc-windows-msvc", "pc"},
    {"armeb-unknown-linux-gnueabi", "arm-unknown-linux-gnueabi", "unknown"},
    {"armebv7r-none-eabi", "arm-none", nullptr},
    {"armebv7r-none-eabihf", "arm-none", nullptr},
    {"armv4t-none-eabi", "arm-none", nullptr},
    {"armv4t-unknown-linux-gnueabi", "arm-unknown-linux-gnueabi", "unknown"},
    {"armv5te-none-eabi", "armv5te-none", nullptr},
    {"armv5te-unknown-linux-gnueabi", "armv5te-unknown-linux-gnueabi", "unknown"},
    {"armv5te-unknown-linux-musleabi", "armv5te-unknown-linux-musleabi", "unknown"},
    {"armv5te-unknown-linux-uclibceabi", "armv5te-unknown-linux-uclibc", "unknown"},
    {"armv6-none-eabi", "arm-none", nullptr},
    {"armv6-none-eabihf", "arm-none", nullptr},
    {"armv6-unknown-freebsd", "arm-unknown-freebsd", "unknown"},
    {"armv6-unknown-netbsd-eabihf", "arm-unknown-netbsd", "unknown"},
    {"armv6k-nintendo-3ds", "arm-horizon-newlib", nullptr},
    {"armv7-linux-androideabi", "armv7-linux-androideabi", nullptr},
    {"armv7-rtems-eabihf", "armv7-rtems-newlib", nullptr},
    {"armv7-sony-vita-newlibeabihf", "armv7-vita-newlib", nullptr},
    {"armv7-unknown-freebsd", "armv7-unknown-freebsd", "unknown"},
    {"armv7-unknown-linux-gnueabi", "armv7-unknown-linux-gnueabi", "unknown"},
    {"armv7-unknown-linux-gnueabihf", "armv7-unknown-linux-gnueabihf", "unknown"},
    {"armv7-unknown-linux-musleabi", "armv7-unknown-linux-musleabi", "unknown"},
    {"armv7-unknown-linux-musleabihf", "armv7-unknown-linux-musleabihf", "unknown"},
    {"armv7-unknown-linux-ohos", "armv7-unknown-linux-ohos", "unknown"},
    {"armv7-unknown-linux-uclibceabi", "armv7-unknown-linux-uclibc", "unknown"},
    {"armv7-unknown-linux-uclibceabihf", "armv7-unknown-linux-uclibc", "unknown"},
    {"armv7-unknown-netbsd-eabihf", "armv7-unknown-netbsd", "unknown"},
    {"armv7-unknown-trusty", "armv7-trusty", nullptr},
    {"armv7-wrs-vxworks-eabihf", "armv7-vxworks-gnueabi", nullptr},
    {"armv7a-kmc-solid_asp3-eabi", "armv7-solid_asp3", nullptr},
    {"armv7a-kmc-solid_asp3-eabihf", "armv7-solid_asp3", nullptr},
    {"armv7a-none-eabi", "armv7-none", nullptr},
    {"armv7a-none-eabihf", "armv7-none", nullptr},
    {"armv7a-nuttx-eabi", "armv7-nuttx", nullptr},
    {"armv7a-nuttx-eabihf", "armv7-nuttx", nullptr},
    {"armv7a-vex-v5", "armv7-vexos-v5", nullptr},
    {"armv7k-apple-watchos", "armv7-watchos", nullptr},
    {"armv7r-none-eabi", "armv7-none", nullptr},
    {"armv7r-none-eabihf", "armv7-none", nullptr},
    {"armv7s-apple-ios", "armv7s-apple-ios", "apple"},
    {"armv8r-none-eabihf", "arm-none", nullptr},
    {"avr-none", "avr-none", nullptr},
    {"bpfeb-unknown-none", "bpf-none", nullptr},
    {"bpfel-unknown-none", "bpf-none", nullptr},
    {"csky-unknown-linux-gnuabiv2", "csky-unknown-linux-gnu", "unknown"},
    {"csky-unknown-linux-gnuabiv2hf", "csky-unknown-linux-gnu", "unknown"},
    {"hexagon-unknown-linux-musl", "hexagon-unknown-linux-musl", "unknown"},
    {"hexagon-unknown-none-elf", "hexagon-none", nullptr},
    {"hexagon-unknown-qurt", "hexagon-qurt", nullptr},
    {"i386-apple-ios", "i386-apple-ios-sim", "apple"},
    {"i586-unknown-linux-gnu", "i586-unknown-linux-gnu", "unknown"},
    {"i586-unknown-linux-musl", "i586-unknown-linux-musl", "unknown"},
    {"i586-unknown-netbsd", "i586-unknown-netbsd", "unknown"},
    {"i586-unknown-redox", "i586-unknown-redox-relibc", "unknown"},
    {"i686-apple-darwin", "i686-apple-darwin", "apple"},
    {"i686-linux-android", "i686-linux-android", nullptr},
    {"i686-pc-nto-qnx700", "i686-nto-nto70", nullptr},
    {"i686-pc-windows-gnu", "i686-pc-windows-gnu", "pc"},
    {"i686-pc-windows-gnullvm", "i686-pc-windows-gnu", "pc"},
    {"i686-pc-windows-msvc", "i686-pc-windows-msvc", "pc"},
    {"i686-unknown-freebsd", "i686-unknown-freebsd", "unknown"},
    {"i686-unknown-haiku", "i686-unknown-haiku", "unknown"},
    {"i686-unknown-helenos", "i686-helenos", nullptr},
    {"i686-unknown-hurd-gnu", "i686-hurd-gnu", nullptr},
    {"i686-unknown-linux-gnu", "i686-unknown-linux-gnu", "unknown"},
    {"i686-unknown-linux-musl", "i686-unknown-linux-musl", "unknown"},
    {"i686-unknown-netbsd", "i686-unknown-netbsd", "unknown"},
    {"i686-unknown-openbsd", "i686-openbsd", nullptr},
    {"i686-unknown-uefi", "i686-uefi", nullptr},
    {"i686-uwp-windows-gnu", "i686-pc-windows-gnu", "pc"},
    {"i686-uwp-windows-msvc", "i686-pc-windows-msvc", "pc"},
    {"i686-win7-windows-gnu", "i686-pc-windows-gnu", "pc"},
    {"i686-win7-windows-msvc", "i686-pc-windows-msvc", "pc"},
    {"i686-wrs-vxworks", "i686-vxworks-gnu", nullptr},
    {"loongarch32-unknown-none", "loongarch32-none", nullptr},
    {"loongarch32-unknown-none-softfloat", "loongarch32-none", nullptr},
    {"loongarch64-unknown-linux-gnu", "loongarch64-unknown-linux-gnu", "unknown"},
    {"loongarch64-unknown-linux-musl", "loongarch64-unknown-linux-musl", "unknown"},
    {"loongarch64-unknown-linux-ohos", "loongarch64-unknown-linux-ohos", "unknown"},
    {"loongarch64-unknown-none", "loongarch64-none", nullptr},
    {"loongarch64-unknown-none-softfloat", "loongarch64-none", nullptr},
    {"m68k-unknown-linux-gnu", "m68k-unknown-linux-gnu", "unknown"},
    {"m68k-unknown-none-elf", "m68k-none", nullptr},
    {"mips-mti-none-elf", "mips-none", nullptr},
    {"mips-unknown-linux-gnu", "mips-unknown-linux-gnu", "unknown"},
    {"mips-unknown-linux-musl", "mips-unknown-linux-musl", "unknown"},
    {"mips-unknown-linux-uclibc", "mips-unknown-linux-uclibc", "unknown"},
    {"mips64-openwrt-linux-musl", "mips64-unknown-linux-musl", "unknown"},
    {"mips64-unknown-linux-gnuabi64", "mips64-unknown-linux-gnuabi64", "unknown"},
    {"mips64-unknown-linux-muslabi64", "mips64-unknown-linux-musl", "unknown"},
    {"mips64el-unknown-linux-gnuabi64", "mips64el-unknown-linux-gnuabi64", "unknown"},
    {"mips64el-unknown-linux-muslabi64", "mips64el-unknown-linux-musl", "unknown"},
    {"mipsel-mti-none-elf", "mipsel-none", nullptr},
    {"mipsel-sony-psp", "mipsel-psp", nullptr},
    {"mipsel-sony-psx", "mipsel-psx", nullptr},
    {"mipsel-unknown-linux-gnu", "mipsel-unknown-linux-gnu", "unknown"},
    {"mipsel-unknown-linux-musl", "mipsel-unknown-linux-musl", "unknown"},
    {"mipsel-unknown-linux-uclibc", "mipsel-unknown-linux-uclibc", "unknown"},
    {"mipsel-unknown-netbsd", "mipsel-unknown-netbsd", "unknown"},
    {"mipsel-unknown-none", "mipsel-none", nullptr},
    {"mipsisa32r6-unknown-linux-gnu", "mips32r6-unknown-linux-gnu", "unknown"},
    {"mipsisa32r6el-unknown-linux-gnu", "mips32r6-unknown-linux-gnu", "unknown"},
    {"mipsisa64r6-unknown-linux-gnuabi64", "mips64r6-unknown-linux-gnu", "unknown"},
    {"mipsisa64r6el-unknown-linux-gnuabi64", "mips64r6-unknown-linux-gnu", "unknown"},
    {"msp430-none-elf", "msp430-none", nullptr},
    {"nvptx64-nvidia-cuda", "nvptx64-cuda", nullptr},
    {"powerpc-unknown-freebsd", "powerpc-unknown-freebsd", "unknown"},
    {"powerpc-unknown-helenos", "powerpc-helenos", nullptr},
    {"powerpc-unknown-linux-gnu", "powerpc-unknown-linux-gnu", "unknown"},
    {"powerpc-unknown-linux-gnuspe", "powerpc-unknown-linux-gnu", "unknown"},
    {"powerpc-unknown-linux-musl", "powerpc-unknown-linux-musl", "unknown"},
    {"powerpc-unknown-linux-muslspe", "powerpc-unknown-linux-musl", "unknown"},
    {"powerpc-unknown-netbsd", "powerpc-unknown-netbsd", "unknown"},
    {"powerpc-unknown-openbsd", "powerpc-openbsd", nullptr},
    {"powerpc-wrs-vxworks", "powerpc-vxworks-gnu", nullptr},
    {"powerpc-wrs-vxworks-spe", "powerpc-vxworks-gnu", nullptr},
    {"powerpc64-ibm-aix", "powerpc64-aix", nullptr},
    {"powerpc64-unknown-freebsd", "powerpc64-unknown-freebsd", "unknown"},
    {"powerpc64-unknown-linux-gnu", "powerpc64-unknown-linux-gnu", "unknown"},
    {"powerpc64-unknown-linux-musl", "powerpc64-unknown-linux-musl", "unknown"},
    {"powerpc64-unknown-openbsd", "powerpc64-openbsd", nullptr},
    {"powerpc64-wrs-vxworks", "powerpc64-vxworks-gnu", nullptr},
    {"powerpc64le-unknown-freebsd", "powerpc64le-unknown-freebsd", "unknown"},
    {"powerpc64le-unknown-linux-gnu", "powerpc64le-unknown-linux-gnu", "unknown"},
    {"powerpc64le-unknown-linux-musl", "powerpc64le-unknown-linux-musl", "unknown"},
    {"riscv32-wrs-vxworks", "riscv32-vxworks-gnu", nullptr},
    {"riscv32e-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32em-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32emc-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32gc-unknown-linux-gnu", "riscv32-unknown-linux-gnu", "unknown"},
    {"riscv32gc-unknown-linux-musl", "riscv32-unknown-linux-musl", "unknown"},
    {"riscv32i-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32im-risc0-zkvm-elf", "riscv32-zkvm", nullptr},
    {"riscv32im-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32ima-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32imac-esp-espidf", "riscv32-espidf-newlib", nullptr},
    {"riscv32imac-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32imac-unknown-nuttx-elf", "riscv32-nuttx", nullptr},
    {"riscv32imac-unknown-xous-elf", "riscv32-xous", nullptr},
    {"riscv32imafc-esp-espidf", "riscv32-espidf-newlib", nullptr},
    {"riscv32imafc-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32imafc-unknown-nuttx-elf", "riscv32-nuttx", nullptr},
    {"riscv32imc-esp-espidf", "riscv32-espidf-newlib", nullptr},
    {"riscv32imc-unknown-none-elf", "riscv32-none", nullptr},
    {"riscv32imc-unknown-nuttx-elf", "riscv32-nuttx", nullptr},
    {"riscv64-linux-android", "riscv64-linux-android", nullptr},
    {"riscv64-wrs-vxworks", "riscv64-vxworks-gnu", nullptr},
    {"riscv64a23-unknown-linux-gnu", "riscv64-unknown-linux-gnu", "unknown"},
    {"riscv64gc-unknown-freebsd", "riscv64-unknown-freebsd", "unknown"},
    {"riscv64gc-unknown-fuchsia", "riscv64-fuchsia", nullptr},
    {"riscv64gc-unknown-hermit", "riscv64-hermit", nullptr},
    {"riscv64gc-unknown-linux-gnu", "riscv64-unknown-linux-gnu", "unknown"},
    {"riscv64gc-unknown-linux-musl", "riscv64-unknown-linux-musl", "unknown"},
    {"riscv64gc-unknown-managarm-mlibc", "riscv64-managarm-mlibc", nullptr},
    {"riscv64gc-unknown-netbsd", "riscv64-unknown-netbsd", "unknown"},
    {"riscv64gc-unknown-none-elf", "riscv64-none", nullptr},
    {"riscv64gc-unknown-nuttx-elf", "riscv64-nuttx", nullptr},
    {"riscv64gc-unknown-openbsd", "riscv64-openbsd", nullptr},
    {"riscv64gc-unknown-redox", "riscv64-unknown-redox-relibc", "unknown"},
    {"riscv64im-unknown-none-elf", "riscv64-none", nullptr},
    {"riscv64imac-unknown-none-elf", "riscv64-none", nullptr},
    {"riscv64imac-unknown-nuttx-elf", "riscv64-nuttx", nullptr},
    {"s390x-unknown-linux-gnu", "s390x-unknown-linux-gnu", "unknown"},
    {"s390x-unknown-linux-musl", "s390x-unknown-linux-musl", "unknown"},
    {"s390x-unknown-none-softfloat", "s390x-none", nullptr},
    {"sparc-unknown-linux-gnu", "sparc-unknown-linux-gnu", "unknown"},
    {"sparc-unknown-none-elf", "sparc-none", nullptr},
    {"sparc64-unknown-helenos", "sparc64-helenos", nullptr},
    {"sparc64-unknown-linux-gnu", "sparc64-unknown-linux-gnu", "unknown"},
    {"sparc64-unknown-netbsd", "sparc64-unknown-netbsd", "unknown"},
    {"sparc64-unknown-openbsd", "sparc64-openbsd", nullptr},
    {"sparcv9-sun-solaris", "sparcv9-sun-solaris", nullptr},
    {"thumbv4t-none-eabi", "arm-none", nullptr},
    {"thumbv5te-none-eabi", "arm-none", nullptr},
    {"thumbv6-none-eabi", "arm-none", nullptr},
    {"thumbv6m-none-eabi", "arm-none", nullptr},
    {"thumbv6m-nuttx-eabi", "arm-nuttx", nullptr},
    {"thumbv7a-none-eabi", "arm-none", nullptr},
    {"thumbv7a-none-eabihf", "arm-none", nullptr},
    {"thumbv7a-nuttx-eabi", "arm-nuttx", nullptr},
    {"thumbv7a-nuttx-eabihf", "arm-nuttx", nullptr},
    {"thumbv7a-pc-windows-msvc", "arm-pc-windows-msvc", "pc"},
    {"thumbv7a-uwp-windows-msvc", "arm-pc-windows-msvc", "pc"},
    {"thumbv7em-none-eabi", "arm-none", nullptr},
    {"thumbv7em-none-eabihf", "arm-none", nullptr},
    {"thumbv7em-nuttx-eabi", "arm-nuttx", nullptr},
    {"thumbv7em-nuttx-eabihf", "arm-nuttx", nullptr},
    {"thumbv7m-none-eabi", "arm-none", nullptr},
    {"thumbv7m-nuttx-eabi", "arm-nuttx", nullptr},
    {"thumbv7neon-linux-androideabi", "arm-linux-androideabi", nullptr},
    {"thumbv7neon-unknown-linux-gnueabihf", "arm-unknown-linux-gnueabihf", "unknown"},
    {"thumbv7neon-unknown-linux-musleabihf", "arm-unknown-linux-musleabihf", "unknown"},
    {"thumbv7r-none-eabi", "arm-none", nullptr},
    {"thumbv7r-none-eabihf", "arm-none", nullptr},
    {"thumbv8m.base-none-eabi", "arm-none", nullptr},
    {"thumbv8m.base-nuttx-eabi", "arm-nuttx", nullptr},
    {"thumbv8m.main-none-eabi", "arm-none", nullptr},
    {"thumbv8m.main-none-eabihf", "arm-none", nullptr},
    {"thumbv8m.main-nuttx-eabi", "arm-nuttx", nullptr},
    {"thumbv8m.main-nuttx-eabihf", "arm-nuttx", nullptr},
    {"thumbv8r-none-eabihf", "arm-none", nullptr},
    {"wasm32-unknown-emscripten", "wasm32-unknown-emscripten", "unknown"},
    {"wasm32-unknown-unknown", "wasm32-unknown-unknown", "unknown"},
    {"wasm32-wali-linux-musl", "wasm32-unknown-linux-musl", "unknown"},
    {"wasm32-wasip1", "wasm32-wasi-p1", nullptr},
    {"wasm32-wasip1-threads", "wasm32-wasi-p1", nullptr},
    {"wasm32-wasip2", "wasm32-wasi-p2", nullptr},
    {"wasm32-wasip3", "wasm32-wasi-p3", nullptr},
    {"wasm32v1-none", "wasm32-none", nullptr},
    {"wasm64-unknown-unknown", "wasm64-unknown-unknown", "unknown"},
    {"x86_64-apple-darwin", "x86_64-apple-darwin", "apple"},
    {"x86_64-apple-ios", "x86_64-apple-ios-sim", "apple"},
    {"x86_64-apple-ios-macabi", "x86_64-apple-ios-macabi", "apple"},
    {"x86_64-apple-tvos", "x86_64-tvos-sim", nullptr},
    {"x86_64-apple-watchos-sim", "x86_64-watchos-sim", nullptr},
    {"x86_64-fortanix-unknown-sgx", "x86_64-fortanix-unknown-sgx", "fortanix"},
    {"x86_64-linux-android", "x86_64-linux-android", nullptr},
    {"x86_64-lynx-lynxos178", "x86_64-lynxos178", nullptr},
    {"x86_64-pc-cygwin", "x86_64-cygwin", nullptr},
    {"x86_64-pc-nto-qnx710", "x86_64-nto-nto71", nullptr},
    {"x86_64-pc-nto-qnx710_iosock", "x86_64-nto-nto71_iosock", nullptr},
    {"x86_64-pc-nto-qnx800", "x86_64-nto-nto80", nullptr},
    {"x86_64-pc-solaris", "x86_64-sun-solaris", nullptr},
    {"x86_64-pc-windows-gnu", "x86_64-pc-windows-gnu", "pc"},
    {"x86_64-pc-windows-gnullvm", "x86_64-pc-windows-gnu", "pc"},
    {"x86_64-pc-windows-msvc", "x86_64-pc-windows-msvc", "pc"},
    {"x86_64-unikraft-linux-musl", "x86_64-unknown-linux-musl", "unknown"},
    {"x86_64-unknown-dragonfly", "x86_64-unknown-dragonfly", "unknown"},
    {"x86_64-unknown-freebsd", "x86_64-unknown-freebsd", "unknown"},
    {"x86_64-unknown-fuchsia", "x86_64-fuchsia", nullptr},
    {"x86_64-unknown-haiku", "x86_64-unknown-haiku", "unknown"},
    {"x86_64-unknown-helenos", "x86_64-helenos", nullptr},
    {"x86_64-unknown-hermit", "x86_64-hermit", nullptr},
    {"x86_64-unknown-hurd-gnu", "x86_64-hurd-gnu", nullptr},
    {"x86_64-unknown-illumos", "x86_64-illumos", nullptr},
    {"x86_64-unknown-l4re-uclibc", "x86_64-l4re-uclibc", nullptr},
    {"x86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu", "unknown"},
    {"x86_64-unknown-linux-gnuasan", "x86_64-unknown-linux-gnu", "unknown"},
    {"x86_64-unknown-linux-gnumsan", "x86_64-unknown-linux-gnu", "unknown"},
    {"x86_64-unknown-linux-gnutsan", "x86_64-unknown-linux-gnu", "unknown"},
    {"x86_64-unknown-linux-gnux32", "x86_64-unknown-linux-gnux32", "unknown"},
    {"x86_64-unknown-linux-musl", "x86_64-unknown-linux-musl", "unknown"},
    {"x86_64-unknown-linux-none", "x86_64-unknown-linux", "unknown"},
    {"x86_64-unknown-linux-ohos", "x86_64-unknown-linux-ohos", "unknown"},
    {"x86_64-unknown-managarm-mlibc", "x86_64-managarm-mlibc", nullptr},
    {"x86_64-unknown-motor", "x86_64-motor", nullptr},
    {"x86_64-unknown-netbsd", "x86_64-unknown-netbsd", "unknown"},
    {"x86_64-unknown-none", "x86_64-none", nullptr},
    {"x86_64-unknown-openbsd", "x86_64-openbsd", nullptr},
    {"x86_64-unknown-redox", "x86_64-unknown-redox-relibc", "unknown"},
    {"x86_64-unknown-trusty", "x86_64-trusty", nullptr},
    {"x86_64-unknown-uefi", "x86_64-uefi", nullptr},
    {"x86_64-uwp-windows-gnu", "x86_64-pc-windows-gnu", "pc"},
    {"x86_64-uwp-windows-msvc", "x86_64-pc-windows-msvc", "pc"},
    {"x86_64-win7-windows-gnu", "x86_64-pc-windows-gnu", "pc"},
    {"x86_64-win7-windows-msvc", "x86_64-pc-windows-msvc", "pc"},
    {"x86_64-wrs-vxworks", "x86_64-vxworks-gnu", nullptr},
    {"x86_64h-apple-darwin", "x86_64-apple-darwin", "apple"},
    {"xtensa-esp32-espidf", "xtensa-espidf-newlib", nullptr},
    {"xtensa-esp32-none-elf", "xtensa-none", nullptr},
    {"xtensa-esp32s2-espidf", "xtensa-espidf-newlib", nullptr},
    {"xtensa-esp32s2-none-elf", "xtensa-none", nullptr},
    {"xtensa-esp32s3-espidf", "xtensa-espidf-newlib", nullptr},
    {"xtensa-esp32s3-none-elf", "xtensa-none", nullptr},
};

// Walks both tables side by side and sends each triple through the parser and the formatter. For
// `armv7-wrs-vxworks-eabihf` this means: the row at the same index has that triple, parsing
// returns the address of that row, the text is `armv7-vxworks-gnueabi`, and there is no vendor. A
// row that is added, dropped or moved in only one of the tables fails here.
TEST(PlatformTable, EveryRowParsesToItsTextForm) {
  // Must be fatal: the loop uses one index for both tables, and with unequal sizes it could read
  // past the end of the known platforms.
  ASSERT_EQ(std::size(EXPECTED), KNOWN_TARGET_PLATFORMS.size());
  std::size_t unchanged = 0;
  for (std::size_t i = 0; i < std::size(EXPECTED); ++i) {
    const auto& e = EXPECTED[i];
    // Ties the two tables together by position. If rows were swapped in one of them, this reports
    // it directly, before the address check further down fails for the same reason.
    EXPECT_EQ(KNOWN_TARGET_PLATFORMS[i].triple, e.triple);
    auto p = parse_platform(e.triple);
    // Fatal because `p` is dereferenced from here on. It ends the whole test at the first triple
    // that does not parse, so later rows and the final count are then not checked.
    ASSERT_TRUE(p.has_value()) << e.triple;
    // Compares addresses, not contents: the parsed platform must point into the table itself and
    // not at a copy of the row. This also rules out a triple listed twice, since one lookup can
    // return only one of the two addresses. It tells apart rows that the text cannot, such as
    // `bpfeb-unknown-none` and `bpfel-unknown-none`, which both read `bpf-none`.
    EXPECT_EQ(p->row, &KNOWN_TARGET_PLATFORMS[i]);
    EXPECT_EQ(fmt_platform(*p), e.text) << e.triple;
    // No vendor does not mean that the text is free of a vendor word. `sparcv9-sun-solaris` has
    // none and still prints `sun`, and `x86_64-pc-solaris` becomes `x86_64-sun-solaris`. For
    // `x86_64-unknown-fuchsia`, in contrast, the word is gone from the text too, which is
    // `x86_64-fuchsia`.
    if (e.vendor == nullptr) {
      EXPECT_FALSE(p->vendor.has_value()) << e.triple;
    } else {
      // Kept apart from the comparison below, because reading an empty optional is undefined
      // behaviour. A missing vendor then shows up as a failed test that names the triple.
      ASSERT_TRUE(p->vendor.has_value()) << e.triple;
      EXPECT_EQ(target_vendor_name(*p->vendor), e.vendor) << e.triple;
    }
    // Adds 1 when the text equals the triple and 0 otherwise. Both members are `const char*`, so
    // one side has to be a `string_view`: a plain `==` would compare the addresses of two literals
    // instead of their characters.
    unchanged += std::string_view(e.text) == e.triple;
  }
  // The sum comes from `EXPECTED` alone, so it guards the expected results and not the parser. If
  // a text is edited so that it starts or stops matching its triple, the number here and the one
  // in the comment above the table have to change with it.
  EXPECT_EQ(unchanged, 88u);
}

// Collects the different values found in the rows and compares only how many there are. A new row
// that reuses known values leaves the three counts alone, while a row that brings in a new
// operating system, architecture or environment raises one of them, and a row that was the last
// user of a value lowers one.
TEST(PlatformTable, EveryValueOfTheSetsIsUsed) {
  // Sets drop repeated values, so the many Linux rows add one entry between them.
  std::set<TargetOs> os;
  std::set<TargetArch> arch;
  std::set<TargetEnv> env;
  for (const auto& row : KNOWN_TARGET_PLATFORMS) {
    os.insert(row.os);
    arch.insert(row.arch);
    // The environment is optional, and rows without one, such as `x86_64-unknown-linux-none`, add
    // nothing. Having no environment is thus not one of the values counted below.
    if (row.env) env.insert(*row.env);
  }
  EXPECT_EQ(os.size(), 49u);
  // Counts architectures after variants have been folded together: `armv6k`, `armv7`, `armv7a` and
  // `thumbv8m.main` all count once, as `arm`. The number is therefore lower than that of the
  // different first words in the triples.
  EXPECT_EQ(arch.size(), 29u);
  // Includes environments that no part of the triple spells out, such as `relibc` for
  // `aarch64-unknown-redox`.
  EXPECT_EQ(env.size(), 19u);
}

// Looks at the parsed parts themselves, where the table test sees them only through the formatted
// text. The two views differ: `armv7-wrs-vxworks-eabihf` has the parts `arm` and `gnu`, yet its
// text is `armv7-vxworks-gnueabi`, because formatting with a row brings back the finer
// architecture and the ABI ending.
TEST(PlatformTable, PartsOfSomeRows) {
  struct Case {
    const char* triple;
    const char* os;
    const char* arch;
    // Null where the platform must have no environment, which is different from one with an empty
    // name.
    const char* env;
  };
  // The rows are chosen for parts that cannot be read straight off the triple. The `3ds` target
  // has the system `horizon` and the environment `newlib`; `i386-apple-ios` has the environment
  // `sim`, though the triple does not say so; `wasm32-wasip1-threads` splits `wasip1` into `wasi`
  // and `p1` and loses `threads`; `qnx710_iosock` turns into `nto71_iosock`.
  for (const Case& c : {
           Case{"x86_64-unknown-linux-gnu", "linux", "x86_64", "gnu"},
           Case{"thumbv8m.main-none-eabihf", "none", "arm", nullptr},
           Case{"riscv32imac-esp-espidf", "espidf", "riscv32", "newlib"},
           Case{"armv6k-nintendo-3ds", "horizon", "arm", "newlib"},
           Case{"armv7-wrs-vxworks-eabihf", "vxworks", "arm", "gnu"},
           Case{"i386-apple-ios", "ios", "x86", "sim"},
           Case{"x86_64-pc-nto-qnx710_iosock", "nto", "x86_64", "nto71_iosock"},
           Case{"wasm32-wasip1-threads", "wasi", "wasm32", "p1"},
           Case{"aarch64-unknown-redox", "redox", "aarch64", "relibc"},
           Case{"armv7a-vex-v5", "vexos", "arm", "v5"},
           Case{"x86_64-unknown-linux-none", "linux", "x86_64", nullptr},
       }) {
    auto p = parse_platform(c.triple);
    ASSERT_TRUE(p.has_value()) << c.triple;
    EXPECT_EQ(target_os_name(p->os), c.os) << c.triple;
    // This is the general name of the architecture and not the word used in the text. For
    // `i386-apple-ios` it is `x86`, while the text starts with `i386`.
    EXPECT_EQ(target_arch_name(p->arch), c.arch) << c.triple;
    if (c.env == nullptr) {
      // `eabihf` in `thumbv8m.main-none-eabihf` and `none` at the end of
      // `x86_64-unknown-linux-none` are not environments: both triples parse to a platform without
      // one.
      EXPECT_FALSE(p->env.has_value()) << c.triple;
    } else {
      // Stops before the optional is read. As this is fatal, the cases after the failing one are
      // not run.
      ASSERT_TRUE(p->env.has_value()) << c.triple;
      EXPECT_EQ(target_env_name(*p->env), c.env) << c.triple;
    }
  }
}

// The lookup takes a triple only in its exact spelling: it does not trim, change case or complete
// a shortened name. What the user sees is the same for all of these inputs, and the text that was
// refused appears only in the debug form.
TEST(ParsePlatform, UnknownTextsAreRefusedWithOneMessage) {
  // Compared character by character, including the space before the line break and the nine spaces
  // that start the second line, so even a change of layout needs an edit here.
  const std::string message =
      "Cannot parse platform. Make sure the platform exists from "
      "https://docs.tolvane.invalid/platforms.html \n"
      "         or by running \"rustc --print target-list\"";
  // The inputs are wrong by little: a capital first letter, a trailing space, a missing vendor and
  // environment, nothing at all, and a NUL at the end. The last one is built with an explicit
  // length of 25, the 24 characters of the triple plus the NUL; without the length the string
  // would stop at the NUL and be a valid triple. It fails only if the parser compares the full
  // length and not up to the first NUL.
  for (const std::string& text : std::vector<std::string>{"X86_64-unknown-linux-gnu", "x86_64-unknown-linux-gnu ",
                                                          "x86_64-linux", "",
                                                          std::string("x86_64-unknown-linux-gnu\0", 25)}) {
    auto p = parse_platform(text);
    // Fatal because the error is read next, and a text that parsed has none.
    ASSERT_FALSE(p.has_value()) << text;
    EXPECT_EQ(p.error().message(), message);
    // The parser reports a refused text as an error in its own right, with no deeper error behind
    // it.
    EXPECT_EQ(p.error().cause(), nullptr);
    EXPECT_EQ(p.error().variant(), "ParsePlatformError");
  }
  // The refused text is quoted in the debug form, which is where to look for the input, as the
  // message does not repeat it.
  EXPECT_EQ(parse_platform("x86_64-linux").error().debug(), "ParsePlatformError(\"x86_64-linux\")");
}

// The platform of the running build is put together from parts and not looked up, so it has no
// row. The test shows that it still formats to the same text as the looked-up platform for the
// build's triple.
TEST(CurrentPlatform, IsTheBuildsLinuxRowWithoutARow) {
  const Platform p = current_platform();
  // Code that receives a platform must be ready for this null: only a parsed platform is sure to
  // point into the table.
  EXPECT_EQ(p.row, nullptr);
  EXPECT_EQ(fmt_platform(p), TOLVANE_TARGET_TRIPLE);
  // Goes through the table this time. Together with the line above it demands that the build's
  // triple is a known one and is its own text form, as `x86_64-unknown-linux-gnu` is. A triple
  // like `riscv64gc-unknown-linux-gnu`, whose text is `riscv64-unknown-linux-gnu`, could not meet
  // both checks.
  EXPECT_EQ(fmt_platform(p), fmt_platform(parse_platform(TOLVANE_TARGET_TRIPLE).value()));
  // Fatal, since the next line dereferences the vendor.
  ASSERT_TRUE(p.vendor.has_value());
  EXPECT_EQ(*p.vendor, TargetVendor::Unknown);
}

// Formats a platform that was filled in by hand, so that only the general rules apply. A parsed
// triple can keep details that the parts do not hold: `armv7-unknown-linux-gnueabihf` comes back
// unchanged in the table test, although its architecture is just `arm` once parsed.
TEST(FmtPlatform, RowRulesApplyOnlyWithARow) {
  // Without a row the architecture keeps its plain name and the environment
  // its generic form.
  Platform p{.row = nullptr, .os = TargetOs::Linux, .arch = TargetArch::Arm, .env = TargetEnv::Gnu,
             .vendor = TargetVendor::Unknown};
  // The environment is plain `Gnu`, and the ending `eabi` is added because the architecture is
  // Arm. With no row to consult, the result is `gnueabi` and not `gnueabihf`.
  EXPECT_EQ(fmt_platform(p), "arm-unknown-linux-gnueabi");
  // Only the architecture changes, so any other difference in the next text is due to it as well.
  p.arch = TargetArch::X86;
  // Two things follow from the new architecture: the environment is back to `gnu` without an
  // ending, and X86 is written `i686`, although `target_arch_name` calls it `x86`. With a row the
  // finer name would stay, as in `i586-unknown-linux-gnu`.
  EXPECT_EQ(fmt_platform(p), "i686-unknown-linux-gnu");
}

}  // namespace
}  // namespace tolvane::platform
