// The host functions a call of the module makes, in order, against the
// sequences its checks, its creation of the output and its run call for:
// every host call happens on the calling thread, a failed check stops the
// sequence at its error, and nothing is asked twice that is asked once.

#include <functional>
#include <string>

#include "kahost/host_calls.h"
#include "support/module_fixture.h"

// This file is tables of cases, one case a line, as a table reads; the
// formatter would fold them one field a line.
// clang-format off

namespace {

using kahost::ArrayPtr;
using kahost::HostCall;
using testing_support::args;
using testing_support::makeArray;
using testing_support::makeCurve;

// The arrays of one call, as the expected sequence names them.
struct CallArrays {
    const kaArray_tag* image;
    const kaArray_tag* curve;
    const kaArray_tag* output;  // null when the call created nothing
};

using Sequence = std::vector<HostCall>;

HostCall count(const kaArray_tag* array, std::uint64_t n) { return {"kaGetNumberOfElements", array, std::to_string(n)}; }
HostCall columns(const kaArray_tag* array, std::uint64_t n) { return {"kaGetN", array, std::to_string(n)}; }
HostCall isEmpty(const kaArray_tag* array, bool empty) { return {"kaIsEmpty", array, empty ? "true" : "false"}; }
HostCall classGetter(const kaArray_tag* array, kaClassID id) { return {"_get_class_id_non_trivial", array, std::to_string(int(id))}; }
HostCall error(const char* name) { return {"kaErrMsgId", nullptr, std::string("pixkit:tonelut:") + name}; }
HostCall warning() { return {"kaWarningMsgId", nullptr, "pixkit:tonelut:imaginaryPartOfTransformArrayIgnored"}; }
HostCall creation(const kaArray_tag* output, kaClassID id, const std::string& dims)
{
    return {"kaCreateUninitNumericArray", output, "class " + std::to_string(int(id)) + " dims " + dims + " complexity 0"};
}

Sequence operator+(Sequence a, const Sequence& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Check 7's bound, asked before each of the first `elements` elements and
// once more when the walk ends without an offending one.
Sequence rangeWalk(const kaArray_tag* curve, std::uint64_t n, std::uint64_t elements)
{
    return Sequence(elements, count(curve, n));
}

// Checks 5 to 7 on a valid curve of n elements.
Sequence checksPass(const kaArray_tag* curve, std::uint64_t n)
{
    return Sequence{isEmpty(curve, false)} + rangeWalk(curve, n, n + 1);
}

// The body's last index, then the run's two ranges, input first.
Sequence bodyAndRun(const CallArrays& a, std::uint64_t curveLength, std::uint64_t elements, std::uint64_t cols)
{
    return {count(a.curve, curveLength), count(a.image, elements), columns(a.image, cols), count(a.output, elements),
            columns(a.output, cols)};
}

struct HostCallCase {
    const char* name;
    int nOutputs;
    std::function<std::vector<ArrayPtr>()> arguments;
    std::function<Sequence(const CallArrays&)> expected;
};

ArrayPtr image(kaClassID id, const std::vector<std::size_t>& dims) { return kahost::createArray(id, dims); }

ArrayPtr complexCurve(const std::vector<double>& real)
{
    ArrayPtr curve = kahost::createArray(kaDOUBLE_CLASS, {real.size(), 1}, kaCOMPLEX);
    std::copy(real.begin(), real.end(), kahost::dataOf<double>(curve.get()));
    return curve;
}

ArrayPtr outOfLine(ArrayPtr array)
{
    kahost::storeClassOutOfLine(array.get());
    return array;
}

const HostCallCase hostCallCases[] = {
    {"uint8", 1, [] { return args(image(kaUINT8_CLASS, {2, 3}), makeCurve({0, 0.5, 1})); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 3) + Sequence{creation(a.output, kaUINT8_CLASS, "2x3")} + bodyAndRun(a, 3, 6, 3);
     }},
    {"uint16", 1, [] { return args(image(kaUINT16_CLASS, {4, 1}), makeCurve({0, 1})); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 2) + Sequence{creation(a.output, kaUINT16_CLASS, "4x1")} + bodyAndRun(a, 2, 4, 1);
     }},
    // Large enough for the per-call table of every pixel value's result.
    {"uint16LongCurveLargeImage", 1,
     [] { return args(image(kaUINT16_CLASS, {4096, 2048}), makeCurve(std::vector<double>(65537, 0.5))); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 65537) + Sequence{creation(a.output, kaUINT16_CLASS, "4096x2048")} +
                bodyAndRun(a, 65537, 4096 * 2048, 2048);
     }},
    {"double", 1, [] { return args(image(kaDOUBLE_CLASS, {3, 2, 2}), makeCurve({0.25})); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 1) + Sequence{creation(a.output, kaDOUBLE_CLASS, "3x2x2")} + bodyAndRun(a, 1, 12, 4);
     }},
    {"single", 0, [] { return args(image(kaSINGLE_CLASS, {1, 5}), makeCurve({0, 1, 0.5, 0.25})); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 4) + Sequence{creation(a.output, kaSINGLE_CLASS, "1x5")} + bodyAndRun(a, 4, 5, 5);
     }},
    {"emptyImage", 1, [] { return args(image(kaUINT8_CLASS, {0, 5}), makeCurve({0, 1})); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 2) + Sequence{creation(a.output, kaUINT8_CLASS, "0x5")} + bodyAndRun(a, 2, 0, 5);
     }},
    {"imageClassStoredOutOfLine", 1, [] { return args(outOfLine(image(kaUINT8_CLASS, {2, 2})), makeCurve({0, 1})); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 2) + Sequence{classGetter(a.image, kaUINT8_CLASS), creation(a.output, kaUINT8_CLASS, "2x2")} +
                bodyAndRun(a, 2, 4, 2);
     }},
    {"invalidInputArgs", 1, [] { return args(image(kaUINT8_CLASS, {2, 2}), ArrayPtr()); },
     [](const CallArrays&) { return Sequence{error("invalidInputArgs")}; }},
    {"tooManyOutputArgs", 2, [] { return args(image(kaUINT8_CLASS, {2, 2}), makeCurve({0, 1})); },
     [](const CallArrays&) { return Sequence{error("tooManyOutputArgs")}; }},
    {"inputImageMustBeReal", 1,
     [] { return args(kahost::createArray(kaUINT8_CLASS, {2, 2}, kaCOMPLEX), makeCurve({0, 1})); },
     [](const CallArrays&) { return Sequence{error("inputImageMustBeReal")}; }},
    {"trasformArrayMustBeDouble", 1,
     [] { return args(image(kaUINT8_CLASS, {2, 2}), makeArray<float>(kaSINGLE_CLASS, {2, 1}, {0.f, 1.f})); },
     [](const CallArrays&) { return Sequence{error("trasformArrayMustBeDouble")}; }},
    // Check 4 reads the stored code, which is not 6 here although the
    // getter would say double.
    {"doubleCurveStoredOutOfLine", 1, [] { return args(image(kaUINT8_CLASS, {2, 2}), outOfLine(makeCurve({0, 1}))); },
     [](const CallArrays&) { return Sequence{error("trasformArrayMustBeDouble")}; }},
    {"emptyTransformArray", 1, [] { return args(image(kaUINT8_CLASS, {2, 2}), makeArray<double>(kaDOUBLE_CLASS, {0, 0}, {})); },
     [](const CallArrays& a) { return Sequence{isEmpty(a.curve, true), error("emptyTransformArray")}; }},
    {"outOfRangeSecondElement", 1, [] { return args(image(kaUINT8_CLASS, {2, 2}), makeCurve({0.5, 1.5, -1, 0})); },
     [](const CallArrays& a) {
         return Sequence{isEmpty(a.curve, false)} + rangeWalk(a.curve, 4, 2) + Sequence{error("outOfRangeElementsOfTransformArray")};
     }},
    {"warningThenRangeError", 1, [] { return args(image(kaUINT8_CLASS, {2, 2}), complexCurve({0, 0.5, 2})); },
     [](const CallArrays& a) {
         return Sequence{isEmpty(a.curve, false), warning()} + rangeWalk(a.curve, 3, 3) +
                Sequence{error("outOfRangeElementsOfTransformArray")};
     }},
    {"warningThenResult", 1, [] { return args(image(kaDOUBLE_CLASS, {2, 2}), complexCurve({0, 1})); },
     [](const CallArrays& a) {
         return Sequence{isEmpty(a.curve, false), warning()} + rangeWalk(a.curve, 2, 3) +
                Sequence{creation(a.output, kaDOUBLE_CLASS, "2x2")} + bodyAndRun(a, 2, 4, 2);
     }},
    // An unserved class is created with its own code, and refused without
    // asking anything more.
    {"unservedClass", 1, [] { return args(image(kaINT16_CLASS, {3, 2}), makeCurve({0, 1})); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 2) + Sequence{creation(a.output, kaINT16_CLASS, "3x2"), error("unsupportedInputClass")};
     }},
    {"unservedClassAboveTheStoredCodes", 1, [] { return args(image(kaHALF_CLASS, {2, 1}), makeCurve({0, 1})); },
     [](const CallArrays& a) {
         return checksPass(a.curve, 2) +
                Sequence{classGetter(a.image, kaHALF_CLASS), creation(a.output, kaHALF_CLASS, "2x1"), error("unsupportedInputClass")};
     }},
};

// The array the creation returned, as the log names it.
const kaArray_tag* createdArray(const Sequence& calls)
{
    for (const HostCall& call : calls)
        if (call.function == "kaCreateUninitNumericArray")
            return call.array;
    return nullptr;
}

class HostCalls : public testing::TestWithParam<HostCallCase> {};

TEST_P(HostCalls, MatchTheSequenceInOrder)
{
    const HostCallCase& c = GetParam();
    const std::vector<ArrayPtr> owned = c.arguments();
    const std::vector<const kaArray_tag*> inputs = testing_support::inputsOf(owned);

    Sequence calls;
    {
        const kahost::HostCallLog log;
        kahost::CallResult result = testing_support::tonelutModule().call(c.nOutputs, inputs);
        calls = log.calls();
    }
    const CallArrays arrays{inputs[0], inputs.size() > 1 ? inputs[1] : nullptr, createdArray(calls)};
    const Sequence expected = c.expected(arrays);
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t k = 0; k < calls.size(); ++k) {
        EXPECT_EQ(calls[k], expected[k]) << "call " << k << ": " << calls[k].function << " " << calls[k].result
                                         << ", expected " << expected[k].function << " " << expected[k].result;
        EXPECT_EQ(calls[k].thread, std::this_thread::get_id()) << "call " << k << " from another thread";
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, HostCalls, testing::ValuesIn(hostCallCases),
                         [](const testing::TestParamInfo<HostCallCase>& info) { return std::string(info.param.name); });

}  // namespace
