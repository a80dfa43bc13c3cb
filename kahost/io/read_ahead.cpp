/*
 * Moves a BandReader's decoding onto one background thread and hands its bands to the caller in
 * file order. The constructor starts decode(), which fills a short queue until the first read()
 * arrives. A read() leaves its destination and row count in shared fields under the mutex, wakes
 * the thread and sleeps until the destination is cleared. The destructor sets a flag under the
 * same mutex and joins.
 */
#include "io/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kahost/array.h"

namespace kahost {

ReadAhead::ReadAhead(std::unique_ptr<BandReader> reader, std::size_t rows, std::size_t depth)
    : reader_(std::move(reader)), image_(reader_->image()), rows_(std::max<std::size_t>(rows, 1)), depth_(depth)
{
    // Started in the body, once the mutex, the condition variables and the counters that decode()
    // uses are built.
    decoder_ = std::thread([this] { decode(); });
}

ReadAhead::~ReadAhead()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    decoder_.join();  // after the band being decoded, if any
}

std::size_t ReadAhead::rowBytes() const
{
    // A row of 640 pixels with 3 uint16 channels takes 640 * 3 * 2 = 3840 bytes; a class missing
    // from the table counts as 1 byte an element.
    const ClassInfo* info = findClass(image_.id);
    return image_.shape.width * image_.shape.channels * (info != nullptr ? info->elementSize : 1);
}

void ReadAhead::read(std::size_t rows, void* into)
{
    std::unique_lock<std::mutex> lock(mutex_);
    asked_ = true;
    into_ = into;
    intoRows_ = rows;
    failure_ = nullptr;
    wake_.notify_one();
    // A cleared into_ means served, successfully or not, so `into` itself must not be null.
    served_.wait(lock, [&] { return into_ == nullptr; });
    if (failure_)
        std::rethrow_exception(failure_);
}

void ReadAhead::decode()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Bands are decoded ahead while none has been asked for and none
        // has failed; once one has been asked for, the bands ahead are
        // handed out first, then each band asked for is decoded straight
        // into its memory.
        wake_.wait(lock, [&] {
            const bool broken = !ahead_.empty() && ahead_.back().failure != nullptr;
            return ending_ || into_ != nullptr ||
                   (!asked_ && !broken && ahead_.size() < depth_ && rowsDecoded_ < image_.shape.height);
        });
        if (ending_)
            return;
        // The queue goes first because its bands precede, in the file, whatever the reader would
        // give next.
        if (into_ != nullptr && !ahead_.empty()) {
            Band band = std::move(ahead_.front());
            ahead_.pop_front();
            failure_ = band.failure;
            if (!failure_ && band.rows != intoRows_)
                failure_ = std::make_exception_ptr(
                    std::logic_error("a band read ahead was asked for with another number of rows"));
            if (!failure_)
                std::memcpy(into_, band.pixels.data(), band.pixels.size());
            into_ = nullptr;
            served_.notify_one();
            continue;
        }
        if (into_ != nullptr) {
            void* into = into_;
            const std::size_t rows = intoRows_;
            lock.unlock();
            std::exception_ptr failure;
            try {
                reader_->read(rows, into);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            rowsDecoded_ += rows;
            failure_ = failure;
            into_ = nullptr;
            served_.notify_one();
            continue;
        }
        // With 1000 rows in bands of 256, the fourth band gets min(256, 1000 - 768) = 232.
        Band band{std::min(rows_, image_.shape.height - rowsDecoded_), {}, nullptr};
        rowsDecoded_ += band.rows;
        lock.unlock();
        try {
            // Inside the try, so that running out of memory is also kept for the read that reaches
            // this band.
            band.pixels.resize(band.rows * rowBytes());
            reader_->read(band.rows, band.pixels.data());
        } catch (...) {
            band.failure = std::current_exception();
        }
        lock.lock();
        ahead_.push_back(std::move(band));
    }
}

}  // namespace kahost
