#include "curves/curve_bits.h"

#include <cstdint>

#include "common/host_failure.h"
#include "curves/curves.h"

namespace kahost {

void checkBitsFit(unsigned bits, kaClassID id, const std::string& name)
{
    const unsigned classBits = id == kaUINT8_CLASS ? 8 : id == kaUINT16_CLASS ? 16 : 0;
    if (classBits == 0)
        throw HostFailure(name, "--bits is for uint8 and uint16 images, whose values are levels");
    if (bits > classBits)
        throw HostFailure(name, "--bits " + std::to_string(bits) + " is more than a " +
                                    (classBits == 8 ? "uint8" : "uint16") + " image holds");
}

ArrayPtr fullRangeCurve(const kaArray_tag* curve, unsigned bits, kaClassID imageClass, const std::string& subject)
{
    checkBitsFit(bits, imageClass, subject);
    if (kaGetClassID(curve) != kaDOUBLE_CLASS || kaIsComplex(curve))
        throw HostFailure(subject, "with --bits the curve must be real double values");
    const std::uint64_t n = kaGetNumberOfElements(curve);
    if (n == 0)
        throw HostFailure(subject, "the curve is empty");
    const std::uint64_t top = (std::uint64_t(1) << bits) - 1;
    const std::size_t length = imageClass == kaUINT8_CLASS ? 256 : 65536;
    const double* values = dataOf<double>(curve);
    ArrayPtr full = createArrayFor(subject, kaDOUBLE_CLASS, {length, 1});
    double* out = dataOf<double>(full.get());
    for (std::uint64_t p = 0; p < length; ++p) {
        const std::uint64_t q = p < top ? p : top;
        // round(q (n - 1) / top), halves up, in integers: exact for every q.
        out[p] = values[(2 * q * (n - 1) + top) / (2 * top)];
    }
    return full;
}

ArrayPtr curveOnLowBits(const std::string& argument, const kaArray_tag* image, unsigned bits,
                        const ReferenceReader& readReference)
{
    const std::size_t levels = std::size_t(1) << bits;
    return curveNamedBy(argument, image, levels, levels, readReference);
}

}  // namespace kahost
