#pragma once
// What the processor offers beyond the compiler's baseline, read once before
// main (the features are initialised first, as a constructor must): a plain
// load wherever a loop chooses its instructions, with no guard to pass at
// every call as a function's own constant has.
namespace ecCpu {
#if defined(__x86_64__) || defined(__i386__)
inline const bool kAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
inline const bool kAvx2Fma = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}();
#else
inline constexpr bool kAvx2 = false;
inline constexpr bool kAvx2Fma = false;
#endif
}  // namespace ecCpu
