// Many host threads calling the one loaded module at once, and an
// exception from inside a parallel run reaching its caller.

#include <atomic>
#include <random>
#include <stdexcept>
#include <thread>

#include <tbb/parallel_for.h>

#include "parallel/run_over_columns.h"
#include "support/module_fixture.h"
#include "support/reference.h"

namespace {

using testing_support::makeCurve;
using testing_support::tonelutModule;

// One random call and its check against the reference; returns a message
// for the first wrong element, or an empty string.
std::string oneCheckedCall(std::mt19937_64& random)
{
    static const kaClassID classes[] = {kaUINT8_CLASS, kaUINT16_CLASS, kaDOUBLE_CLASS, kaSINGLE_CLASS};
    static const std::size_t lengths[] = {1, 2, 256, 300, 4096, 65536};
    const kaClassID id = classes[random() % 4];
    const std::vector<std::size_t> dims = {1 + random() % 300, 1 + random() % 200, 1 + random() % 2};
    std::vector<double> lut(lengths[random() % 6]);
    for (double& v : lut)
        v = double(random() % 1001) / 1000;

    kahost::ArrayPtr image = kahost::createArray(id, dims);
    const std::uint64_t n = kaGetNumberOfElements(image.get());
    for (std::uint64_t k = 0; k < n; ++k) {
        switch (id) {
        case kaUINT8_CLASS: kahost::dataOf<std::uint8_t>(image.get())[k] = std::uint8_t(random()); break;
        case kaUINT16_CLASS: kahost::dataOf<std::uint16_t>(image.get())[k] = std::uint16_t(random()); break;
        case kaDOUBLE_CLASS: kahost::dataOf<double>(image.get())[k] = double(random() % 2400) / 2000 - 0.1; break;
        default: kahost::dataOf<float>(image.get())[k] = float(random() % 2400) / 2000 - 0.1f; break;
        }
    }
    const kahost::ArrayPtr curve = makeCurve(lut);
    kahost::CallResult result = tonelutModule().call(1, {image.get(), curve.get()});
    if (result.error || !result.output)
        return "call failed";
    const std::uint64_t last = lut.size() - 1;
    for (std::uint64_t k = 0; k < n; ++k) {
        bool same = true;
        switch (id) {
        case kaUINT8_CLASS:
            same = kahost::dataOf<std::uint8_t>(result.output.get())[k] ==
                   reference::integerResult(kahost::dataOf<std::uint8_t>(image.get())[k], 255, lut);
            break;
        case kaUINT16_CLASS:
            same = kahost::dataOf<std::uint16_t>(result.output.get())[k] ==
                   reference::integerResult(kahost::dataOf<std::uint16_t>(image.get())[k], 65535, lut);
            break;
        case kaDOUBLE_CLASS:
            same = kahost::dataOf<double>(result.output.get())[k] ==
                   lut[reference::doubleIndex(kahost::dataOf<double>(image.get())[k], last)];
            break;
        default:
            same = kahost::dataOf<float>(result.output.get())[k] ==
                   float(lut[reference::singleIndex(kahost::dataOf<float>(image.get())[k], last)]);
            break;
        }
        if (!same)
            return "wrong element " + std::to_string(k) + " of class " + kahost::findClass(id)->name;
    }
    return "";
}

TEST(ConcurrentCalls, EightThreadsTwoHundredCallsEach)
{
    const std::uint64_t aliveBefore = kahost::arraysAlive();
    std::atomic<int> failures{0};
    std::vector<std::string> firstFailure(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &failures, &firstFailure] {
            std::mt19937_64 random(1000 + t);
            for (int call = 0; call < 200; ++call) {
                const std::string problem = oneCheckedCall(random);
                if (!problem.empty()) {
                    if (failures++ == 0 || firstFailure[t].empty())
                        firstFailure[t] = problem;
                    return;
                }
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& problem : firstFailure)
        EXPECT_EQ(problem, "");
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(kahost::arraysAlive(), aliveBefore);
}

// A host that calls the module from TBB tasks of its own: a thread waiting
// for one call's pieces must not start another call, whose plan would
// overwrite the tables that the waiting call's pieces read. Large images,
// so that pieces of a call are still running when another call could plan.
TEST(ConcurrentCalls, CallsFromTbbTasks)
{
    std::vector<kahost::ArrayPtr> images;
    for (kaClassID id : {kaUINT16_CLASS, kaSINGLE_CLASS}) {
        kahost::ArrayPtr image = kahost::createArray(id, {1024, 1024});
        for (std::uint64_t k = 0; k < 1024 * 1024; ++k) {
            if (id == kaUINT16_CLASS)
                kahost::dataOf<std::uint16_t>(image.get())[k] = std::uint16_t(k * 40503);
            else
                kahost::dataOf<float>(image.get())[k] = float(k % 1000) / 999;
        }
        images.push_back(std::move(image));
    }
    std::atomic<int> failures{0};
    tbb::parallel_for(0, 128, [&](int k) {
        const kaArray_tag* image = images[k % 2].get();
        // A curve of its own per call, short enough for uint16's scaled
        // table and single's float curve.
        std::vector<double> lut(k % 2 ? 65536 : 4096);
        for (std::size_t i = 0; i < lut.size(); ++i)
            lut[i] = double((i * 7919 + std::size_t(k) * 104729) % 1001) / 1000;
        const kahost::ArrayPtr curve = makeCurve(lut);
        kahost::CallResult result = tonelutModule().call(1, {image, curve.get()});
        if (result.error || !result.output) {
            ++failures;
            return;
        }
        const std::uint64_t last = lut.size() - 1;
        for (std::uint64_t e = 0; e < 1024 * 1024; ++e) {
            const bool same = k % 2 ? kahost::dataOf<float>(result.output.get())[e] ==
                                          float(lut[reference::singleIndex(kahost::dataOf<float>(image)[e], last)])
                                    : kahost::dataOf<std::uint16_t>(result.output.get())[e] ==
                                          reference::integerResult(kahost::dataOf<std::uint16_t>(image)[e], 65535, lut);
            if (!same) {
                ++failures;
                break;
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

// A body that fails on the piece holding one chosen element.
class FailingBody {
public:
    explicit FailingBody(const unsigned char* poisoned) : poisoned(poisoned) {}
    void operator()(const vrk::ColumnPiece<unsigned char>& piece) const
    {
        if (piece.first.begin() <= poisoned && poisoned < piece.first.end())
            throw std::runtime_error("piece failed");
    }

private:
    const unsigned char* poisoned;
};

TEST(ConcurrentCalls, ExceptionFromARunReachesItsCaller)
{
    std::thread caller([] {
        const kahost::ArrayPtr input = kahost::createArray(kaUINT8_CLASS, {1000, 1000});
        const kahost::ArrayPtr output = kahost::createArray(kaUINT8_CLASS, {1000, 1000});
        const unsigned char* poisoned = kahost::dataOf<unsigned char>(input.get()) + 777777;
        EXPECT_THROW(vrk::runOverColumns<unsigned char>(input.get(), output.get(), FailingBody(poisoned)),
                     std::runtime_error);

        // The pool and the module are fine afterwards.
        std::mt19937_64 random(5);
        for (int call = 0; call < 20; ++call)
            EXPECT_EQ(oneCheckedCall(random), "");
    });
    caller.join();
}

}  // namespace
