/*
 * Writes an image as a TIFF while its rows come in, in strips of 16 rows. Rows handed to write are
 * cut into whole strips, with any left over held back for the next call; strips that need
 * compressing are coded in parallel, each as a small TIFF in memory, and then stored in order as
 * raw data. finish writes what is still held, closes libtiff's handle and only then puts the
 * source's metadata into the finished file. Callers hand over rows from top to bottom and then
 * call finish once. Failures found here are thrown as HostFailure, whether the bands come from a
 * caller or from writeTiff, which drives the same writer.
 */
#include "io/codecs/tiff_writer.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/host_failure.h"
#include "io/codecs/tiff_attributes.h"
#include "io/codecs/tiff_carried.h"
#include "io/codecs/tiff_handle.h"
#include "io/image_layout.h"

namespace kahost {

namespace {

// The strip height of the TIFFs written here.
constexpr std::uint32_t stripRows = 16;

// What a written TIFF's layout tags say.
struct WrittenLayout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t channels = 0, bits = 0, sampleFormat = SAMPLEFORMAT_UINT;
    std::uint16_t compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::vector<std::uint16_t> extraSamples;

    // The width is widened first, so the product is not formed in 32 bits. 1000 pixels of 3
    // channels at 16 bits make 1000 * 3 * 2 = 6000 bytes.
    std::size_t rowBytes() const { return std::size_t(width) * channels * (bits / 8u); }
    // The rows of strip `strip`: 16 but for the last.
    std::uint32_t rowsOf(std::uint32_t strip) const { return std::min(stripRows, height - strip * stripRows); }
};

WrittenLayout layoutFor(const BandedImage& image, const WriteOptions& options)
{
    WrittenLayout layout;
    layout.width = std::uint32_t(image.shape.width);
    layout.height = std::uint32_t(image.shape.height);
    layout.channels = std::uint16_t(image.shape.channels);
    const kaClassID id = image.id;
    const bool floating = id == kaHALF_CLASS || id == kaSINGLE_CLASS || id == kaDOUBLE_CLASS;
    const bool signedInteger = id == kaINT8_CLASS || id == kaINT16_CLASS || id == kaINT32_CLASS;
    layout.sampleFormat = floating ? SAMPLEFORMAT_IEEEFP : signedInteger ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT;
    // Every class not named here, single and the 32-bit integers among them, gets 32 bits.
    layout.bits = id == kaUINT8_CLASS || id == kaINT8_CLASS                           ? 8
                  : id == kaUINT16_CLASS || id == kaINT16_CLASS || id == kaHALF_CLASS ? 16
                  : id == kaDOUBLE_CLASS                                              ? 64
                                                                                      : 32;
    const TiffAttributes* source =
        options.source != nullptr ? options.source->tiffAttributes.get() : nullptr;
    // A TIFF's own compression is kept; anything else is written uncompressed.
    if (source != nullptr)
        layout.compression = source->compression;
    // The predictor has to suit the sample format: differences of integers for one, of reordered
    // float bytes for the other. Other compressions get no predictor tag.
    if (layout.compression == COMPRESSION_LZW || layout.compression == COMPRESSION_ADOBE_DEFLATE)
        layout.predictor = floating ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL;
    layout.photometric = layout.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    // Gray+alpha and RGBA: the alpha unassociated unless a TIFF source's was
    // not said to be. More channels: the fourth is associated alpha, the
    // rest unspecified.
    if (layout.channels == 2 || layout.channels == 4)
        layout.extraSamples = {std::uint16_t(source != nullptr && source->associatedAlpha ? EXTRASAMPLE_ASSOCALPHA
                                                                                         : EXTRASAMPLE_UNASSALPHA)};
    else if (layout.channels > 4) {
        // Red, green and blue take three channels and the rest are extra samples: 6 channels give
        // three entries, the first associated alpha and two unspecified.
        layout.extraSamples.assign(layout.channels - 3u, EXTRASAMPLE_UNSPECIFIED);
        layout.extraSamples[0] = EXTRASAMPLE_ASSOCALPHA;
    }
    return layout;
}

// The layout tags, for an image of `height` rows in strips of `rows`.
bool setLayout(TIFF* tiff, const WrittenLayout& layout, std::uint32_t height, std::uint32_t rows)
{
    bool set = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) &&
               TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits) &&
               TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.channels) &&
               TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat) &&
               TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression) &&
               TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric) &&
               TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
               TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
    // libtiff knows the predictor tag only once a codec that uses it is chosen, so this must come
    // after the compression is set.
    if (layout.predictor != PREDICTOR_NONE)
        set = set && TIFFSetField(tiff, TIFFTAG_PREDICTOR, layout.predictor);
    if (!layout.extraSamples.empty())
        set = set && TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, std::uint16_t(layout.extraSamples.size()),
                                  layout.extraSamples.data());
    return set;
}

// The fields beside the layout: a TIFF source's own; what another library
// read, as its file held it; none for a source without any.
TiffDirectory fieldsFor(const WriteOptions& options)
{
    const ImageDetails* source = options.source;
    // TIFF attributes come first: where a source has both, the carried fields are not used.
    if (source != nullptr && source->tiffAttributes)
        return source->tiffAttributes->fields;
    if (source != nullptr && source->carried)
        return tiffFieldsOfCarried(*source->carried);
    return {};
}

// Between calls fewer than 16 rows are pending, and nextStrip_ * 16 + pendingRows_ equals
// rowsTaken_ as long as the image's last strip has not been written. `write` and `finish` both
// rely on this to number the strips.
class TiffBandWriter final : public BandWriter {
public:
    // The image and the options are read only during construction; layout and fields are kept as
    // members, so neither argument is needed afterwards. The layout tags must be set before the
    // first strip goes out.
    TiffBandWriter(const BandedImage& image, int descriptor, const std::string& name, const WriteOptions& options)
        : descriptor_(descriptor), name_(name), layout_(layoutFor(image, options)), fields_(fieldsFor(options))
    {
        // A classic TIFF's offsets are 32 bits: an image near 4 GB, with
        // room for its directory, goes into a BigTIFF.
        const std::uint64_t bytes = std::uint64_t(layout_.height) * layout_.rowBytes();
        // The size is that of the uncompressed pixels, as the coded size is not known yet. 40000 x
        // 40000 RGB at 8 bits is 4.8 billion bytes and gets a BigTIFF; 30000 x 30000, at 2.7
        // billion, stays classic.
        handle_ = TiffHandle::writing(descriptor, bytes > std::uint64_t(4000000000));
        if (handle_ == nullptr || !setLayout(handle_->tiff(), layout_, layout_.height, stripRows))
            fail(handle_ != nullptr ? handle_->error() : std::string("libtiff cannot start the file"));
    }

    void write(std::size_t rows, const void* from) override
    {
        const auto* next = static_cast<const unsigned char*>(from);
        const std::size_t rowBytes = layout_.rowBytes();
        // Counted before anything is stored, so a call with too many rows fails without writing
        // any of them.
        rowsTaken_ += rows;
        if (rowsTaken_ > layout_.height)  // libtiff would lengthen the image
            fail("handed " + std::to_string(rowsTaken_) + " rows of an image of " + std::to_string(layout_.height));
        while (rows > 0) {
            // Rows pass through the buffer only to complete a strip begun earlier or when fewer
            // than 16 are left. After 20 rows, one strip is written and 4 rows wait; 30 more give
            // 12 to complete that strip, 16 that go straight out and 2 that wait.
            if (pendingRows_ > 0 || rows < stripRows) {
                const std::size_t taken = std::min<std::size_t>(stripRows - pendingRows_, rows);
                pending_.insert(pending_.end(), next, next + taken * rowBytes);
                pendingRows_ += taken;
                next += taken * rowBytes;
                rows -= taken;
                if (pendingRows_ == stripRows)
                    writePending();
                continue;
            }
            // With nothing pending, whole strips are written from the caller's memory without a
            // copy. More strips in one call means more to code in parallel.
            const std::size_t strips = rows / stripRows;
            writeStrips(next, strips);
            next += strips * stripRows * rowBytes;
            rows -= strips * stripRows;
        }
    }

    void finish() override
    {
        if (pendingRows_ > 0)
            writePending();
        if (rowsTaken_ < layout_.height)
            fail("the image ended after " + std::to_string(rowsTaken_) + " of its " + std::to_string(layout_.height) +
                 " rows");
        // Closing may still write, so the write failure is looked at only afterwards, and ahead of
        // libtiff's own message because it names the system's reason.
        const bool closed = handle_->close();
        if (handle_->writeFailure() != 0)
            fail(std::strerror(handle_->writeFailure()));
        if (!closed)
            fail(handle_->error());
        // The fields beside the layout go in as the source held them, in
        // a directory written anew after the pixels.
        errno = 0;
        // errno was cleared so that an old error is not reported; a failure that leaves it at zero
        // is given as EIO.
        if (!replaceTiffMetadata(descriptor_, fields_))
            fail("its fields could not be written: " + std::string(std::strerror(errno != 0 ? errno : EIO)));
    }

private:
    [[noreturn]] void fail(const std::string& reason) const
    {
        throw HostFailure(name_, "cannot write TIFF: " + (reason.empty() ? std::string("libtiff failed") : reason));
    }

    void writePending()
    {
        writeStrips(pending_.data(), 1);
        // Clearing keeps the vector's capacity for the next partial strip.
        pending_.clear();
        pendingRows_ = 0;
    }

    // `strips` strips from `from`, each of 16 rows but for the image's last.
    void writeStrips(const unsigned char* from, std::size_t strips)
    {
        const std::size_t stripBytes = stripRows * layout_.rowBytes();
        // Held in a local because writeRaw moves nextStrip_ on while the loops below still count
        // from the first strip.
        const std::uint32_t first = nextStrip_;
        if (layout_.compression == COMPRESSION_NONE) {
            for (std::size_t k = 0; k < strips; ++k)
                writeRaw(first + std::uint32_t(k), from + k * stripBytes,
                         layout_.rowsOf(first + std::uint32_t(k)) * layout_.rowBytes());
            return;
        }
        // Sized before the parallel loop, so each task assigns only its own element and no lock is
        // needed.
        coded_.resize(strips);
        tbb::parallel_for(std::size_t(0), strips, [&](std::size_t k) {
            coded_[k] = encode(from + k * stripBytes, layout_.rowsOf(first + std::uint32_t(k)));
        });
        // Written one after another on the calling thread, since a libtiff handle must not be used
        // by several threads at once.
        for (std::size_t k = 0; k < strips; ++k)
            writeRaw(first + std::uint32_t(k), coded_[k].data(), coded_[k].size());
    }

    void writeRaw(std::uint32_t strip, const void* data, std::size_t size)
    {
        if (TIFFWriteRawStrip(handle_->tiff(), strip, const_cast<void*>(data), tmsize_t(size)) != tmsize_t(size))
            fail(handle_->writeFailure() != 0 ? std::strerror(handle_->writeFailure()) : handle_->error());
        nextStrip_ = strip + 1;
    }

    // One strip of `rows` rows as libtiff codes it, made on any thread: a
    // TIFF of that strip alone, written in memory, whose only strip is taken.
    std::string encode(const unsigned char* rows, std::uint32_t count)
    {
        // Declared before the coder, so that it is destroyed after the handle that writes into it.
        std::string bytes;
        const std::unique_ptr<TiffHandle> coder = TiffHandle::inMemory(bytes);
        if (coder == nullptr || !setLayout(coder->tiff(), layout_, count, count))
            fail(coder != nullptr ? coder->error() : std::string("libtiff cannot code a strip"));
        // The predictor works in the buffer it is handed.
        std::vector<unsigned char>& scratch = scratch_.local();
        scratch.assign(rows, rows + count * layout_.rowBytes());
        const tmsize_t size = tmsize_t(scratch.size());
        std::uint64_t* offsets = nullptr;
        std::uint64_t* counts = nullptr;
        // The arrays belong to the coder and are read while it is alive. The strip must lie wholly
        // within the bytes written: one at offset 8 with 500 bytes needs at least 508.
        if (TIFFWriteEncodedStrip(coder->tiff(), 0, scratch.data(), size) != size ||
            !TIFFGetField(coder->tiff(), TIFFTAG_STRIPOFFSETS, &offsets) ||
            !TIFFGetField(coder->tiff(), TIFFTAG_STRIPBYTECOUNTS, &counts) || offsets[0] + counts[0] > bytes.size())
            fail(coder->error());
        return bytes.substr(std::size_t(offsets[0]), std::size_t(counts[0]));
    }

    // Used again in `finish` after the handle is closed, so it must still be open then.
    int descriptor_;
    std::string name_;
    WrittenLayout layout_;
    TiffDirectory fields_;
    std::unique_ptr<TiffHandle> handle_;
    std::vector<unsigned char> pending_;
    std::size_t pendingRows_ = 0;
    std::uint64_t rowsTaken_ = 0;
    std::uint32_t nextStrip_ = 0;
    std::vector<std::string> coded_;
    // One buffer per thread, reused from strip to strip, so tasks running together never share
    // one.
    tbb::enumerable_thread_specific<std::vector<unsigned char>> scratch_;
};

}  // namespace

std::unique_ptr<BandWriter> createTiffBands(const BandedImage& image, int descriptor, const std::string& name,
                                            const WriteOptions& options)
{
    return std::make_unique<TiffBandWriter>(image, descriptor, name, options);
}

void writeTiff(const kaArray_tag* array, int descriptor, const std::string& name, const WriteOptions& options)
{
    const std::vector<std::size_t> dims = dimensionsOf(array);
    // An array without a third dimension counts as one channel.
    const ImageShape shape{dims[0], dims[1], dims.size() == 3 ? dims[2] : 1};
    TiffBandWriter writer({shape, kaGetClassID(array)}, descriptor, name, options);
    const auto* host = static_cast<const unsigned char*>(kaGetData(array));
    const std::size_t sampleSize = elementSizeOf(array);
    const std::size_t most = bandRows(shape, sampleSize);
    // Rounded down to whole strips so that full bands bypass the pending buffer: 100 rows become
    // 96. A limit below 16 is kept as it is, and the writer joins the bands into strips.
    const std::size_t rows = most >= stripRows ? most / stripRows * stripRows : most;
    std::vector<unsigned char> band(rows * shape.width * shape.channels * sampleSize);
    for (std::size_t y = 0; y < shape.height; y += rows) {
        // The last band may be shorter; the buffer is sized for a full one.
        const std::size_t count = std::min(rows, shape.height - y);
        gatherBand(host, shape, y, count, sampleSize, band.data());
        writer.write(count, band.data());
    }
    writer.finish();
}

}  // namespace kahost
