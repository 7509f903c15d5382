// Edge coverage from g++'s -fsanitize-coverage=trace-pc for libFuzzer 14.
//
// g++ can call a function at every basic block (trace-pc) and at every
// comparison (trace-cmp), but it has none of the counters clang's
// -fsanitize=fuzzer adds, and libFuzzer 14 refuses trace-pc. The fuzz targets
// are linked with --wrap=__sanitizer_cov_trace_pc, so the calls land here:
// each edge (this block's address hashed with the previous one's) bumps one
// byte of a table that libFuzzer reads as its inline 8-bit counters. The
// comparison calls go to libFuzzer's own handlers, except those for floating
// point, which libFuzzer lacks.
//
// Nothing here may be instrumented itself: a call from the callback would
// recurse.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);

namespace {

constexpr std::size_t TABLE_SIZE = std::size_t{1} << 16;
alignas(64) std::uint8_t counters[TABLE_SIZE];
thread_local std::uintptr_t previous_block;

__attribute__((constructor, no_sanitize_coverage)) void register_counters() {
  __sanitizer_cov_8bit_counters_init(counters, counters + TABLE_SIZE);
}

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void __wrap___sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = ((pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull) >> 48;
  ++counters[(block ^ previous_block) & (TABLE_SIZE - 1)];
  // Shifted, so that A->B and B->A are different edges.
  previous_block = block >> 1;
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
