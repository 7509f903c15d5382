// In a fuzzing build every target of the tree is compiled with g++'s coverage
// calls, but only the fuzz targets link libFuzzer: the executable, the
// package module and the unit tests take these empty definitions. They are
// weak, so that libFuzzer's own handlers win where it is linked.

#include <cstdint>

#define TOLVANE_COVERAGE_NOOP extern "C" __attribute__((weak, no_sanitize_coverage))

TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_pc() {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_cmp1(std::uint8_t, std::uint8_t) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_cmp2(std::uint16_t, std::uint16_t) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_cmp4(std::uint32_t, std::uint32_t) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_cmp8(std::uint64_t, std::uint64_t) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_const_cmp1(std::uint8_t, std::uint8_t) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_const_cmp2(std::uint16_t, std::uint16_t) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_const_cmp4(std::uint32_t, std::uint32_t) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_const_cmp8(std::uint64_t, std::uint64_t) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_cmpf(float, float) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_cmpd(double, double) {}
TOLVANE_COVERAGE_NOOP void __sanitizer_cov_trace_switch(std::uint64_t, std::uint64_t*) {}
