// Calls of the module on a thread with a 64 KiB stack, each class with its
// longest tables: right results, and the stack used no deeper than a
// tiny call's plus 32 KiB.

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "support/module_fixture.h"
#include "support/reference.h"

namespace {

using testing_support::makeCurve;
using testing_support::tonelutModule;

constexpr std::size_t stackBytes = 64 * 1024;
constexpr std::size_t depthAllowed = 32 * 1024;
constexpr unsigned char untouched = 0xa5;

void* runWork(void* work)
{
    (*static_cast<std::function<void()>*>(work))();
    return nullptr;
}

// Runs `work` on a new thread whose stack is `stackBytes` above a guard
// page (an overflow faults), and returns how many bytes of it were written:
// the thread's own records at its top, and its deepest frames.
std::size_t stackDepthOf(std::function<void()> work)
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    void* mapping =
        ::mmap(nullptr, page + stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    EXPECT_NE(mapping, MAP_FAILED);
    if (mapping == MAP_FAILED)
        return 0;
    EXPECT_EQ(::mprotect(mapping, page, PROT_NONE), 0);
    unsigned char* stack = static_cast<unsigned char*>(mapping) + page;
    std::memset(stack, untouched, stackBytes);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, stack, stackBytes);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, runWork, &work);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(started, 0);
    if (started == 0)
        pthread_join(thread, nullptr);

    std::size_t below = 0;
    while (below < stackBytes && stack[below] == untouched)
        ++below;
    ::munmap(mapping, page + stackBytes);
    return stackBytes - below;
}

// The output of one call made on a small-stack thread, and the stack depth.
struct SmallStackCall {
    kahost::ArrayPtr output;
    std::size_t depth;
};

SmallStackCall callOnSmallStack(const kaArray_tag* image, const kaArray_tag* curve)
{
    SmallStackCall call{};
    call.depth = stackDepthOf([&] {
        kahost::CallResult result = tonelutModule().call(1, {image, curve});
        EXPECT_FALSE(result.error.has_value()) << (result.error ? result.error->text : "");
        call.output = std::move(result.output);
    });
    return call;
}

struct LongCurveCase {
    const char* name;
    kaClassID id;
    std::size_t curveLength;
    std::size_t elements;  // enough for the plan to fill its longest table
};

// uint16's table of every pixel value's result is planned from 2^23
// elements on (the curve 65536 long is read directly, a longer one scaled);
// single's float curve from four times the curve's length.
const LongCurveCase longCurveCases[] = {
    {"uint8", kaUINT8_CLASS, 65536, 1 << 20},    {"uint16Direct", kaUINT16_CLASS, 65536, 1 << 23},
    {"uint16", kaUINT16_CLASS, 100001, 1 << 23}, {"double", kaDOUBLE_CLASS, 1 << 20, 1 << 20},
    {"single", kaSINGLE_CLASS, 65536, 1 << 20},  {"singleLonger", kaSINGLE_CLASS, 1 << 20, 1 << 20},
};

// Every pixel value in turn, or floating values from -0.1 to 1.1.
kahost::ArrayPtr imageOf(kaClassID id, std::size_t elements)
{
    kahost::ArrayPtr image = kahost::createArray(id, {elements / 1024, 1024});
    for (std::size_t k = 0; k < elements; ++k) {
        const double x = double(k % 2400) / 2000 - 0.1;
        switch (id) {
        case kaUINT8_CLASS: kahost::dataOf<std::uint8_t>(image.get())[k] = std::uint8_t(k); break;
        case kaUINT16_CLASS: kahost::dataOf<std::uint16_t>(image.get())[k] = std::uint16_t(k * 40503); break;
        case kaDOUBLE_CLASS: kahost::dataOf<double>(image.get())[k] = x; break;
        default: kahost::dataOf<float>(image.get())[k] = float(x); break;
        }
    }
    return image;
}

// The first element of `output` that differs from the reference, or "".
std::string firstWrong(kaClassID id, const kaArray_tag* image, const kaArray_tag* output,
                       const std::vector<double>& lut)
{
    const std::uint64_t n = kaGetNumberOfElements(image);
    const std::uint64_t last = lut.size() - 1;
    for (std::uint64_t k = 0; k < n; ++k) {
        bool same = true;
        switch (id) {
        case kaUINT8_CLASS:
            same = kahost::dataOf<std::uint8_t>(output)[k] ==
                   reference::integerResult(kahost::dataOf<std::uint8_t>(image)[k], 255, lut);
            break;
        case kaUINT16_CLASS:
            same = kahost::dataOf<std::uint16_t>(output)[k] ==
                   reference::integerResult(kahost::dataOf<std::uint16_t>(image)[k], 65535, lut);
            break;
        case kaDOUBLE_CLASS:
            same = reference::bitsOf(kahost::dataOf<double>(output)[k]) ==
                   reference::bitsOf(lut[reference::doubleIndex(kahost::dataOf<double>(image)[k], last)]);
            break;
        default:
            same = reference::bitsOf(kahost::dataOf<float>(output)[k]) ==
                   reference::bitsOf(float(lut[reference::singleIndex(kahost::dataOf<float>(image)[k], last)]));
            break;
        }
        if (!same)
            return "element " + std::to_string(k);
    }
    return "";
}

class SmallStack : public testing::TestWithParam<LongCurveCase> {};

TEST_P(SmallStack, LongestTablesMapRightWithinTheStackBound)
{
    const LongCurveCase& c = GetParam();
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> lut(c.curveLength);
    for (double& v : lut)
        v = unit(random);
    const kahost::ArrayPtr curve = makeCurve(lut);
    const kahost::ArrayPtr image = imageOf(c.id, c.elements);
    tonelutModule();  // loaded here, not on the small stack

    // The same call path with nothing worth a table: a small image and a
    // one-element curve.
    const kahost::ArrayPtr tinyImage = imageOf(kaUINT8_CLASS, 1024);
    const kahost::ArrayPtr tinyCurve = makeCurve({0.5});
    const std::size_t tinyDepth = callOnSmallStack(tinyImage.get(), tinyCurve.get()).depth;

    const SmallStackCall call = callOnSmallStack(image.get(), curve.get());
    ASSERT_NE(call.output, nullptr);
    EXPECT_EQ(firstWrong(c.id, image.get(), call.output.get(), lut), "");
    EXPECT_LE(call.depth, tinyDepth + depthAllowed) << "a tiny call took " << tinyDepth << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Classes, SmallStack, testing::ValuesIn(longCurveCases),
                         [](const testing::TestParamInfo<LongCurveCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
