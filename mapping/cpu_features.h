// Which wider instruction sets the running processor offers. The shipped
// module targets plain x86-64; faster loops are chosen at run time.
#pragma once

namespace tonelut_detail {

inline bool cpuHasAvx2()
{
#if defined(TONELUT_SCALAR_ONLY)
    // A build that exercises the plain loops alone, for tests.
    return false;
#elif defined(__x86_64__) && defined(__GNUC__)
    // Reads the feature word the runtime filled in once; checks that the
    // operating system saves the wide registers too.
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace tonelut_detail
