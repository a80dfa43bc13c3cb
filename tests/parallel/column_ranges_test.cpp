// Column ranges: when a piece divides, where it is cut, and that the
// parallel run covers every element exactly once.

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kahost/array.h"
#include "parallel/run_over_columns.h"

namespace {

using Wrapper = vrk::SplittableArrayWrapper<unsigned char>;

struct SplitCase {
    std::vector<std::size_t> dims;
    bool divisible;
    std::uint64_t keptColumns;   // old piece after one split
    std::uint64_t movedColumns;  // new piece
    std::uint64_t grainSize = vrk::columnGrainSize;
};

const SplitCase splitCases[] = {
    {{100, 100}, false, 0, 0},
    {{200, 100}, true, 50, 50},
    {{10000, 3}, true, 2, 1},
    {{1, 19999}, false, 0, 0},
    {{1, 20000}, true, 10000, 10000},
    {{1, 20001}, true, 10001, 10000},
    {{50000, 1}, false, 0, 0},
    {{100, 100, 3}, true, 150, 150},
    {{0, 7}, false, 0, 0},
    {{20000, 2}, true, 1, 1},
    // A grain this small leaves only the whole-column rule to refuse a
    // single column, or none.
    {{5, 1}, false, 0, 0, 0},
    {{5, 0}, false, 0, 0, 0},
    {{1, 2}, true, 1, 1, 1},
    {{3, 2}, true, 1, 1, 0},
    {{3, 3}, true, 2, 1, 1},
};

class ColumnSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(ColumnSplit, DivisibilityAndCut)
{
    const SplitCase& c = GetParam();
    const kahost::ArrayPtr array = kahost::createArray(kaUINT8_CLASS, c.dims);
    Wrapper whole(array.get(), c.grainSize);
    const std::uint64_t rows = c.dims[0];
    ASSERT_EQ(whole.is_divisible(), c.divisible);
    EXPECT_EQ(whole.empty(), kaGetNumberOfElements(array.get()) == 0);
    if (!c.divisible)
        return;

    unsigned char* const base = whole.begin();
    Wrapper moved(whole, tbb::split());
    EXPECT_EQ(whole.begin(), base);
    EXPECT_EQ(std::uint64_t(whole.end() - whole.begin()), c.keptColumns * rows);
    EXPECT_EQ(moved.begin(), whole.end());
    EXPECT_EQ(std::uint64_t(moved.end() - moved.begin()), c.movedColumns * rows);
    EXPECT_EQ(moved.end(), base + kaGetNumberOfElements(array.get()));
}

std::string shapeName(const std::vector<std::size_t>& dims)
{
    std::string name;
    for (std::size_t d : dims)
        name += (name.empty() ? "" : "x") + std::to_string(d);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ColumnSplit, testing::ValuesIn(splitCases),
                         [](const testing::TestParamInfo<SplitCase>& info) {
                             const std::string name = shapeName(info.param.dims);
                             if (info.param.grainSize == vrk::columnGrainSize)
                                 return name;
                             return name + "_grain" + std::to_string(info.param.grainSize);
                         });

// 10000 rows by 3 columns: the kept two columns split once more, the single
// column never.
TEST(ColumnSplit, RepeatedSplitStopsAtOneColumn)
{
    const kahost::ArrayPtr array = kahost::createArray(kaUINT8_CLASS, {10000, 3});
    Wrapper kept(array.get(), vrk::columnGrainSize);
    Wrapper third(kept, tbb::split());
    EXPECT_FALSE(third.is_divisible());
    ASSERT_TRUE(kept.is_divisible());
    Wrapper second(kept, tbb::split());
    EXPECT_FALSE(kept.is_divisible());
    EXPECT_FALSE(second.is_divisible());
    EXPECT_EQ(second.end(), third.begin());
}

TEST(ColumnSplit, PairDividesOnlyWhenBothMembersDo)
{
    const kahost::ArrayPtr wide = kahost::createArray(kaUINT8_CLASS, {200, 100});
    const kahost::ArrayPtr narrow = kahost::createArray(kaUINT8_CLASS, {100, 100});
    using Pair = vrk::SplittablePair<Wrapper, Wrapper>;
    EXPECT_TRUE(Pair(Wrapper(wide.get(), 10000), Wrapper(wide.get(), 10000)).is_divisible());
    EXPECT_FALSE(Pair(Wrapper(wide.get(), 10000), Wrapper(narrow.get(), 10000)).is_divisible());
    const kahost::ArrayPtr empty = kahost::createArray(kaUINT8_CLASS, {0, 7});
    EXPECT_TRUE(Pair(Wrapper(wide.get(), 10000), Wrapper(empty.get(), 10000)).empty());
}

struct Piece {
    std::ptrdiff_t inputOffset;
    std::ptrdiff_t outputOffset;
    std::ptrdiff_t count;
    std::thread::id thread;
};

// Records every piece it is called on.
class RecordingBody {
public:
    RecordingBody(const unsigned char* inputBase, const unsigned char* outputBase, std::vector<Piece>* pieces,
                  std::mutex* lock)
        : inputBase(inputBase), outputBase(outputBase), pieces(pieces), lock(lock)
    {}

    void operator()(const vrk::ColumnPiece<unsigned char>& piece) const
    {
        const Piece p{piece.first.begin() - inputBase, piece.second.begin() - outputBase,
                      piece.first.end() - piece.first.begin(), std::this_thread::get_id()};
        EXPECT_EQ(piece.second.end() - piece.second.begin(), p.count);
        std::lock_guard<std::mutex> guard(*lock);
        pieces->push_back(p);
    }

private:
    const unsigned char* inputBase;
    const unsigned char* outputBase;
    std::vector<Piece>* pieces;
    std::mutex* lock;
};

std::vector<Piece> runRecording(const std::vector<std::size_t>& dims)
{
    const kahost::ArrayPtr input = kahost::createArray(kaUINT8_CLASS, dims);
    const kahost::ArrayPtr output = kahost::createArray(kaUINT8_CLASS, dims);
    std::vector<Piece> pieces;
    std::mutex lock;
    vrk::runOverColumns<unsigned char>(input.get(), output.get(),
                                       RecordingBody(kahost::dataOf<unsigned char>(input.get()),
                                                     kahost::dataOf<unsigned char>(output.get()), &pieces, &lock));
    return pieces;
}

TEST(RunOverColumns, PiecesTileTheImageExactlyOnce)
{
    for (const std::vector<std::size_t>& dims :
         {std::vector<std::size_t>{1000, 1000}, {333, 777}, {100, 100, 3}, {1, 200000}}) {
        std::vector<Piece> pieces = runRecording(dims);
        std::sort(pieces.begin(), pieces.end(),
                  [](const Piece& a, const Piece& b) { return a.inputOffset < b.inputOffset; });
        std::ptrdiff_t next = 0;
        for (const Piece& p : pieces) {
            EXPECT_EQ(p.inputOffset, next);
            EXPECT_EQ(p.outputOffset, p.inputOffset);
            EXPECT_EQ(p.count % std::ptrdiff_t(dims[0]), 0) << "pieces hold whole columns";
            EXPECT_GT(p.count, 0);
            next += p.count;
        }
        std::ptrdiff_t total = 1;
        for (std::size_t d : dims)
            total *= std::ptrdiff_t(d);
        EXPECT_EQ(next, total);
        EXPECT_GT(pieces.size(), 1u);
    }
}

TEST(RunOverColumns, UndividedImageRunsOnTheCallingThread)
{
    for (const std::vector<std::size_t>& dims : {std::vector<std::size_t>{100, 100}, {50000, 1}, {1, 19999}}) {
        const std::vector<Piece> pieces = runRecording(dims);
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].thread, std::this_thread::get_id());
    }
}

TEST(RunOverColumns, EmptyImageCallsNoBody)
{
    EXPECT_TRUE(runRecording({0, 7}).empty());
    EXPECT_TRUE(runRecording({5, 0}).empty());
}

}  // namespace
