// The instruction sets the mapping loops are written for, and the one
// chosen once per process. The shipped module targets plain x86-64; a
// kernel row that needs AVX2 serves only when this says so, and nothing
// else asks the processor or the compiler's target.
#pragma once

// The host loads x86-64 modules only, and every loop is written for it:
// the plain ones use SSE2's streaming stores, the wide ones carry GCC's
// and Clang's per-function target attribute.
#if !defined(__x86_64__) || !defined(__GNUC__)
#error "the mapping loops are written for x86-64, compiled by GCC or Clang"
#endif

namespace tonelut_detail {

enum class InstructionSet { baseline, avx2 };

inline InstructionSet chosenInstructionSet()
{
#if defined(TONELUT_SCALAR_ONLY)
    // A build that exercises the plain loops alone, for tests.
    return InstructionSet::baseline;
#else
    // __builtin_cpu_supports also checks that the operating system saves
    // the wide registers.
    static const InstructionSet chosen =
        __builtin_cpu_supports("avx2") ? InstructionSet::avx2 : InstructionSet::baseline;
    return chosen;
#endif
}

// Whether a loop compiled for `needed` may run in this process.
inline bool runsHere(InstructionSet needed)
{
    return needed == InstructionSet::baseline || chosenInstructionSet() == needed;
}

}  // namespace tonelut_detail
