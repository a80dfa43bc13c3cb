// Benchmarks of the module beside its floor (a parallel copy of the same
// bytes), OpenCV's LUT and the plain scalar arithmetic, on the same buffers
// and with the same thread count.

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "kahost/array.h"
#include "kahost/loader.h"
#include "mapping/compute_functor_double_single_array.h"
#include "mapping/compute_functor_uint_array.h"
#include "mapping/map_image.h"

#ifdef TONELUT_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif

namespace {

// The load happens on the first whole-call benchmark and lasts for the process. A run whose filter
// picks only the map, copy, kernel or scalar benchmarks never loads the module.
const kahost::Module& module()
{
    static const kahost::Module loaded = kahost::Module::load(TONELUT_MODULE_PATH);
    return loaded;
}

// One combination to measure. curveLength must be at least 1, since the benchmarks take
// curveLength - 1 as the last index in unsigned arithmetic. Benchmarks receive it by value because
// they run after registerAll's vector of cases is gone.
struct Case {
    kaClassID id;
    std::size_t rows;
    std::size_t columns;
    std::size_t curveLength;
};

// Gives the class name, then for example "/4096x4096/curve256". The id must be one findClass
// knows, because its result is dereferenced at once.
std::string caseName(const Case& c)
{
    return std::string(kahost::findClass(c.id)->name) + "/" + std::to_string(c.rows) + "x" + std::to_string(c.columns) +
           "/curve" + std::to_string(c.curveLength);
}

kahost::ArrayPtr makeImage(const Case& c)
{
    kahost::ArrayPtr image = kahost::createArray(c.id, {c.rows, c.columns});
    // The fixed seed gives each case the same pixels in every benchmark and every run, so that
    // timings differ only by the code measured.
    std::mt19937_64 random(42);
    const std::uint64_t n = kaGetNumberOfElements(image.get());
    switch (c.id) {
    case kaUINT8_CLASS:
        // Narrowing keeps the low bits of each random number, so all codes of the type occur, 0
        // and the maximum included.
        for (std::uint64_t k = 0; k < n; ++k)
            kahost::dataOf<std::uint8_t>(image.get())[k] = std::uint8_t(random());
        break;
    case kaUINT16_CLASS:
        for (std::uint64_t k = 0; k < n; ++k)
            kahost::dataOf<std::uint16_t>(image.get())[k] = std::uint16_t(random());
        break;
    case kaDOUBLE_CLASS:
        // The shift leaves 53 random bits, which a double holds exactly. Dividing by 2^53 gives
        // values from 0 up to but not including 1, so no pixel takes the out-of-range or NaN path.
        for (std::uint64_t k = 0; k < n; ++k)
            kahost::dataOf<double>(image.get())[k] = double(random() >> 11) / double(1ull << 53);
        break;
    default:
        // The same with the 24 bits a float holds exactly: 2^23 over 2^24 gives 0.5, and 1 is
        // never reached.
        for (std::uint64_t k = 0; k < n; ++k)
            kahost::dataOf<float>(image.get())[k] = float(random() >> 40) / float(1u << 24);
        break;
    }
    return image;
}

// A square-root curve from 0 to 1, within the range the module's check accepts. With 256 entries,
// entry 64 is sqrt(64/255), about 0.501; with 2 entries the curve is just 0 and 1.
kahost::ArrayPtr makeCurve(std::size_t n)
{
    kahost::ArrayPtr curve = kahost::createArray(kaDOUBLE_CLASS, {n, 1});
    // A single entry would divide 0 by 0 and give NaN, hence the constant 0.5.
    for (std::size_t k = 0; k < n; ++k)
        kahost::dataOf<double>(curve.get())[k] = n == 1 ? 0.5 : std::sqrt(double(k) / double(n - 1));
    return curve;
}

// The thread limit of one benchmark: 0 is TBB's default.
std::unique_ptr<tbb::global_control> limitThreads(int threads)
{
    // A null pointer holds no control, so TBB's own limit stays in force.
    if (threads == 0)
        return nullptr;
    // The limit lasts only as long as this object. Callers must keep it in a local until their
    // loop ends; dropping the result would lift the limit at once.
    return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);
}

// Counts the image's bytes once per iteration, input only, so that maps and copies of the same
// image compare directly: a 4096x4096 single image counts 64 MiB. Call it after the timing loop,
// when the iteration count is final.
void setBytes(benchmark::State& state, const kaArray_tag* image)
{
    state.SetBytesProcessed(std::int64_t(state.iterations()) *
                            std::int64_t(kaGetNumberOfElements(image) * kahost::elementSizeOf(image)));
}

// Times what a host pays for one call: the argument checks, creating the output, the mapping and
// releasing the result.
void wholeCall(benchmark::State& state, Case c, int threads)
{
    const auto limit = limitThreads(threads);
    const kahost::ArrayPtr image = makeImage(c);
    const kahost::ArrayPtr curve = makeCurve(c.curveLength);
    for (auto _ : state) {
        // The result dies at the end of each iteration, so the output is freed before the next
        // call asks for one.
        kahost::CallResult result = module().call(1, {image.get(), curve.get()});
        benchmark::DoNotOptimize(result.output.get());
    }
    setBytes(state, image.get());
}

// Whole calls that keep the previous call's output alive while the next one
// runs, as a host does that drops an output only when the next replaces it:
// the two outputs alternate between two blocks instead of reusing one.
void wholeCallKeepingPrevious(benchmark::State& state, Case c, int threads)
{
    const auto limit = limitThreads(threads);
    const kahost::ArrayPtr image = makeImage(c);
    const kahost::ArrayPtr curve = makeCurve(c.curveLength);
    // Empty for the first iteration; from the second on it holds an output while the next call
    // runs.
    kahost::CallResult previous;
    for (auto _ : state) {
        kahost::CallResult result = module().call(1, {image.get(), curve.get()});
        benchmark::DoNotOptimize(result.output.get());
        // The older output is released here, once the new one exists. Moving this above the call
        // would let the allocator hand back the same block and undo the alternation.
        previous = std::move(result);
    }
    setBytes(state, image.get());
}

// mapImage with tables kept from one call to the next, as the module keeps
// a thread's.
template <typename T, typename Body>
void mapWithTables(const kaArray_tag* image, kaArray_tag* output, const Body& body)
{
    // One set per pair of T and Body, shared by all benchmarks that use that pair. It is built on
    // first use and must not be used by two calls at once.
    static const auto tables = std::make_unique<typename Body::CallTables>();
    mapImage<T>(image, output, body, *tables);
}

// The mapping without the argument checks or the creation of an output. Set beside wholeCall for
// the same case, the difference is what those steps cost.
void mappingAlone(benchmark::State& state, Case c, int threads)
{
    const auto limit = limitThreads(threads);
    const kahost::ArrayPtr image = makeImage(c);
    const kahost::ArrayPtr curve = makeCurve(c.curveLength);
    // Created once before the loop, so all iterations write into the same memory.
    const kahost::ArrayPtr output = kahost::createArray(c.id, {c.rows, c.columns});
    const double* lut = kahost::dataOf<double>(curve.get());
    const std::size_t last = c.curveLength - 1;
    for (auto _ : state) {
        // The body is built anew in each iteration, as the module builds one per call, so its
        // construction is timed too.
        switch (c.id) {
        case kaUINT8_CLASS:
            mapWithTables<std::uint8_t>(image.get(), output.get(),
                                        ComputeFunctorUintArray<std::uint8_t>(lut, 255.0, last));
            break;
        case kaUINT16_CLASS:
            mapWithTables<std::uint16_t>(image.get(), output.get(),
                                         ComputeFunctorUintArray<std::uint16_t>(lut, 65535.0, last));
            break;
        case kaDOUBLE_CLASS:
            mapWithTables<double>(image.get(), output.get(), ComputeFunctorDoubleSingleArray<double>(lut, last));
            break;
        // Single is the one class left among the registered cases.
        default:
            mapWithTables<float>(image.get(), output.get(), ComputeFunctorDoubleSingleArray<float>(lut, last));
            break;
        }
        // Nothing reads the output, so this makes the compiler treat the stores as seen and keep
        // them.
        benchmark::ClobberMemory();
    }
    setBytes(state, image.get());
}

// One loop of a body, forced for the whole image, with or without
// streaming stores: how the plan's choices are measured against each other.
template <typename T, typename Body>
void forcedKernel(benchmark::State& state, Case c, int threads, Body body, const typename Body::Kernel* kernel,
                  bool stream)
{
    const auto limit = limitThreads(threads);
    const kahost::ArrayPtr image = makeImage(c);
    const kahost::ArrayPtr output = kahost::createArray(c.id, {c.rows, c.columns});
    // A loop that cannot handle this body is reported as an error and left out before any timing.
    // The check must come before plannedAs is given the kernel.
    if (!body.serves(*kernel)) {
        state.SkipWithError("kernel not served");
        return;
    }
    // Tables of this benchmark's own, not the ones mapWithTables shares, so forced plans leave
    // those untouched.
    auto tables = std::make_unique<typename Body::CallTables>();
    const vrk::ColumnPiece<T> whole = vrk::wholeColumns<T>(image.get(), output.get());
    for (auto _ : state) {
        // The plan is made again in each iteration, so its cost counts along with the loop's.
        vrk::runPieces(whole, body.plannedAs(*kernel, stream, *tables));
        benchmark::ClobberMemory();
    }
    setBytes(state, image.get());
}

// The two buffers must not overlap, as memcpy requires. A range is split only while it is longer
// than 65536 bytes: a 4096x4096 uint8 image of 16 MiB holds 256 such lengths.
void parallelCopy(const unsigned char* from, unsigned char* to, std::size_t bytes)
{
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, bytes, 1 << 16),
        [&](const tbb::blocked_range<std::size_t>& r) { std::memcpy(to + r.begin(), from + r.begin(), r.size()); });
}

// The floor: the same bytes copied in parallel, into a buffer allocated as
// the host allocates arrays (fresh) or into one that exists (existing).
void copyFloor(benchmark::State& state, Case c, int threads, bool fresh)
{
    const auto limit = limitThreads(threads);
    const kahost::ArrayPtr image = makeImage(c);
    const std::size_t bytes = kaGetNumberOfElements(image.get()) * kahost::elementSizeOf(image.get());
    const auto* from = static_cast<const unsigned char*>(kaGetData(image.get()));
    kahost::ArrayPtr existing = kahost::createArray(c.id, {c.rows, c.columns});
    for (auto _ : state) {
        if (fresh) {
            // Creating and freeing the array fall inside the timed part, which makes this the
            // floor for whole calls. The existing buffer is the floor for the mapping alone.
            kahost::ArrayPtr target = kahost::createUninitArray(c.id, {c.rows, c.columns});
            parallelCopy(from, static_cast<unsigned char*>(kaGetData(target.get())), bytes);
            benchmark::DoNotOptimize(kaGetData(target.get()));
        } else {
            parallelCopy(from, static_cast<unsigned char*>(kaGetData(existing.get())), bytes);
            benchmark::ClobberMemory();
        }
    }
    setBytes(state, image.get());
}

// The arithmetic as plainly written, one element at a time on one thread.
void scalarLoop(benchmark::State& state, Case c)
{
    const kahost::ArrayPtr image = makeImage(c);
    const kahost::ArrayPtr curve = makeCurve(c.curveLength);
    const kahost::ArrayPtr output = kahost::createArray(c.id, {c.rows, c.columns});
    const double* lut = kahost::dataOf<double>(curve.get());
    const std::uint64_t n = kaGetNumberOfElements(image.get());
    const std::uint64_t last = c.curveLength - 1;
    for (auto _ : state) {
        if (c.id == kaUINT8_CLASS || c.id == kaUINT16_CLASS) {
            const double m = c.id == kaUINT8_CLASS ? 255.0 : 65535.0;
            // Curve steps per code: 65535 / 255 = 257 for uint8 with a 65536-entry curve, 1 / 255
            // with a 2-entry one.
            const double ratio = double(last) / m;
            for (std::uint64_t k = 0; k < n; ++k) {
                const std::uint64_t p = c.id == kaUINT8_CLASS ? kahost::dataOf<std::uint8_t>(image.get())[k]
                                                              : kahost::dataOf<std::uint16_t>(image.get())[k];
                // When the curve has one entry per code, the pixel is the index. Otherwise it is
                // scaled and rounded to the nearest entry: with 2 entries, uint8 127 gives 0.998
                // and entry 0, while 128 gives 1.002 and entry 1.
                const std::uint64_t i = last == std::uint64_t(m) ? p : std::uint64_t(double(p) * ratio + 0.5);
                // Adding 0.5 before truncating rounds to nearest, which holds because curve values
                // are not negative. A value of 0.5 gives 127.5 + 0.5 = 128 in uint8, and 1 gives
                // exactly 255.
                const auto v = std::int64_t(lut[i] * m + 0.5);
                if (c.id == kaUINT8_CLASS)
                    kahost::dataOf<std::uint8_t>(output.get())[k] = std::uint8_t(v);
                else
                    kahost::dataOf<std::uint16_t>(output.get())[k] = std::uint16_t(v);
            }
        } else if (c.id == kaDOUBLE_CLASS) {
            const double* in = kahost::dataOf<double>(image.get());
            double* out = kahost::dataOf<double>(output.get());
            for (std::uint64_t k = 0; k < n; ++k) {
                const double x = in[k];
                // Values above 1 take the last entry. Negative values and NaN, for which both
                // comparisons are false, take entry 0, so NaN is never converted to an integer.
                // With last = 255, 0.5 gives 127.5 + 0.5 and entry 128.
                out[k] = lut[x >= 0 && x <= 1 ? std::uint64_t(double(last) * x + 0.5) : x > 1 ? last : 0];
            }
        } else {
            const float* in = kahost::dataOf<float>(image.get());
            float* out = kahost::dataOf<float>(output.get());
            for (std::uint64_t k = 0; k < n; ++k) {
                const float x = in[k];
                // The product is rounded to float first, and only then is 0.5 added in double.
                // Doing it all in double could pick the neighbouring entry for pixels close to
                // halfway between two.
                out[k] = float(lut[x >= 0 && x <= 1 ? std::uint64_t(double(float(last) * x) + 0.5) : x > 1 ? last : 0]);
            }
        }
        benchmark::ClobberMemory();
    }
    setBytes(state, image.get());
}

#ifdef TONELUT_BENCH_OPENCV
// OpenCV's LUT on the same uint8 image with the equivalent uint8 table.
void opencvLut(benchmark::State& state, Case c, int threads, bool fresh)
{
    // OpenCV's thread count is one setting for the process, so it is saved here and put back after
    // the loop.
    const int previous = cv::getNumThreads();
    // Zero cannot be passed on: OpenCV takes it as no threading at all, while here it stands for
    // TBB's default.
    cv::setNumThreads(threads == 0 ? int(tbb::info::default_concurrency()) : threads);
    const kahost::ArrayPtr image = makeImage(c);
    // Host arrays are column-major; a Mat over the same bytes with rows and
    // columns swapped is the same image for an element-wise map.
    const cv::Mat input(int(c.columns), int(c.rows), CV_8UC1, kaGetData(image.get()));
    const kahost::ArrayPtr curve = makeCurve(c.curveLength);
    cv::Mat table(1, 256, CV_8UC1);
    // The table holds the finished result for each code, by the scalar loop's arithmetic. With a
    // 256-entry curve, code 64 reads entry 64, about 0.501, and stores 128.
    for (int p = 0; p < 256; ++p) {
        const std::uint64_t i = std::uint64_t(double(p) * (double(c.curveLength - 1) / 255.0) + 0.5);
        table.at<std::uint8_t>(p) = std::uint8_t(std::int64_t(kahost::dataOf<double>(curve.get())[i] * 255.0 + 0.5));
    }
    cv::Mat existing(input.size(), CV_8UC1);
    for (auto _ : state) {
        if (fresh) {
            // An empty Mat makes LUT allocate its output in every iteration, and the block is
            // freed at the end of it.
            cv::Mat output;
            cv::LUT(input, table, output);
            benchmark::DoNotOptimize(output.data);
        } else {
            cv::LUT(input, table, existing);
            benchmark::ClobberMemory();
        }
    }
    setBytes(state, image.get());
    cv::setNumThreads(previous);
}
#endif

// Every loop of every body on the 4096x4096 cases with TBB's default
// thread count, named by its row in the body's kernel table, and with
// streaming stores too where the row has them and they pay for the class
// (run them with --benchmark_filter=kernel/).
template <typename T, typename Body>
void registerKernelsOf(const Case& c, const Body& body, bool streams)
{
    // The benchmark keeps a pointer to the row, so this must loop by reference over the body's own
    // table; a copy would be gone before the benchmark runs.
    for (const auto& kernel : Body::kernels) {
        for (bool stream : {false, true}) {
            // The plain variant is registered for every row. The streaming one needs both the
            // caller's consent for the class and a row that has such stores.
            if (stream && !(streams && kernel.streams()))
                continue;
            // No thread suffix: bench/compare's runs leave these out.
            const std::string name = "kernel/" + caseName(c) + "/" + kernel.name + "/stream:" + std::to_string(stream);
            // Wall time is what counts here: the work is spread over TBB's threads, and the CPU
            // time of the calling thread alone would miss the others' share.
            benchmark::RegisterBenchmark(name.c_str(), forcedKernel<T, Body>, c, 0, body, &kernel, stream)
                ->UseRealTime();
        }
    }
}

void registerKernels(const std::vector<Case>& cases)
{
    // The bodies keep bare pointers into these curves and are used only after this function has
    // returned. They are static so that the pointers stay valid while the benchmarks run.
    static const kahost::ArrayPtr curve256 = makeCurve(256), curve65536 = makeCurve(65536);
    for (const Case& c : cases) {
        // Leaves two curve lengths for each of the four classes. The choice of curve below relies
        // on this: any length other than 256 is taken to be 65536.
        if (c.rows != 4096 || c.curveLength == 2)
            continue;
        const double* lut = kahost::dataOf<double>((c.curveLength == 256 ? curve256 : curve65536).get());
        const std::size_t last = c.curveLength - 1;
        switch (c.id) {
        case kaUINT8_CLASS:
            registerKernelsOf<std::uint8_t>(c, ComputeFunctorUintArray<std::uint8_t>(lut, 255.0, last), false);
            break;
        case kaUINT16_CLASS:
            registerKernelsOf<std::uint16_t>(c, ComputeFunctorUintArray<std::uint16_t>(lut, 65535.0, last), true);
            break;
        case kaDOUBLE_CLASS:
            registerKernelsOf<double>(c, ComputeFunctorDoubleSingleArray<double>(lut, last), true);
            break;
        default: registerKernelsOf<float>(c, ComputeFunctorDoubleSingleArray<float>(lut, last), true); break;
        }
    }
}

void registerAll()
{
    std::vector<Case> cases;
    for (kaClassID id : {kaUINT8_CLASS, kaUINT16_CLASS, kaDOUBLE_CLASS, kaSINGLE_CLASS})
        for (std::size_t side : {512, 2048, 4096})
            for (std::size_t curve : {256, 65536, 2}) {
                // Only single has the middle size, which leaves 27 cases of the 36 combinations.
                // At 2048x2048 a single image has 16 MiB, as many bytes as a 4096x4096 uint8 one.
                if (side == 2048 && id != kaSINGLE_CLASS)
                    continue;
                cases.push_back({id, side, side, curve});
            }
    for (int threads : {0, 1}) {
        const std::string suffix = threads == 0 ? "/threads:default" : "/threads:1";
        for (const Case& c : cases) {
            benchmark::RegisterBenchmark(("call/" + caseName(c) + suffix).c_str(), wholeCall, c, threads)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("map/" + caseName(c) + suffix).c_str(), mappingAlone, c, threads)
                ->UseRealTime();
            // Measured at one curve length and with the default threads only, to limit the number
            // of runs.
            if (c.curveLength == 256 && threads == 0)
                benchmark::RegisterBenchmark(("call_keeping_previous/" + caseName(c) + suffix).c_str(),
                                             wholeCallKeepingPrevious, c, threads)
                    ->UseRealTime();
        }
        for (const Case& c : cases) {
            // A copy does not depend on the curve, so one length per class and size is enough.
            if (c.curveLength != 256)
                continue;
            benchmark::RegisterBenchmark(("copy_fresh/" + caseName(c) + suffix).c_str(), copyFloor, c, threads, true)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("copy_existing/" + caseName(c) + suffix).c_str(), copyFloor, c, threads,
                                         false)
                ->UseRealTime();
#ifdef TONELUT_BENCH_OPENCV
            // opencvLut wraps the image as one byte per element, which fits uint8 alone.
            if (c.id == kaUINT8_CLASS) {
                benchmark::RegisterBenchmark(("cvlut_fresh/" + caseName(c) + suffix).c_str(), opencvLut, c, threads,
                                             true)
                    ->UseRealTime();
                benchmark::RegisterBenchmark(("cvlut_existing/" + caseName(c) + suffix).c_str(), opencvLut, c, threads,
                                             false)
                    ->UseRealTime();
            }
#endif
        }
    }
    registerKernels(cases);
    // Outside the loop over thread counts, since the scalar loop runs on one thread whatever the
    // limit; its suffix is therefore written out.
    for (const Case& c : cases)
        if (c.curveLength == 256)
            benchmark::RegisterBenchmark(("scalar/" + caseName(c) + "/threads:1").c_str(), scalarLoop, c)
                ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv)
{
    // Registration must come before the run, which picks from the registered benchmarks by the
    // filter that Initialize reads.
    registerAll();
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv. Anything left over ends the program with 1
    // before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
