// The formatting library's own code, compiled once for the whole build.
// Debian ships it as a shared library only, and the lean executable links
// no shared library beyond the C library; used header-only instead, every
// translation unit that formats compiles all of it again. So this unit
// compiles the installed implementation header into a static archive that
// the executable and each module library link (hidden in the latter).
//
// It is compiled without locale support (FMT_STATIC_THOUSANDS_SEPARATOR,
// set by the build): the program never sets a locale, so the classic one's
// answers (no digit grouping, "." as the decimal point) are built in, and
// the C++ locale machinery, which every start of the executable would
// otherwise relocate, stays out of it.

#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// What fmt/format.h declares and leaves to the library: the
// floating-point conversion and the separators of `char`.
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE
