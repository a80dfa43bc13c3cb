// A banded read that starts decoding as soon as the file is open, before
// anyone asks for a band.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "io/image_bands.h"

namespace kahost {

// Decodes the first bands of `reader` on a thread of its own while its
// caller is still getting ready (the output's codec library loading, the
// module loading), up to `depth` bands of `rows` rows ahead; from the first
// read on, each band is decoded straight into the caller's memory, so that
// no more than those first bands are ever held twice. A single image's
// decoder is the longest stage of its run, and the head start is time off
// the whole run. Reads must ask for `rows` rows a band (fewer in the last),
// as the pipeline does (bandRowsOf). A failure of the reader is raised by
// the read of the band it broke, as the reader itself would have raised it.
class ReadAhead final : public BandReader {
public:
    ReadAhead(std::unique_ptr<BandReader> reader, std::size_t rows, std::size_t depth = 2);
    ~ReadAhead() override;

    BandedImage image() const override { return image_; }
    const ImageDetails& details() const override { return reader_->details(); }
    void read(std::size_t rows, void* into) override;

private:
    struct Band {
        std::size_t rows;
        std::vector<unsigned char> pixels;
        std::exception_ptr failure;
    };

    void decode();
    std::size_t rowBytes() const;

    std::unique_ptr<BandReader> reader_;
    BandedImage image_;
    std::size_t rows_, depth_;
    std::mutex mutex_;
    std::condition_variable wake_, served_;
    std::deque<Band> ahead_;  // decoded before they were asked for
    std::size_t rowsDecoded_ = 0;
    bool asked_ = false;  // a read came: no more bands ahead
    bool ending_ = false;
    // The read waiting for its band.
    void* into_ = nullptr;
    std::size_t intoRows_ = 0;
    std::exception_ptr failure_;
    std::thread decoder_;
};

}  // namespace kahost
