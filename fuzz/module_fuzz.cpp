// kaxFunction through the host's loader, on calls built from the fuzz
// input: argument and output counts, classes, complexity, dimensions, curve
// values among them NaN, infinities and -0.0. Every call must raise what
// the checks say, in their order, or map exactly as the reference does.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "kahost/loader.h"
#include "support/reference.h"

namespace {

// Turns the fuzz bytes into choices, front to back. Once they run out, every read gives 0, so an
// input of any length describes a complete call. The bytes are borrowed, not copied.
class Input {
public:
    Input(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    unsigned byte() { return position_ < size_ ? data_[position_++] : 0; }
    // One byte decides, so the result never exceeds 255 even for a larger n.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : byte() % n; }

    double curveValue()
    {
        static const double values[] = {0.0,
                                        1.0,
                                        -0.0,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        0.5,
                                        std::nextafter(1.0, 2.0),
                                        -1e-300,
                                        127.5 / 255};
        // Bytes 0 to 199 spread evenly over [0, 1] with both ends reached. The other 56 pick a
        // special value: 200 gives 0.0 and 255 negative infinity. The values just above 1 and just
        // below 0 test the edges of the range check.
        const unsigned b = byte();
        return b < 200 ? double(b) / 199 : values[b % 10];
    }

    template <typename T>
    T pixel()
    {
        if constexpr (std::is_integral<T>::value) {
            // Two bytes are consumed for uint8 as well, where the cast keeps only the low eight
            // bits.
            return T(byte() | (byte() << 8));
        } else {
            static const T specials[] = {T(0),
                                         T(1),
                                         T(-0.0),
                                         std::numeric_limits<T>::quiet_NaN(),
                                         std::numeric_limits<T>::infinity(),
                                         -std::numeric_limits<T>::infinity(),
                                         T(1.5),
                                         T(-0.25)};
            // Bytes below 240 give 0 to 1 inclusive; the remaining 16 pick each special value
            // twice.
            const unsigned b = byte();
            return b < 240 ? T(b) / T(239) : specials[b % 8];
        }
    }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Loaded once for all inputs, so the module's per-thread tables carry over from one call to the
// next, as they do in a host.
const kahost::Module& module()
{
    static const kahost::Module loaded = kahost::Module::load(TONELUT_MODULE_PATH);
    return loaded;
}

template <typename T>
void fillImage(Input& in, kaArray_tag* image)
{
    T* data = kahost::dataOf<T>(image);
    for (std::uint64_t k = 0; k < kaGetNumberOfElements(image); ++k)
        data[k] = in.pixel<T>();
}

// last is the index of the final curve entry, not the count, so lut must hold last + 1 values. An
// empty image matches trivially.
template <typename T>
bool matchesReference(const kaArray_tag* image, const kaArray_tag* output, const double* lut, std::uint64_t last)
{
    const T* in = kahost::dataOf<T>(image);
    const T* out = kahost::dataOf<T>(output);
    const std::vector<double> curve(lut, lut + last + 1);
    for (std::uint64_t k = 0; k < kaGetNumberOfElements(image); ++k) {
        if constexpr (std::is_same<T, double>::value) {
            // Bits are compared because == would find NaN unequal to itself and could not tell
            // -0.0 from 0.0. Curve values may be either, since both pass the range check.
            if (reference::bitsOf(out[k]) != reference::bitsOf(lut[reference::doubleIndex(in[k], last)]))
                return false;
        } else if constexpr (std::is_same<T, float>::value) {
            // The curve value is narrowed to float before the comparison, as the output holds
            // floats.
            if (reference::bitsOf(out[k]) != reference::bitsOf(float(lut[reference::singleIndex(in[k], last)])))
                return false;
        } else {
            if (out[k] != reference::integerResult(in[k], std::numeric_limits<T>::max(), curve))
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    // The order of the reads below fixes what each byte means. Adding or moving one changes the
    // call that a saved input stands for.
    Input in(data, size);
    static const kaClassID imageClasses[] = {kaUINT8_CLASS, kaUINT16_CLASS,  kaDOUBLE_CLASS, kaSINGLE_CLASS,
                                             kaINT16_CLASS, kaLOGICAL_CLASS, kaHALF_CLASS};
    // Double is listed three times so that most calls get past the class check.
    static const kaClassID curveClasses[] = {kaDOUBLE_CLASS, kaDOUBLE_CLASS, kaDOUBLE_CLASS, kaSINGLE_CLASS,
                                             kaUINT8_CLASS};
    const int nInputs = int(in.below(4));
    // From -2 to 2, so only the value 2 is too many; negative counts must be accepted.
    const int nOutputs = int(in.below(5)) - 2;
    const kaClassID imageClass = imageClasses[in.below(std::size(imageClasses))];
    const bool imageComplex = in.below(8) == 0;
    const kaClassID curveClass = curveClasses[in.below(std::size(curveClasses))];
    const bool curveComplex = in.below(6) == 0;
    // Either side can be 0, which gives an empty image.
    std::vector<std::size_t> dims = {in.below(60), in.below(60)};
    if (in.below(3) == 0)
        dims.push_back(1 + in.below(3));
    // One time in four the length is 0 to 2, to reach the empty and the shortest curves. Otherwise
    // it is 1 to 256, as a single byte cannot give more.
    const std::size_t curveLength = in.below(4) == 0 ? in.below(3) : 1 + in.below(300);

    kahost::ArrayPtr image = kahost::createArray(imageClass, dims, imageComplex ? kaCOMPLEX : kaREAL);
    switch (imageClass) {
    case kaUINT8_CLASS: fillImage<std::uint8_t>(in, image.get()); break;
    case kaUINT16_CLASS: fillImage<std::uint16_t>(in, image.get()); break;
    case kaDOUBLE_CLASS: fillImage<double>(in, image.get()); break;
    case kaSINGLE_CLASS: fillImage<float>(in, image.get()); break;
    default: break;
    }
    kahost::ArrayPtr curve = kahost::createArray(curveClass, {curveLength, 1}, curveComplex ? kaCOMPLEX : kaREAL);
    bool outOfRange = false;
    if (curveClass == kaDOUBLE_CLASS)
        for (std::size_t k = 0; k < curveLength; ++k) {
            const double v = in.curveValue();
            kahost::dataOf<double>(curve.get())[k] = v;
            // NaN compares false both ways and so does not count as out of range, just as in the
            // module's check.
            outOfRange = outOfRange || v < 0 || v > 1;
        }

    std::vector<const kaArray_tag*> inputs;
    const kahost::ArrayPtr extra = kahost::createArray(kaDOUBLE_CLASS, {1, 1});
    // A third input is there only to make the count wrong.
    for (int k = 0; k < nInputs; ++k)
        inputs.push_back(k == 0 ? image.get() : k == 1 ? curve.get() : extra.get());

    // What the checks say, in their order.
    std::string expected;
    const bool served = imageClass == kaUINT8_CLASS || imageClass == kaUINT16_CLASS || imageClass == kaDOUBLE_CLASS ||
                        imageClass == kaSINGLE_CLASS;
    // The first check that fails decides the error, so this order must follow the module's. The
    // image's class comes last because the module refuses it only after all argument checks.
    if (nInputs != 2)
        expected = "invalidInputArgs";
    else if (nOutputs > 1)
        expected = "tooManyOutputArgs";
    else if (imageComplex)
        expected = "inputImageMustBeReal";
    else if (curveClass != kaDOUBLE_CLASS)
        expected = "trasformArrayMustBeDouble";
    else if (curveLength == 0)
        expected = "emptyTransformArray";
    else if (outOfRange)
        expected = "outOfRangeElementsOfTransformArray";
    else if (!served)
        expected = "unsupportedInputClass";
    // The warning comes before the range check, so a call can both warn and fail: a complex double
    // curve with a value above 1 gives one warning and then the range error.
    const bool warned = nInputs == 2 && nOutputs <= 1 && !imageComplex && curveClass == kaDOUBLE_CLASS &&
                        curveLength > 0 && curveComplex;

    // Counted after all of the test's own arrays exist, so that only arrays made by the call can
    // change the number.
    const std::uint64_t aliveBefore = kahost::arraysAlive();
    kahost::CallResult result = module().call(nOutputs, inputs);
    if (result.warnings.size() != (warned ? 1u : 0u))
        __builtin_trap();
    if (!expected.empty()) {
        // A failed call must hand back no output, even for an unserved class, where the output
        // array exists before the error is raised.
        if (!result.error || result.error->identifier != "pixkit:tonelut:" + expected || result.output)
            __builtin_trap();
    } else {
        if (result.error || !result.output ||
            kahost::dimensionsOf(result.output.get()) != kahost::dimensionsOf(image.get()) ||
            kaGetClassID(result.output.get()) != imageClass)
            __builtin_trap();
        const double* lut = kahost::dataOf<double>(curve.get());
        // Cannot wrap around: an empty curve has an expected error and does not get here.
        const std::uint64_t last = curveLength - 1;
        bool same = false;
        switch (imageClass) {
        case kaUINT8_CLASS: same = matchesReference<std::uint8_t>(image.get(), result.output.get(), lut, last); break;
        case kaUINT16_CLASS: same = matchesReference<std::uint16_t>(image.get(), result.output.get(), lut, last); break;
        case kaDOUBLE_CLASS: same = matchesReference<double>(image.get(), result.output.get(), lut, last); break;
        default: same = matchesReference<float>(image.get(), result.output.get(), lut, last); break;
        }
        if (!same)
            __builtin_trap();
    }
    // The output is still alive after a successful call and must go before the count. What remains
    // above the earlier number is an array the call left behind, on the error paths too.
    result.output.reset();
    if (kahost::arraysAlive() != aliveBefore)
        __builtin_trap();
    return 0;
}
