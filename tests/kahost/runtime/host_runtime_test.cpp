// The stand-in host itself: array records, creation failures, the loader.

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "kahost/array.h"
#include "kahost/error.h"
#include "kahost/loader.h"
#include "support/module_fixture.h"

namespace {

// Checks the record of a complex 4 by 3 by 2 array. All 4 * 3 * 2 = 24 elements count once,
// although each has two parts, and kaGetN folds the dimensions after the first into one: 3 * 2 =
// 6.
TEST(HostArrays, RecordDescribesTheArray)
{
    const kahost::ArrayPtr a = kahost::createArray(kaUINT16_CLASS, {4, 3, 2}, kaCOMPLEX);
    EXPECT_EQ(kaGetStoredClassCode(a.get()), kaUINT16_CLASS);
    EXPECT_EQ(kaGetClassID(a.get()), kaUINT16_CLASS);
    EXPECT_EQ(kaGetNumberOfDimensions(a.get()), 3u);
    EXPECT_EQ(a->get_dimensions()[0], 4u);
    EXPECT_EQ(kaGetNumberOfElements(a.get()), 24u);
    EXPECT_EQ(kaGetN(a.get()), 6u);
    EXPECT_TRUE(kaIsComplex(a.get()));
    // The real and imaginary parts are stored apart, not interleaved.
    EXPECT_NE(kaGetData(a.get()), kaGetImagData(a.get()));
    EXPECT_FALSE(kaIsEmpty(a.get()));
}

// For a class such as uint16 the stored code is the class ID itself. For half it lies above
// kaLastDirectClassCode and is no ID, so code that needs the class has to ask kaGetClassID.
TEST(HostArrays, ExtendedClassGoesThroughTheGetter)
{
    const kahost::ArrayPtr a = kahost::createArray(kaHALF_CLASS, {2, 2});
    EXPECT_GT(kaGetStoredClassCode(a.get()), kaLastDirectClassCode);
    EXPECT_EQ(kaGetClassID(a.get()), kaHALF_CLASS);
    EXPECT_EQ(kahost::elementSizeOf(a.get()), 2u);
}

TEST(HostArrays, EveryClassHasItsOwnCode)
{
    // Taken by reference, because the address is compared below: findClass must return this very
    // entry, so two classes sharing a name would fail.
    for (const kahost::ClassInfo& info : kahost::allClasses()) {
        const kahost::ArrayPtr a = kahost::createArray(info.id, {1, 1});
        EXPECT_EQ(kaGetClassID(a.get()), info.id) << info.name;
        EXPECT_EQ(kahost::findClass(info.name), &info);
    }
}

TEST(HostArrays, EmptyArraysStillHaveData)
{
    const kahost::ArrayPtr a = kahost::createArray(kaDOUBLE_CLASS, {0, 0}, kaCOMPLEX);
    EXPECT_TRUE(kaIsEmpty(a.get()));
    EXPECT_TRUE(kaIsComplex(a.get()));
    // An empty list of dimensions is accepted and becomes 0 by 0.
    const kahost::ArrayPtr b = kahost::createArray(kaDOUBLE_CLASS, {});
    EXPECT_EQ(kahost::dimensionsOf(b.get()), (std::vector<std::size_t>{0, 0}));
}

// Each size fails in its own way. huge * 3 overflows the element count. The zero in the second
// would make the product 0, yet it is refused as well. 2^62 doubles can be counted, but their 2^65
// bytes cannot.
TEST(HostArrays, ImpossibleCreationRaisesTheHostError)
{
    const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
    // The count covers the whole process, so it is compared with its value before and not with 0.
    const std::uint64_t aliveBefore = kahost::arraysAlive();
    const struct {
        std::vector<std::size_t> dims;
        kaClassID id;
    } cases[] = {
        {{huge, 3}, kaUINT8_CLASS},
        {{0, huge, huge}, kaUINT8_CLASS},
        {{std::size_t(1) << 62, 1}, kaDOUBLE_CLASS},
        {{std::size_t(1) << 46, 1 << 10}, kaUINT8_CLASS},  // 2^56 bytes: countable, but not to be had
    };
    for (const auto& c : cases) {
        try {
            kahost::createArray(c.id, c.dims);
            ADD_FAILURE() << "expected a host error";
        } catch (const kahost::Error& e) {
            EXPECT_EQ(e.identifier().rfind("kahost:array:", 0), 0u) << e.identifier();
        }
    }
    // 99 is no class, and the host must refuse it before an array exists; the count below shows
    // that no failed creation left one behind.
    EXPECT_THROW(kahost::createArray(static_cast<kaClassID>(99), {1, 1}), kahost::Error);
    EXPECT_EQ(kahost::arraysAlive(), aliveBefore);
}

TEST(HostArrays, ModulesCreateArraysOnlyDuringACall)
{
    const std::size_t dims[] = {1, 1};
    // Valid arguments, so the refusal comes only from there being no module call under way.
    EXPECT_THROW(kaCreateUninitNumericArray(2, dims, kaDOUBLE_CLASS, kaREAL), kahost::Error);
}

// A lent array points at the lender's memory without copying it, and runs the callback once when
// it is freed. Until then the lender has to keep the memory alive.
TEST(HostArrays, LentArraysUseTheLendersMemoryAndTellItWhenFreed)
{
    std::vector<std::uint16_t> plane(6, 7);
    int released = 0;
    const std::uint64_t aliveBefore = kahost::arraysAlive();
    {
        const kahost::ArrayPtr a =
            kahost::lendArray(kaUINT16_CLASS, {2, 3}, plane.data(), nullptr, [&] { ++released; });
        EXPECT_EQ(kaGetData(a.get()), plane.data());
        EXPECT_EQ(kaGetNumberOfElements(a.get()), 6u);
        EXPECT_EQ(kaGetN(a.get()), 3u);
        EXPECT_FALSE(kaIsComplex(a.get()));
        EXPECT_TRUE(kahost::isLent(a.get()));
        EXPECT_EQ(kahost::arraysAlive(), aliveBefore + 1);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(kahost::arraysAlive(), aliveBefore);
    // Freeing the array leaves the lender's samples as they were.
    EXPECT_EQ(plane, std::vector<std::uint16_t>(6, 7));

    // When the loan itself is refused the callback does not run, so the count stays at 1 and the
    // memory is still the lender's to release.
    EXPECT_THROW(kahost::lendArray(kaClassID(99), {1, 1}, plane.data(), nullptr, [&] { ++released; }), kahost::Error);
    EXPECT_EQ(released, 1);
}

TEST(HostLoader, PresetOutputTakesTheResultOnlyWhenItMatches)
{
    using testing_support::tonelutModule;
    const kahost::ArrayPtr image =
        testing_support::makeArray<std::uint8_t>(kaUINT8_CLASS, {2, 3}, {0, 1, 2, 253, 254, 255});
    // An inverting curve with one entry for each uint8 value: entry 2 is 1 - 2/255 = 253/255, so
    // pixel 2 becomes 253 and pixel 253 becomes 2.
    std::vector<double> invert(256);
    for (std::size_t k = 0; k < invert.size(); ++k)
        invert[k] = 1.0 - double(k) / 255.0;
    const kahost::ArrayPtr curve = testing_support::makeCurve(invert);

    // A preset is used only if its class and its dimensions both match exactly. {2, 3, 1} holds
    // the same six elements as {2, 3} and is still turned down.
    const struct {
        kaClassID id;
        std::vector<std::size_t> dims;
        bool used;
    } cases[] = {
        {kaUINT8_CLASS, {2, 3}, true},
        {kaUINT8_CLASS, {2, 3, 1}, false},
        {kaUINT8_CLASS, {3, 2}, false},
        {kaUINT16_CLASS, {2, 3}, false},
    };
    for (const auto& c : cases) {
        // Six uint16 values are 12 bytes, enough for any of the cases, the uint8 ones included.
        std::vector<std::uint16_t> memory(6, 0);
        int released = 0;
        const std::uint64_t aliveBefore = kahost::arraysAlive();
        kahost::ArrayPtr preset = kahost::lendArray(c.id, c.dims, memory.data(), nullptr, [&] { ++released; });
        // Kept before the array is moved into the call, to tell afterwards whether the output is
        // that same array.
        const kaArray_tag* lent = preset.get();
        kahost::CallResult result = tonelutModule().call(1, {image.get(), curve.get()}, std::move(preset));
        ASSERT_FALSE(result.error.has_value());
        EXPECT_EQ(result.output.get() == lent, c.used);
        // A preset that was not used has been freed by the time the call returns. A used one lives
        // on as the output and is freed by the reset below, so both end with one release.
        EXPECT_EQ(released, c.used ? 0 : 1);
        EXPECT_EQ(testing_support::contentsOf<std::uint8_t>(result.output.get()),
                  (std::vector<std::uint8_t>{255, 254, 253, 2, 1, 0}));
        result.output.reset();
        EXPECT_EQ(released, 1);
        EXPECT_EQ(kahost::arraysAlive(), aliveBefore);
        if (!c.used) {
            // A preset turned down must not have been written to either.
            EXPECT_EQ(memory, std::vector<std::uint16_t>(6, 0));
        }
    }

    // A call that fails hands nothing back and releases the preset.
    std::vector<std::uint8_t> memory(6, 9);
    int released = 0;
    // The same image, curve and matching preset as in the first case; only the first argument
    // differs, 2 for 1, so the failure does not come from the preset.
    kahost::CallResult failed =
        tonelutModule().call(2, {image.get(), curve.get()},
                             kahost::lendArray(kaUINT8_CLASS, {2, 3}, memory.data(), nullptr, [&] { ++released; }));
    EXPECT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.output, nullptr);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(memory, std::vector<std::uint8_t>(6, 9));
}

TEST(HostLoader, TellsTheModulesErrorFromTheHostsOwnFailure)
{
    using testing_support::tonelutModule;
    const kahost::ArrayPtr curve = kahost::createArray(kaDOUBLE_CLASS, {2, 1});
    kahost::dataOf<double>(curve.get())[1] = 1.0;

    // The module's own refusal, raised through kaErrMsgId.
    const kahost::CallResult refused = tonelutModule().call(1, {curve.get()});
    // Asserted, because the optional is dereferenced next.
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_EQ(refused.error->identifier, "pixkit:tonelut:invalidInputArgs");
    EXPECT_FALSE(refused.error->fromHost);

    // An image record whose output the host cannot make: the module asks
    // for it and the host's array library fails, inside the call.
    unsigned char pixel = 0;
    // The record claims 2^31 * 2^31 = 2^62 pixels with a single byte behind them, which costs no
    // memory. It works only because creating the output fails before any pixel is read.
    const std::size_t side = std::size_t(1) << 31;
    const kahost::ArrayPtr huge = kahost::lendArray(kaUINT8_CLASS, {side, side}, &pixel);
    const kahost::CallResult failed = tonelutModule().call(1, {huge.get(), curve.get()});
    ASSERT_TRUE(failed.error.has_value());
    EXPECT_EQ(failed.error->identifier.rfind("kahost:array:", 0), 0u) << failed.error->identifier;
    EXPECT_TRUE(failed.error->fromHost);
}

TEST(HostLoader, MissingModuleNamesThePath)
{
    try {
        kahost::Module::load("/nonexistent/none.kax");
        ADD_FAILURE();
    } catch (const kahost::Error& e) {
        EXPECT_EQ(e.identifier(), "kahost:loader:cannotOpen");
        // The text has to name the path, since the identifier alone does not say which module is
        // missing.
        EXPECT_NE(std::string(e.text()).find("/nonexistent/none.kax"), std::string::npos);
    }
}

TEST(HostLoader, LibraryWithoutEntryPointIsRefused)
{
    // The runtime is a library that exists but is no module, so this reaches a later refusal than
    // the missing file above.
    EXPECT_THROW(kahost::Module::load(KAHOST_RUNTIME_PATH), kahost::Error);
}

}  // namespace
