// A reader read ahead: the bands its caller gets are the reader's own, in
// order, whether they were decoded before they were asked for, while they
// were being asked for, or straight into the caller's memory; a failure
// comes with the band it broke, and nothing is decoded past it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_failure.h"
#include "io/read_ahead.h"

namespace {

// Rows of one uint16 sample each, row r holding r; counts what it is asked
// for, fails on its `failing`th read, and can hold its first read until let go.
class CountingReader final : public kahost::BandReader {
public:
    CountingReader(std::size_t height, std::size_t failing = 0, bool holdFirst = false)
        : height_(height), failing_(failing), held_(holdFirst)
    {
    }

    kahost::BandedImage image() const override { return {{height_, 1, 1}, kaUINT16_CLASS}; }
    const kahost::ImageDetails& details() const override { return details_; }
    void read(std::size_t rows, void* into) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        holding_ = held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        holding_ = false;
        asked_.push_back(rows);
        changed_.notify_all();
        if (asked_.size() == failing_)
            throw kahost::HostFailure("in.png", "damaged at band " + std::to_string(failing_));
        for (std::size_t r = 0; r < rows; ++r)
            static_cast<std::uint16_t*>(into)[r] = std::uint16_t(next_ + r);
        next_ += rows;
    }

    void letGo()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until a read is held.
    void waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return holding_; });
    }
    // Waits until `count` reads were asked of it.
    void waitForReads(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return asked_.size() >= count; });
    }
    std::vector<std::size_t> asked()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }

private:
    std::size_t height_, failing_;
    bool held_;
    bool holding_ = false;  // a read is waiting to be let go
    std::size_t next_ = 0;
    kahost::ImageDetails details_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::size_t> asked_;
};

// Every band of `reader` in bands of `rows`, as the pipeline asks for them.
std::vector<std::uint16_t> readAll(kahost::BandReader& reader, std::size_t rows)
{
    const std::size_t height = reader.image().shape.height;
    std::vector<std::uint16_t> all(height);
    for (std::size_t at = 0; at < height; at += rows)
        reader.read(std::min(rows, height - at), all.data() + at);
    return all;
}

std::vector<std::uint16_t> rowNumbers(std::size_t height)
{
    std::vector<std::uint16_t> rows(height);
    for (std::size_t r = 0; r < height; ++r)
        rows[r] = std::uint16_t(r);
    return rows;
}

TEST(ReadAhead, GivesTheBandsDecodedAheadThenTheRestStraight)
{
    auto counting = std::make_unique<CountingReader>(10);
    CountingReader& inner = *counting;
    kahost::ReadAhead reader(std::move(counting), 3, 2);
    inner.waitForReads(2);  // two bands ahead before anything is asked
    EXPECT_EQ(readAll(reader, 3), rowNumbers(10));
    EXPECT_EQ(inner.asked(), (std::vector<std::size_t>{3, 3, 3, 1}));
}

TEST(ReadAhead, GivesABandAskedForWhileItWasDecodedAhead)
{
    auto counting = std::make_unique<CountingReader>(7, 0, true);
    CountingReader& inner = *counting;
    kahost::ReadAhead reader(std::move(counting), 4, 2);
    std::vector<std::uint16_t> all;
    std::thread caller([&] { all = readAll(reader, 4); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first band asked for while held, mostly
    inner.letGo();
    caller.join();
    EXPECT_EQ(all, rowNumbers(7));
    EXPECT_EQ(inner.asked(), (std::vector<std::size_t>{4, 3}));
}

TEST(ReadAhead, RaisesAFailureWithItsBandAndDecodesNothingPastIt)
{
    auto counting = std::make_unique<CountingReader>(20, 2);
    CountingReader& inner = *counting;
    kahost::ReadAhead reader(std::move(counting), 5, 3);
    inner.waitForReads(2);
    std::vector<std::uint16_t> band(5);
    reader.read(5, band.data());
    EXPECT_EQ(band, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
    try {
        reader.read(5, band.data());
        FAIL() << "the second band's failure was not raised";
    } catch (const kahost::HostFailure& e) {
        EXPECT_EQ(std::string(e.what()), "damaged at band 2");
        EXPECT_EQ(e.subject(), "in.png");
    }
    EXPECT_EQ(inner.asked().size(), 2u);
}

// `reader`, lent: it outlives the ReadAhead that reads it.
class Lent final : public kahost::BandReader {
public:
    explicit Lent(kahost::BandReader& reader) : reader_(reader) {}
    kahost::BandedImage image() const override { return reader_.image(); }
    const kahost::ImageDetails& details() const override { return reader_.details(); }
    void read(std::size_t rows, void* into) override { reader_.read(rows, into); }

private:
    kahost::BandReader& reader_;
};

TEST(ReadAhead, EndsWhileItsReaderIsHeldOrIdle)
{
    CountingReader inner(9, 0, true);
    std::thread later;
    {
        kahost::ReadAhead reader(std::make_unique<Lent>(inner), 2);
        inner.waitUntilHeld();
        later = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            inner.letGo();
        });
    }  // waits for the band being decoded, then ends
    later.join();
    EXPECT_EQ(inner.asked(), (std::vector<std::size_t>{2}));

    kahost::ReadAhead idle(std::make_unique<CountingReader>(1), 4);
    std::vector<std::uint16_t> one(1);
    idle.read(1, one.data());
    EXPECT_EQ(one[0], 0);
}

}  // namespace
