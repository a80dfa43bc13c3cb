/*
 * Decodes TIFF pages through libtiff into bands of interleaved rows. openReader vets a page first,
 * against libtiff's view of its tags and then against a separate parse of its directory, and gives
 * null for a page it does not take; only then is a TiffBandReader built. Each read takes the next
 * rows down the page, lists the strips or tiles that touch them and decodes those in parallel,
 * each thread on a libtiff handle and buffer of its own. Bands must therefore be asked for in
 * order, by one caller at a time, while the descriptor stays open. readTiff is the loop that does
 * so for a whole page.
 */
#include "io/codecs/tiff_reader.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/host_failure.h"
#include "io/checked_product.h"
#include "io/codecs/tiff_attributes.h"
#include "io/codecs/tiff_carried.h"
#include "io/codecs/tiff_handle.h"
#include "io/image_layout.h"

namespace kahost {

namespace {

// A page's layout, as its tags state it.
struct PageLayout {
    std::uint32_t width = 0, height = 0;
    std::uint16_t channels = 0, bits = 0, sampleFormat = 1, compression = 1, planar = 1, photometric = 0;
    bool tiled = false;
    std::uint32_t pieceWidth = 0, pieceHeight = 0;  // a tile's, or a strip's (the image's width, its rows)
    std::vector<std::uint16_t> extraSamples;
    kaClassID id = kaUNKNOWN_CLASS;

    // Whole bytes, as classOf has a class only for 8, 16, 32 and 64 bits; 16 bits give 2.
    std::size_t sampleSize() const { return bits / 8u; }
    // A row of the band, with all channels interleaved even where the file keeps them in planes:
    // 100 pixels of 16-bit RGB take 100 * 3 * 2 = 600 bytes.
    std::size_t rowBytes() const { return std::size_t(width) * channels * sampleSize(); }
    // Samples of one pixel in a piece: all its channels, or one plane's.
    std::size_t pieceChannels() const { return planar == PLANARCONFIG_CONTIG ? channels : 1; }
};

// A pair without a class of its own, such as 64-bit integers or 8-bit floats, gives
// kaUNKNOWN_CLASS, on which servedLayout turns the page down.
kaClassID classOf(std::uint16_t sampleFormat, std::uint16_t bits)
{
    switch (sampleFormat) {
    case SAMPLEFORMAT_UINT:
        return bits == 8 ? kaUINT8_CLASS : bits == 16 ? kaUINT16_CLASS : bits == 32 ? kaUINT32_CLASS : kaUNKNOWN_CLASS;
    case SAMPLEFORMAT_INT:
        return bits == 8 ? kaINT8_CLASS : bits == 16 ? kaINT16_CLASS : bits == 32 ? kaINT32_CLASS : kaUNKNOWN_CLASS;
    case SAMPLEFORMAT_IEEEFP:
        return bits == 16 ? kaHALF_CLASS : bits == 32 ? kaSINGLE_CLASS : bits == 64 ? kaDOUBLE_CLASS : kaUNKNOWN_CLASS;
    default: return kaUNKNOWN_CLASS;
    }
}

// Deflate has two codes in TIFF files; both are taken, and compressionName and decode must go on
// treating them alike.
bool compressionServed(std::uint16_t compression)
{
    return compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
           compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
           compression == COMPRESSION_PACKBITS;
}

// The compression's name as the decode bound takes it (mostDecodedBytes).
const char* compressionName(std::uint16_t compression)
{
    // The last branch takes whatever is left, so the name is right only for a code that
    // compressionServed has let through.
    return compression == COMPRESSION_NONE                                                     ? "none"
           : compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ? "zip"
           : compression == COMPRESSION_LZW                                                    ? "lzw"
                                                                                               : "packbits";
}

// The layout of the page the handle is on, where it is one read here.
bool servedLayout(TIFF* tiff, PageLayout& page)
{
    std::uint16_t fillOrder = FILLORDER_MSB2LSB, predictor = PREDICTOR_NONE;
    std::uint32_t depth = 1;
    if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width) || !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height) ||
        !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &page.photometric))
        return false;
    // The defaulted getter fills in the standard's value for an absent tag. BitsPerSample defaults
    // to 1, for which there is no class, so a page that leaves it out is turned down below.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &page.channels);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &page.bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &page.sampleFormat);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &page.compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &page.planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_IMAGEDEPTH, &depth);
    if (!compressionServed(page.compression))
        return false;
    // The predictor tag belongs to the LZW and deflate codecs. It is not asked of the others,
    // since an error left on the handle would make openReader give the page up.
    if (page.compression != COMPRESSION_NONE && page.compression != COMPRESSION_PACKBITS)
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
    std::uint16_t extras = 0;
    std::uint16_t* kinds = nullptr;
    // The array belongs to libtiff and lasts only as long as the directory is current, so its
    // entries are copied.
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras > 0)
        page.extraSamples.assign(kinds, kinds + extras);
    page.id = classOf(page.sampleFormat, page.bits);
    // Gray may have any number of channels, the ones past the first being extras; RGB needs its
    // three, and a fourth or later one is extra.
    const bool photometric = page.photometric == PHOTOMETRIC_MINISBLACK ||
                             (page.photometric == PHOTOMETRIC_RGB && page.channels >= 3);
    // Horizontal differencing goes with integer samples and the floating-point predictor with
    // float samples; a page that mixes them is left alone.
    const bool predicted = predictor == PREDICTOR_NONE ||
                           (predictor == PREDICTOR_HORIZONTAL && page.sampleFormat != SAMPLEFORMAT_IEEEFP) ||
                           (predictor == PREDICTOR_FLOATINGPOINT && page.sampleFormat == SAMPLEFORMAT_IEEEFP);
    if (page.id == kaUNKNOWN_CLASS || !photometric || !predicted || fillOrder != FILLORDER_MSB2LSB || depth != 1 ||
        page.channels == 0 || page.width == 0 || page.height == 0 || page.width > 0x7fffffff ||
        page.height > 0x7fffffff || (page.planar != PLANARCONFIG_CONTIG && page.planar != PLANARCONFIG_SEPARATE))
        return false;
    page.tiled = TIFFIsTiled(tiff) != 0;
    if (page.tiled) {
        if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &page.pieceWidth) ||
            !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &page.pieceHeight))
            return false;
    } else {
        // The tag is brought into 1 to the page's height: 4294967295 on a page of 100 rows becomes
        // 100, and 0 becomes 1. A height of 0 would be a division by zero in openReader and in
        // read.
        std::uint32_t rows = page.height;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
        page.pieceWidth = page.width;
        page.pieceHeight = std::min(std::max<std::uint32_t>(rows, 1), page.height);
    }
    return page.pieceWidth > 0 && page.pieceHeight > 0;
}

// Whether the page decodes to no more than the read may take and its file
// can hold, and its pieces too, as the fallback's reader checks them (it
// refuses the rest, in its own words).
bool withinBounds(const PageLayout& page, const ImageFormat& format, std::uint64_t fileSize,
                  std::size_t maxDecodedBytes, std::uint32_t declaredRowsPerStrip)
{
    // The page's full decoded size, weighed against the caller's limit and against what a file of
    // this size can hold under its compression. Sizes come from tags alone, before any pixel is
    // decoded.
    const std::uint64_t bytes = checkedProduct(
        {std::uint64_t(page.width), std::uint64_t(page.height), std::uint64_t(page.channels), page.sampleSize()});
    const std::uint64_t most = mostDecodedBytes(format, fileSize, compressionName(page.compression));
    if (bytes == 0 || bytes > maxDecodedBytes || bytes > most)
        return false;
    // The strip is measured with the rows the tag declares, not with pieceHeight, which
    // servedLayout has already cut to the page: a page of 64 rows that declares 1000 per strip is
    // judged by 1000.
    const std::uint64_t pieceRows = page.tiled ? page.pieceHeight : std::max(declaredRowsPerStrip, std::uint32_t(1));
    const std::uint64_t pieceBytes = checkedProduct(
        {std::uint64_t(page.pieceWidth), pieceRows, std::uint64_t(page.channels), page.sampleSize()});
    if (page.tiled)
        return pieceBytes != 0 && pieceBytes <= maxDecodedBytes && pieceBytes <= most;
    // A strip of no more rows than the page is no larger than the page, which has passed already;
    // only a strip declared taller needs bounds of its own.
    return declaredRowsPerStrip <= page.height ||
           (pieceBytes != 0 && pieceBytes <= maxDecodedBytes && pieceBytes <= fileSize * 4096 + (std::uint64_t(64) << 10));
}

// 1 where the page's last channel is alpha, as an ExtraSamples entry says.
std::size_t alphaChannelsOf(const PageLayout& page)
{
    // Only the last entry counts, as it describes the last channel. RGBA with one entry of
    // unassociated alpha gives 1; two extras of which only the first is alpha give 0, as does a
    // list longer than the channels.
    const std::size_t extras = page.extraSamples.size();
    if (page.channels < 2 || extras == 0 || extras > page.channels)
        return 0;
    const std::uint16_t last = page.extraSamples.back();
    return last == EXTRASAMPLE_ASSOCALPHA || last == EXTRASAMPLE_UNASSALPHA ? 1 : 0;
}

// Reads one vetted page from top to bottom. The descriptor is borrowed: it must stay open for as
// long as the reader is used, because threads open their handles on it at their first piece, which
// may come late.
class TiffBandReader final : public BandReader {
public:
    TiffBandReader(const std::string& path, int descriptor, std::uint64_t fileSize, int page, PageLayout layout,
                   ImageDetails details, std::size_t mostAllocation)
        : path_(path), descriptor_(descriptor), fileSize_(fileSize), page_(page), layout_(std::move(layout)),
          details_(std::move(details)), mostAllocation_(mostAllocation)
    {}

    BandedImage image() const override
    {
        return {{layout_.height, layout_.width, layout_.channels}, layout_.id};
    }
    const ImageDetails& details() const override { return details_; }
    // The rows of a strip, or of a row of tiles.
    std::size_t pieceRows() const { return layout_.pieceHeight; }

    // Fills `into` with the next rows, fewer at the foot of the page. Pieces are decoded whole, so
    // one that straddles two bands is decoded for both. The tasks share no lock: each piece covers
    // pixels, or a plane's samples, that no other piece writes.
    void read(std::size_t rows, void* into) override
    {
        const std::size_t first = next_, end = std::min<std::size_t>(first + rows, layout_.height);
        // The position moves on before anything is decoded, so a read that throws is not taken up
        // again at the same row.
        next_ = end;
        std::vector<Piece> pieces;
        const std::size_t planes = layout_.planar == PLANARCONFIG_CONTIG ? 1 : layout_.channels;
        // Starts at the top of the piece that holds the first row. With pieces of 16 rows and a
        // band of rows 20 to 39, y takes 16 and 32.
        for (std::size_t y = first / layout_.pieceHeight * layout_.pieceHeight; y < end; y += layout_.pieceHeight)
            for (std::size_t x = 0; x < layout_.width; x += layout_.pieceWidth)
                for (std::size_t p = 0; p < planes; ++p)
                    pieces.push_back({x, y, p});
        auto* band = static_cast<unsigned char*>(into);
        tbb::parallel_for(std::size_t(0), pieces.size(),
                          [&](std::size_t k) { decode(pieces[k], first, end, band); });
    }

private:
    // The piece's top left pixel in the page, and its plane, which is 0 where the channels are
    // interleaved.
    struct Piece {
        std::size_t x, y, plane;
    };

    // A handle of this thread's own on the page: libtiff decodes one piece
    // at a time on a handle.
    TiffHandle& handle()
    {
        // Opened at the thread's first piece and kept for the later ones, so that the directory is
        // parsed once a thread and not once a piece.
        std::unique_ptr<TiffHandle>& handle = handles_.local();
        if (handle == nullptr) {
            handle = TiffHandle::reading(descriptor_, fileSize_, mostAllocation_);
            if (handle == nullptr || !TIFFSetDirectory(handle->tiff(), tdir_t(page_)))
                throw HostFailure(path_, "corrupt TIFF (damaged or truncated): its page's directory cannot be read again");
        }
        return *handle;
    }

    // Covers both signs of damage: an error the library recorded, given in its words, and a short
    // count for which it recorded none.
    [[noreturn]] void damaged(const TiffHandle& handle) const
    {
        throw HostFailure(path_, "corrupt TIFF (damaged or truncated): " +
                                     (handle.error().empty() ? std::string("its pixel data decodes short")
                                                             : handle.error()));
    }

    // Decodes one piece and puts the rows that fall in the band, `first` up to but not including
    // `end`, in their place. A strip that fits goes there directly; anything else goes through the
    // thread's buffer and is copied out. It throws from a TBB task, and parallel_for passes the
    // exception on to the caller of read.
    void decode(const Piece& piece, std::size_t first, std::size_t end, unsigned char* band)
    {
        TiffHandle& h = handle();
        TIFF* tiff = h.tiff();
        const PageLayout& l = layout_;
        const std::size_t sample = l.sampleSize();
        // The rows and columns that lie on the page: with pieces of 32 rows on a page of 100, the
        // piece at 96 has 4.
        const std::size_t rows = std::min<std::size_t>(l.pieceHeight, l.height - piece.y);
        const std::size_t columns = std::min<std::size_t>(l.pieceWidth, l.width - piece.x);
        const std::size_t pieceRowBytes = std::size_t(l.pieceWidth) * l.pieceChannels() * sample;
        // libtiff inflates a whole strip through libdeflate, which leaves
        // the end of its output undefined when the strip holds more than
        // the rows asked for, as a last strip padded to the others' rows
        // does: the last strips go through zlib, which stops where asked.
        const bool last = !l.tiled && piece.y + l.pieceHeight >= l.height;
        // The setting stays on the thread's handle, so it is made anew for each piece: the one
        // before may have been a last strip.
        if (l.compression == COMPRESSION_ADOBE_DEFLATE || l.compression == COMPRESSION_DEFLATE)
            TIFFSetField(tiff, TIFFTAG_DEFLATE_SUBCODEC, last ? DEFLATE_SUBCODEC_ZLIB : DEFLATE_SUBCODEC_LIBDEFLATE);
        h.clearError();  // a libtiff built without libdeflate says so, and inflates through zlib
        // Only an interleaved strip has rows laid out exactly like the band's. It must also lie
        // wholly inside the band, or the decoder would write past its ends.
        const bool whole = !l.tiled && l.planar == PLANARCONFIG_CONTIG && piece.y >= first && piece.y + rows <= end;
        if (whole) {
            // The strip straight into its place in the band: an uncompressed
            // one is read there and nowhere else.
            const tmsize_t size = tmsize_t(rows * pieceRowBytes);
            const auto strip = TIFFComputeStrip(tiff, std::uint32_t(piece.y), 0);
            if (TIFFReadEncodedStrip(tiff, strip, band + (piece.y - first) * l.rowBytes(), size) != size ||
                !h.error().empty())
                damaged(h);
            return;
        }
        // The buffer keeps its memory between pieces, so a thread allocates only when a larger one
        // comes.
        std::vector<unsigned char>& buffer = buffers_.local();
        // A tile is stored at full size even where it hangs over the page's edge, so all its rows
        // are decoded; a strip is asked only for the rows that exist.
        const std::size_t pieceRows = l.tiled ? l.pieceHeight : rows;
        buffer.resize(pieceRows * pieceRowBytes);
        const tmsize_t size = tmsize_t(buffer.size());
        const tmsize_t got =
            l.tiled ? TIFFReadEncodedTile(tiff,
                                          TIFFComputeTile(tiff, std::uint32_t(piece.x), std::uint32_t(piece.y), 0,
                                                          std::uint16_t(piece.plane)),
                                          buffer.data(), size)
                    : TIFFReadEncodedStrip(
                          tiff, TIFFComputeStrip(tiff, std::uint32_t(piece.y), std::uint16_t(piece.plane)),
                          buffer.data(), size);
        // The error is looked at even when the count is right, as libtiff can report damage and
        // still fill the buffer.
        if (got != size || !h.error().empty())
            damaged(h);
        // The rows that the piece and the band share: a piece of rows 32 to 47 and a band of 40 to
        // 59 give 40 to 47.
        const std::size_t from = std::max(first, piece.y), to = std::min(end, piece.y + rows);
        for (std::size_t y = from; y < to; ++y) {
            const unsigned char* source = buffer.data() + (y - piece.y) * pieceRowBytes;
            unsigned char* target = band + ((y - first) * l.width + piece.x) * l.channels * sample;
            if (l.planar == PLANARCONFIG_CONTIG) {
                // Copies the columns on the page and leaves out a tile's padding, which would
                // otherwise run into the next row.
                std::memcpy(target, source, columns * l.channels * sample);
                continue;
            }
            // Spreads one plane over the interleaved pixels: plane 1 of 16-bit RGB starts at byte
            // 2 and steps 6 bytes a pixel.
            target += piece.plane * sample;
            for (std::size_t x = 0; x < columns; ++x)
                std::memcpy(target + x * l.channels * sample, source + x * sample, sample);
        }
    }

    std::string path_;
    int descriptor_;
    std::uint64_t fileSize_;
    int page_;
    PageLayout layout_;
    ImageDetails details_;
    // The bound on each single allocation that every thread's handle is opened with.
    std::size_t mostAllocation_;
    // The first row not yet asked for; read alone moves it, outside the parallel part.
    std::size_t next_ = 0;
    tbb::enumerable_thread_specific<std::unique_ptr<TiffHandle>> handles_;
    tbb::enumerable_thread_specific<std::vector<unsigned char>> buffers_;
};

// Vets the page and builds its reader, or gives null, which means the fallback and not an error.
// The handle here serves the checks only and closes on return.
std::unique_ptr<TiffBandReader> openReader(const std::string& path, int descriptor, std::uint64_t fileSize,
                                           const ImageFormat& format, std::size_t maxDecodedBytes, int page)
{
    const std::unique_ptr<TiffHandle> handle = TiffHandle::reading(descriptor, fileSize, maxDecodedBytes);
    if (handle == nullptr || page < 0 || !TIFFSetDirectory(handle->tiff(), tdir_t(page)))
        return nullptr;
    PageLayout layout;
    // A page whose tags libtiff read with a complaint is given up too, even if the layout looks
    // sound.
    if (!servedLayout(handle->tiff(), layout) || !handle->error().empty())
        return nullptr;
    std::uint32_t declaredRows = layout.height;
    TIFFGetFieldDefaulted(handle->tiff(), TIFFTAG_ROWSPERSTRIP, &declaredRows);
    if (!withinBounds(layout, format, fileSize, maxDecodedBytes, declaredRows))
        return nullptr;
    // Every piece the page declares must be there to be decoded.
    const std::uint64_t pieces = layout.tiled ? TIFFNumberOfTiles(handle->tiff()) : TIFFNumberOfStrips(handle->tiff());
    const std::uint64_t planes = layout.planar == PLANARCONFIG_CONTIG ? 1 : layout.channels;
    // Both divisions round up, for the pieces cut off at the edges: 100 by 100 pixels in tiles of
    // 32 need 4 * 4 = 16, and 48 with three separate planes.
    const std::uint64_t expected = planes * ((layout.height + layout.pieceHeight - 1) / layout.pieceHeight) *
                                   ((layout.width + layout.pieceWidth - 1) / layout.pieceWidth);
    if (pieces < expected)
        return nullptr;
    // A page that names some of a tile's tags and not the others (libtiff
    // makes up the rest) is not read alike by libtiff and the fallback: the
    // fallback refuses it.
    TiffDirectory declared;
    if (!readTiffDirectoryWithLayout(descriptorTiffReader(descriptor), fileSize, page, declared))
        return nullptr;
    const int tileTags = int(declared.find(TIFFTAG_TILEWIDTH) != nullptr) +
                         int(declared.find(TIFFTAG_TILELENGTH) != nullptr) +
                         int(declared.find(TIFFTAG_TILEOFFSETS) != nullptr) +
                         int(declared.find(TIFFTAG_TILEBYTECOUNTS) != nullptr);
    // A tiled page must name all four tags itself, and a page in strips none of them.
    if (tileTags != (layout.tiled ? 4 : 0))
        return nullptr;
    std::shared_ptr<const TiffDirectory> fields = tiffFieldsOf(descriptor, fileSize, page);
    if (fields == nullptr)
        return nullptr;
    ImageDetails details;
    details.alphaChannels = alphaChannelsOf(layout);
    auto attributes = std::make_shared<TiffAttributes>();
    attributes->fields = *fields;
    // The two deflate codes are recorded as one, so whoever uses the attributes has a single value
    // to deal with.
    attributes->compression = layout.compression == COMPRESSION_DEFLATE ? std::uint16_t(COMPRESSION_ADOBE_DEFLATE)
                                                                        : layout.compression;
    // True unless some extra channel is marked as unassociated alpha, hence also for a page
    // without extra channels.
    attributes->associatedAlpha =
        std::find(layout.extraSamples.begin(), layout.extraSamples.end(), EXTRASAMPLE_UNASSALPHA) ==
        layout.extraSamples.end();
    details.carried = carriedOf(*fields);
    details.tiffAttributes = std::move(attributes);
    return std::make_unique<TiffBandReader>(path, descriptor, fileSize, page, std::move(layout), std::move(details),
                                            maxDecodedBytes);
}

}  // namespace

std::unique_ptr<BandReader> openTiffBands(const std::string& path, int descriptor, std::uint64_t fileSize,
                                          const ImageFormat& format, std::size_t maxDecodedBytes, int page)
{
    return openReader(path, descriptor, fileSize, format, maxDecodedBytes, page);  // as a BandReader
}

ArrayPtr readTiff(const std::string& path, int descriptor, std::uint64_t fileSize, const ImageFormat& format,
                  ImageDetails& details, std::size_t maxDecodedBytes, int page)
{
    // `details` is filled in only after the last band, so a null return or a failure among the
    // pixels leaves the caller's as it was.
    const std::unique_ptr<TiffBandReader> reader = openReader(path, descriptor, fileSize, format, maxDecodedBytes, page);
    if (reader == nullptr)
        return nullptr;
    const BandedImage image = reader->image();
    const ImageShape& shape = image.shape;
    ArrayPtr array = createArrayFor(path, image.id, hostDimensions(shape));
    auto* host = static_cast<unsigned char*>(kaGetData(array.get()));
    const std::size_t sampleSize = elementSizeOf(array.get());
    // Bands of whole strips, or rows of tiles, where they fit: no piece is
    // then decoded twice.
    const std::size_t most = bandRows(shape, sampleSize), piece = reader->pieceRows();
    // Rounds down to whole pieces: room for 100 rows and pieces of 32 give bands of 96. Where a
    // piece is taller than the room, the band stays at what fits and its pieces are decoded again
    // for the next band.
    const std::size_t rows = most >= piece ? most / piece * piece : most;
    std::vector<unsigned char> band(rows * shape.width * shape.channels * sampleSize);
    for (std::size_t y = 0; y < shape.height; y += rows) {
        // The last band may be shorter: 250 rows in bands of 96 go as 96, 96 and 58.
        const std::size_t count = std::min(rows, shape.height - y);
        reader->read(count, band.data());
        scatterBand(band.data(), shape, y, count, sampleSize, host);
    }
    details.alphaChannels = reader->details().alphaChannels;
    details.carried = reader->details().carried;
    details.tiffAttributes = reader->details().tiffAttributes;
    return array;
}

}  // namespace kahost
