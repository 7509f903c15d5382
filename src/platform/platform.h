#pragma once

// Target platforms: the known target triples, the platform value packages
// are built for, its text form (the one every package path and name uses)
// and the platform of the running build.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::platform {

enum class TargetOs : std::uint8_t {
  Aix,
  Amdhsa,
  Android,
  Cuda,
  Cygwin,
  Dragonfly,
  Emscripten,
  Espidf,
  Freebsd,
  Fuchsia,
  Haiku,
  Helenos,
  Hermit,
  Horizon,
  Hurd,
  Illumos,
  Ios,
  L4re,
  Linux,
  Lynxos178,
  Macos,
  Managarm,
  Motor,
  Netbsd,
  None,
  Nto,
  Nuttx,
  Openbsd,
  Psp,
  Psx,
  Qurt,
  Redox,
  Rtems,
  Solaris,
  SolidAsp3,
  Teeos,
  Trusty,
  Tvos,
  Uefi,
  Unknown,
  Vexos,
  Visionos,
  Vita,
  Vxworks,
  Wasi,
  Watchos,
  Windows,
  Xous,
  Zkvm,
};
enum class TargetArch : std::uint8_t {
  Aarch64,
  Amdgpu,
  Arm,
  Arm64ec,
  Avr,
  Bpf,
  Csky,
  Hexagon,
  Loongarch32,
  Loongarch64,
  M68k,
  Mips,
  Mips32r6,
  Mips64,
  Mips64r6,
  Msp430,
  Nvptx64,
  Powerpc,
  Powerpc64,
  Riscv32,
  Riscv64,
  S390x,
  Sparc,
  Sparc64,
  Wasm32,
  Wasm64,
  X86,
  X86_64,
  Xtensa,
};
enum class TargetEnv : std::uint8_t {
  Gnu,
  Macabi,
  Mlibc,
  Msvc,
  Musl,
  Newlib,
  Nto70,
  Nto71,
  Nto71Iosock,
  Nto80,
  Ohos,
  P1,
  P2,
  P3,
  Relibc,
  Sgx,
  Sim,
  Uclibc,
  V5,
};
enum class TargetVendor : std::uint8_t {
  Apple,
  Fortanix,
  Pc,
  Unknown,
};

std::string_view target_os_name(TargetOs os);
std::string_view target_arch_name(TargetArch arch);
std::string_view target_env_name(TargetEnv env);
std::string_view target_vendor_name(TargetVendor vendor);

// One known target triple with the parts the system uses.
struct PlatformRow {
  std::string_view triple;
  TargetOs os;
  TargetArch arch;
  std::optional<TargetEnv> env;
};

// Sorted by triple text in byte order; no two rows share a text.
extern const std::span<const PlatformRow> KNOWN_TARGET_PLATFORMS;

// A target platform known to the system. Compare platforms by their text
// form (`fmt_platform`), not member by member.
struct Platform {
  // The table row it was parsed from; none for the running build's platform.
  const PlatformRow* row = nullptr;
  TargetOs os = TargetOs::Unknown;
  TargetArch arch = TargetArch::X86_64;
  std::optional<TargetEnv> env;
  std::optional<TargetVendor> vendor;
};

// The error of a platform text that names no row (variant
// "ParsePlatformError", debug form with the quoted text).
base::Error parse_platform_error(std::string_view text);

// The platform of the row whose triple is exactly `text`.
base::Result<Platform> parse_platform(std::string_view text);

// The running build's platform. A build whose own triple is missing from the
// table ends the run with an internal error.
Platform current_platform();

// The text form of a platform.
std::string fmt_platform(const Platform& platform);

}  // namespace tolvane::platform
