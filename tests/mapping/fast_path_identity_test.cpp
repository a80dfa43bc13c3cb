// Every loop the bodies may choose (vector loops, per-piece tables, scalar
// tails) against the reference arithmetic: all uint8 and uint16 values and
// a dense sweep of floating values, over curve lengths on both sides of
// each threshold. Built twice: with runtime dispatch, and scalar only.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kahost/array.h"
#include "mapping/compute_functor_double_single_array.h"
#include "mapping/compute_functor_uint_array.h"
#include "parallel/run_over_columns.h"
#include "support/reference.h"

namespace {

std::vector<double> curveOf(std::size_t n)
{
    std::mt19937_64 random(n);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> curve(n);
    for (double& v : curve)
        v = unit(random);
    // Values whose scaled form lands exactly on a half, and the specials.
    double signalling, negativeQuiet;
    const std::uint64_t signallingBits = 0x7ff0000000000321ull, negativeQuietBits = 0xfff8000000000123ull;
    std::memcpy(&signalling, &signallingBits, sizeof signalling);
    std::memcpy(&negativeQuiet, &negativeQuietBits, sizeof negativeQuiet);
    const double specials[] = {
        0.0,        1.0,          -0.0, std::numeric_limits<double>::quiet_NaN(), 127.5 / 255, 0.5, 32767.5 / 65535,
        signalling, negativeQuiet};
    for (std::size_t k = 0; k < std::size(specials); ++k)
        curve[(k * 104729) % n] = specials[k];
    return curve;
}

template <typename T, typename Body>
kahost::ArrayPtr mapWith(const std::vector<T>& values, std::size_t rows, const Body& body, kaClassID id)
{
    kahost::ArrayPtr image = kahost::createArray(id, {rows, values.size() / rows});
    std::memcpy(kaGetData(image.get()), values.data(), values.size() * sizeof(T));
    kahost::ArrayPtr output = kahost::createArray(id, {rows, values.size() / rows});
    vrk::runOverColumns<T>(image.get(), output.get(), body);
    return output;
}

// The same through pieces of exactly one column of `rows` elements each, so
// that the loops a body chooses by piece length are known: the values are
// padded with copies of the first to whole columns, and the padding's
// results are dropped.
template <typename T, typename Body>
std::vector<T> mapColumnByColumn(std::vector<T> values, std::size_t rows, const Body& body, kaClassID id)
{
    const std::size_t count = values.size();
    values.resize((count + rows - 1) / rows * rows, values[0]);
    kahost::ArrayPtr image = kahost::createArray(id, {rows, values.size() / rows});
    std::memcpy(kaGetData(image.get()), values.data(), values.size() * sizeof(T));
    kahost::ArrayPtr output = kahost::createArray(id, {rows, values.size() / rows});
    // A grain of 0 leaves only the whole-column rule, so splitting goes on
    // down to single columns.
    std::vector<vrk::ColumnPiece<T>> pieces{vrk::ColumnPiece<T>(vrk::SplittableArrayWrapper<T>(image.get(), 0),
                                                                vrk::SplittableArrayWrapper<T>(output.get(), 0))};
    while (!pieces.empty()) {
        vrk::ColumnPiece<T> piece = pieces.back();
        pieces.pop_back();
        if (piece.is_divisible()) {
            pieces.push_back(vrk::ColumnPiece<T>(piece, tbb::split()));
            pieces.push_back(piece);
        } else {
            EXPECT_EQ(std::size_t(piece.first.end() - piece.first.begin()), rows);
            body(piece);
        }
    }
    const T* mapped = kahost::dataOf<T>(output.get());
    return std::vector<T>(mapped, mapped + count);
}

using Uint8Body = ComputeFunctorUintArray<unsigned char>;
using Uint16Body = ComputeFunctorUintArray<unsigned short>;

// Every plan a body can run here: each row of its kernel table that
// serves on this processor, with ordinary and with streaming stores.
// `tables` must outlive the bodies.
template <typename Body>
std::vector<Body> everyPlan(const Body& body, typename Body::CallTables& tables)
{
    std::vector<Body> plans;
    for (const auto& kernel : Body::kernels)
        if (body.serves(kernel))
            for (bool stream : {false, true})
                if (!stream || kernel.streams())
                    plans.push_back(body.plannedAs(kernel, stream, tables));
    return plans;
}

const std::size_t integerCurveLengths[] = {1, 2, 3, 255, 256, 257, 4095, 4096, 4097, 65535, 65536, 65537, 200000};

TEST(FastPathIdentity, EveryUint8Value)
{
    std::vector<unsigned char> values(256 * 97);  // every value, then again at every offset mod 32
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<unsigned char>((k * 7 + k / 256) % 256);
    for (std::size_t n : integerCurveLengths) {
        const std::vector<double> lut = curveOf(n);
        Uint8Body::CallTables tables;
        const std::vector<Uint8Body> plans = everyPlan(Uint8Body(lut.data(), 255.0, n - 1), tables);
        for (std::size_t b = 0; b < plans.size(); ++b) {
            for (std::size_t rows : {std::size_t(1), std::size_t(97), values.size()}) {
                const kahost::ArrayPtr out = mapWith(values, rows, plans[b], kaUINT8_CLASS);
                const unsigned char* mapped = kahost::dataOf<unsigned char>(out.get());
                for (std::size_t k = 0; k < values.size(); ++k)
                    ASSERT_EQ(mapped[k], reference::integerResult(values[k], 255, lut))
                        << "n " << n << " plan " << plans[b].plannedKernel().name << " stream "
                        << plans[b].streamsOutput() << " value " << +values[k];
            }
        }
    }
}

TEST(FastPathIdentity, EveryUint16Value)
{
    std::vector<unsigned short> values(65536 + 13);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<unsigned short>(k * 40503u);  // a permutation of all values, odd tail
    for (std::size_t n : integerCurveLengths) {
        const std::vector<double> lut = curveOf(n);
        const auto tables = std::make_unique<Uint16Body::CallTables>();
        const std::vector<Uint16Body> bodies = everyPlan(Uint16Body(lut.data(), 65535.0, n - 1), *tables);
        for (std::size_t b = 0; b < bodies.size(); ++b) {
            for (std::size_t rows : {std::size_t(1), std::size_t(101), values.size()}) {
                const kahost::ArrayPtr out = mapWith(values, rows, bodies[b], kaUINT16_CLASS);
                const unsigned short* mapped = kahost::dataOf<unsigned short>(out.get());
                for (std::size_t k = 0; k < values.size(); ++k)
                    ASSERT_EQ(mapped[k], reference::integerResult(values[k], 65535, lut))
                        << "n " << n << " plan " << bodies[b].plannedKernel().name << " stream "
                        << bodies[b].streamsOutput() << " rows " << rows << " value " << values[k];
            }
            // Short pieces, whose start is not aligned for streaming stores.
            const std::vector<unsigned short> mapped = mapColumnByColumn(values, 101, bodies[b], kaUINT16_CLASS);
            for (std::size_t k = 0; k < values.size(); ++k)
                ASSERT_EQ(mapped[k], reference::integerResult(values[k], 65535, lut))
                    << "n " << n << " plan " << bodies[b].plannedKernel().name << " stream "
                    << bodies[b].streamsOutput() << " pieces of 101, value " << values[k];
        }
    }
}

#if !defined(TONELUT_SCALAR_ONLY)
// The short-curve loops' integer indices against the exact nearest index,
// for every pixel value and every last index each serves, read through
// result tables that hold the index itself: int32 results for the
// gathering loop, result bytes for the byte-curve loop.
TEST(FastPathIdentity, ShortCurveIndicesAreExact)
{
    if (tonelut_detail::chosenInstructionSet() != tonelut_detail::InstructionSet::avx2)
        GTEST_SKIP() << "no AVX2 here";
    std::vector<std::uint16_t> values(65536);
    std::iota(values.begin(), values.end(), std::uint16_t(0));
    std::vector<std::int32_t> identity(4096);
    std::iota(identity.begin(), identity.end(), 0);
    std::vector<std::uint8_t> lowBytes(256), highBytes(256, 0);
    std::iota(lowBytes.begin(), lowBytes.end(), std::uint8_t(0));
    using Loop = std::function<std::size_t(std::uint16_t*, std::uint64_t)>;
    const struct {
        const char* name;
        std::uint64_t maxLastIndex;
        Loop run;
    } loops[] = {
        {"short curve", 4095,
         [&](std::uint16_t* out, std::uint64_t last) {
             return tonelut_detail::mapUint16ShortCurveAvx2<false>(values.data(), out, values.size(), identity.data(),
                                                                   last);
         }},
        {"byte curve", 255,
         [&](std::uint16_t* out, std::uint64_t last) {
             return tonelut_detail::mapUint16ByteCurveAvx2<false>(values.data(), out, values.size(), lowBytes.data(),
                                                                  highBytes.data(), last);
         }},
    };
    std::vector<std::uint16_t> index(values.size());
    for (const auto& loop : loops)
        for (std::uint64_t last = 0; last <= loop.maxLastIndex; ++last) {
            ASSERT_EQ(loop.run(index.data(), last), values.size()) << loop.name;
            for (std::uint64_t p = 0; p < values.size(); ++p)
                if (index[p] != (2 * p * last + 65535) / (2 * 65535))
                    FAIL() << loop.name << ": last index " << last << " pixel " << p << " gives " << index[p];
        }
}
#endif

const std::size_t floatingCurveLengths[] = {1, 2, 3, 256, 1000, 4095, 4096, 4097, 65536, 1000003};

// A dense sweep of [-0.01, 1.01] by bit pattern, the values nearest to
// every half-step of the curve, and the specials.
template <typename T>
std::vector<T> floatingSweep(std::size_t n)
{
    using Bits = std::conditional_t<std::is_same<T, float>::value, std::uint32_t, std::uint64_t>;
    std::vector<T> values;
    const T top = T(1.01);
    Bits from, to;
    const T zero = 0;
    std::memcpy(&from, &zero, sizeof(T));
    std::memcpy(&to, &top, sizeof(T));
    const Bits stride = (to - from) / 400000 + 1;
    for (Bits b = from; b <= to; b += stride) {
        T v;
        std::memcpy(&v, &b, sizeof(T));
        values.push_back(v);
        values.push_back(-v / 100);
    }
    const std::size_t halves = std::min<std::size_t>(n, 5000);
    for (std::size_t k = 0; k < halves; ++k) {
        T x = T((double(k) + 0.5) / double(std::max<std::size_t>(n - 1, 1)));
        for (int step = 0; step < 3; ++step) {
            values.push_back(x);
            values.push_back(std::nextafter(x, T(2)));
            x = std::nextafter(x, T(-1));
        }
    }
    for (T v : {T(0), T(-0.0), T(1), std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                std::numeric_limits<T>::quiet_NaN(), std::nextafter(T(1), T(2)), T(1e30), T(-1e30)})
        values.push_back(v);
    while (values.size() % 8 != 3)  // leave a tail for the scalar loop
        values.push_back(T(0.25));
    return values;
}

// Each plan for each curve length, through TBB's pieces, through one piece
// of every value and through short pieces of one column each.
template <typename T>
void expectFloatingIdentity(kaClassID id)
{
    for (std::size_t n : floatingCurveLengths) {
        const std::vector<double> lut = curveOf(n);
        const std::vector<T> values = floatingSweep<T>(n);
        typename ComputeFunctorDoubleSingleArray<T>::CallTables tables;
        const std::vector<ComputeFunctorDoubleSingleArray<T>> plans =
            everyPlan(ComputeFunctorDoubleSingleArray<T>(lut.data(), n - 1), tables);
        for (std::size_t b = 0; b < plans.size(); ++b) {
            const kahost::ArrayPtr split = mapWith(values, 1, plans[b], id);
            const kahost::ArrayPtr whole = mapWith(values, values.size(), plans[b], id);
            const std::vector<T> mappedShort = mapColumnByColumn(values, 61, plans[b], id);
            const T* const results[] = {kahost::dataOf<T>(split.get()), kahost::dataOf<T>(whole.get()),
                                        mappedShort.data()};
            for (std::size_t r = 0; r < std::size(results); ++r) {
                for (std::size_t k = 0; k < values.size(); ++k) {
                    const std::uint64_t i = std::is_same<T, double>::value
                                                ? reference::doubleIndex(double(values[k]), n - 1)
                                                : reference::singleIndex(float(values[k]), n - 1);
                    ASSERT_EQ(reference::bitsOf(results[r][k]), reference::bitsOf(T(lut[i])))
                        << "n " << n << " plan " << plans[b].plannedKernel().name << " stream "
                        << plans[b].streamsOutput() << " pieces " << r << " value " << values[k] << " expected index "
                        << i;
                }
            }
        }
    }
}

TEST(FastPathIdentity, DoubleSweep) { expectFloatingIdentity<double>(kaDOUBLE_CLASS); }
TEST(FastPathIdentity, SingleSweep) { expectFloatingIdentity<float>(kaSINGLE_CLASS); }

// A curve of `length` doubles of which only the elements marked are
// readable: the rest is reserved address space, committing no memory even
// where the kernel does not overcommit, and any read of it faults. So
// curves of billions of elements fit any machine, and a loop that reads
// an element the reference does not read crashes the test.
class SparseCurve {
public:
    explicit SparseCurve(std::size_t length) : bytes(length * sizeof(double))
    {
        void* mapped = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data = mapped == MAP_FAILED ? nullptr : static_cast<double*>(mapped);
    }
    ~SparseCurve()
    {
        if (data != nullptr)
            munmap(data, bytes);
    }
    SparseCurve(const SparseCurve&) = delete;
    SparseCurve& operator=(const SparseCurve&) = delete;

    // Makes element i readable, with the others on its page 0, and sets it.
    void mark(std::uint64_t i, double value)
    {
        const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(data + i) / page * page;
        ASSERT_EQ(mprotect(reinterpret_cast<void*>(at), page, PROT_READ | PROT_WRITE), 0);
        data[i] = value;
    }

    std::size_t bytes;
    double* data;
};

// Probes repeated so that each reaches the vector loops, then the first
// few once more as the scalar tail.
template <typename T>
std::vector<T> withScalarTail(const std::vector<T>& probes)
{
    std::vector<T> values;
    for (int copy = 0; copy < 8; ++copy)
        values.insert(values.end(), probes.begin(), probes.end());
    values.insert(values.end(), probes.begin(), probes.begin() + std::min<std::size_t>(7, probes.size()));
    return values;
}

// Each curve index the reference reads gets its own value, exact in float
// and apart after scaling to uint8; other elements of their pages read 0.
void markIndices(SparseCurve& curve, const std::vector<std::uint64_t>& indices)
{
    std::map<std::uint64_t, double> marks;
    for (std::uint64_t i : indices)
        marks.emplace(i, double(marks.size() + 1) / 64);
    for (const auto& [i, mark] : marks)
        curve.mark(i, mark);
}

// Last indices at the edges of what the 32-bit vector loops and a float
// conversion of the last index can hold.
const std::uint64_t boundaryLastIndices[] = {
    (std::uint64_t(1) << 24) + 1,  // rounds down as a float
    (std::uint64_t(1) << 24) + 3,  // rounds up as a float
    0x7fffffbf,                    // the largest whose float is below 2^31
    0x7fffffc0,                    // rounds to 2^31 as a float
    0x7ffffffe,
    0x7fffffff,
};

template <typename T>
void expectLongCurveIndicesInside(kaClassID id)
{
    const std::vector<T> probes = {T(1),
                                   T(2),
                                   std::numeric_limits<T>::infinity(),
                                   std::nextafter(T(1), T(0)),
                                   T(0.5),
                                   T(0),
                                   T(-1),
                                   std::numeric_limits<T>::quiet_NaN(),
                                   T(1) / T(3),
                                   T(1e-7)};
    const std::vector<T> values = withScalarTail(probes);
    for (std::uint64_t last : boundaryLastIndices) {
        SparseCurve curve(last + 1);
        ASSERT_NE(curve.data, nullptr) << "cannot reserve a curve of " << last + 1 << " elements";
        const auto indexOf = [last](T x) {
            return std::is_same<T, double>::value ? reference::doubleIndex(double(x), last)
                                                  : reference::singleIndex(float(x), last);
        };
        std::vector<std::uint64_t> indices;
        for (T x : probes)
            indices.push_back(indexOf(x));
        markIndices(curve, indices);
        typename ComputeFunctorDoubleSingleArray<T>::CallTables tables;
        for (const auto& plan : everyPlan(ComputeFunctorDoubleSingleArray<T>(curve.data, last), tables)) {
            const kahost::ArrayPtr out = mapWith(values, 1, plan, id);
            const T* mapped = kahost::dataOf<T>(out.get());
            for (std::size_t k = 0; k < values.size(); ++k)
                ASSERT_EQ(reference::bitsOf(mapped[k]), reference::bitsOf(T(curve.data[indexOf(values[k])])))
                    << "last index " << last << " value " << values[k];
        }
    }
}

TEST(FastPathIdentity, DoubleLongCurveIndicesStayInside) { expectLongCurveIndicesInside<double>(kaDOUBLE_CLASS); }
TEST(FastPathIdentity, SingleLongCurveIndicesStayInside) { expectLongCurveIndicesInside<float>(kaSINGLE_CLASS); }

TEST(FastPathIdentity, Uint16LongCurveIndicesStayInside)
{
    const std::vector<unsigned short> probes = {65535, 0, 1, 65534, 32767, 32768, 257, 40000};
    const std::vector<unsigned short> values = withScalarTail(probes);
    for (std::uint64_t last : boundaryLastIndices) {
        SparseCurve curve(last + 1);
        ASSERT_NE(curve.data, nullptr) << "cannot reserve a curve of " << last + 1 << " elements";
        std::vector<std::uint64_t> indices;
        for (unsigned short p : probes)
            indices.push_back(reference::integerIndex(p, 65535, last));
        markIndices(curve, indices);
        // Filling a call table reads elements no probe reads; the plans
        // without one read only the probes' elements.
        const Uint16Body body(curve.data, 65535.0, last);
        const auto tables = std::make_unique<Uint16Body::CallTables>();
        for (const auto& kernel : Uint16Body::kernels) {
            if (kernel.table != Uint16Body::Table::none || !body.serves(kernel))
                continue;
            for (bool stream : {false, true}) {
                if (stream && !kernel.streams())
                    continue;
                const kahost::ArrayPtr out =
                    mapWith(values, 1, body.plannedAs(kernel, stream, *tables), kaUINT16_CLASS);
                const unsigned short* mapped = kahost::dataOf<unsigned short>(out.get());
                for (std::size_t k = 0; k < values.size(); ++k)
                    ASSERT_EQ(mapped[k], reference::scaledValue(
                                             curve.data[reference::integerIndex(values[k], 65535, last)], 65535))
                        << "last index " << last << " kernel " << kernel.name << " value " << values[k];
            }
        }
    }
}

// Whether `name` is a row of Body's kernel table.
template <typename Body>
bool hasKernel(const std::string& name)
{
    return std::any_of(std::begin(Body::kernels), std::end(Body::kernels),
                       [&](const auto& kernel) { return kernel.name == name; });
}

// What a call's plan picks, by image and curve length: the vector loops
// wherever they serve, and the plain ones on a processor without them.
TEST(CallPlan, PicksTheLoopForTheImage)
{
    const bool avx2 = tonelut_detail::chosenInstructionSet() == tonelut_detail::InstructionSet::avx2;
    std::vector<double> lut(65537, 0.5);
    const struct {
        std::size_t count;
        std::size_t curveLength;
        std::string withAvx2;
        std::string without;
        bool stream;
    } uint16Cases[] = {
        {1024, 256, "avx2ByteCurve", "elements", false},
        {1023, 256, "avx2CurveLoads", "elements", false},       // too short to scale the curve first
        {1 << 20, 65536, "avx2CurveLoads", "elements", false},  // direct path
        {1 << 23, 256, "avx2ByteCurve", "elements", true},
        {1028, 257, "avx2ShortCurve", "elements", false},  // indices past a byte
        {1 << 23, 4096, "avx2ShortCurve", "elements", true},
        {1 << 23, 4097, "pixelTable", "pixelTable", true},
        {1 << 24, 65536, "pixelTable", "pixelTable", true},
        {(1 << 23) - 1, 65537, "avx2CurveLoads", "elements", false},  // no streaming form
    };
    const auto tables16 = std::make_unique<Uint16Body::CallTables>();
    for (const auto& c : uint16Cases) {
        ASSERT_TRUE(hasKernel<Uint16Body>(c.withAvx2) && hasKernel<Uint16Body>(c.without));
        const Uint16Body plan = Uint16Body(lut.data(), 65535.0, c.curveLength - 1).plannedFor(c.count, *tables16);
        EXPECT_EQ(plan.plannedKernel().name, avx2 ? c.withAvx2 : c.without)
            << "count " << c.count << " curve " << c.curveLength;
        // The table loop's streaming stores are plain x86-64; the others' are AVX2.
        const bool streams = c.stream && (avx2 || plan.plannedKernel().name == std::string("pixelTable"));
        EXPECT_EQ(plan.streamsOutput(), streams) << "count " << c.count << " curve " << c.curveLength;
    }

    Uint8Body::CallTables tables8;
    const Uint8Body plan8 = Uint8Body(lut.data(), 255.0, 255).plannedFor(1 << 24, tables8);
    ASSERT_TRUE(hasKernel<Uint8Body>("avx2ByteTable") && hasKernel<Uint8Body>("pixelTable"));
    EXPECT_EQ(plan8.plannedKernel().name, std::string(avx2 ? "avx2ByteTable" : "pixelTable"));
    EXPECT_FALSE(plan8.streamsOutput());

    using Single = ComputeFunctorDoubleSingleArray<float>;
    using Double = ComputeFunctorDoubleSingleArray<double>;
    const struct {
        std::size_t count;
        std::size_t curveLength;
        std::string withAvx2;
    } singleCases[] = {
        {1024, 256, "avx2FloatCurve"},       {1023, 256, "avx2SingleCurve"},
        {1 << 20, 65536, "avx2FloatCurve"},  {(1 << 18) - 1, 65536, "avx2SingleCurve"},
        {1 << 20, 65537, "avx2SingleCurve"},
    };
    Single::CallTables tablesSingle;
    for (const auto& c : singleCases) {
        ASSERT_TRUE(hasKernel<Single>(c.withAvx2) && hasKernel<Single>("elements"));
        EXPECT_EQ(Single(lut.data(), c.curveLength - 1).plannedFor(c.count, tablesSingle).plannedKernel().name,
                  avx2 ? c.withAvx2 : std::string("elements"))
            << "count " << c.count << " curve " << c.curveLength;
    }
    Double::CallTables tablesDouble;
    ASSERT_TRUE(hasKernel<Double>("avx2Double") && hasKernel<Double>("elements"));
    EXPECT_EQ(Double(lut.data(), 65536).plannedFor(10, tablesDouble).plannedKernel().name,
              std::string(avx2 ? "avx2Double" : "elements"));
}

// Kernels are told apart by name in messages and benchmarks, and a body
// as constructed runs the last row, the arithmetic itself.
template <typename Body>
void expectDistinctNamesEndingInTheArithmetic(const Body& body)
{
    std::set<std::string> names;
    for (const auto& kernel : Body::kernels)
        EXPECT_TRUE(names.insert(kernel.name).second) << kernel.name;
    EXPECT_EQ(&body.plannedKernel(), &Body::kernels[std::size(Body::kernels) - 1]);
    EXPECT_EQ(body.plannedKernel().name, std::string("elements"));
}

TEST(CallPlan, KernelTablesNameEachRowOnce)
{
    const double lut[2] = {0, 1};
    expectDistinctNamesEndingInTheArithmetic(Uint8Body(lut, 255.0, 1));
    expectDistinctNamesEndingInTheArithmetic(Uint16Body(lut, 65535.0, 1));
    expectDistinctNamesEndingInTheArithmetic(ComputeFunctorDoubleSingleArray<double>(lut, 1));
    expectDistinctNamesEndingInTheArithmetic(ComputeFunctorDoubleSingleArray<float>(lut, 1));
}

}  // namespace
