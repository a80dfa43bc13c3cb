// The instruction set the mapping loops use, chosen once per process. The
// shipped module targets plain x86-64; the bodies' plans pick their AVX2
// loops only when this says so, and nothing else asks the processor.
#pragma once

namespace tonelut_detail {

enum class InstructionSet { baseline, avx2 };

inline InstructionSet chosenInstructionSet()
{
#if defined(TONELUT_SCALAR_ONLY)
    // A build that exercises the plain loops alone, for tests.
    return InstructionSet::baseline;
#elif defined(__x86_64__) && defined(__GNUC__)
    // __builtin_cpu_supports also checks that the operating system saves
    // the wide registers.
    static const InstructionSet chosen =
        __builtin_cpu_supports("avx2") ? InstructionSet::avx2 : InstructionSet::baseline;
    return chosen;
#else
    return InstructionSet::baseline;
#endif
}

}  // namespace tonelut_detail
