#include "png_format.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_failure.h"
#include "image_layout.h"

namespace kahost {

namespace {

// libpng reports errors by longjmp. The functions that set the jump point
// hold no object with a destructor, so the jump skips no cleanup.
struct PngErrorText {
    char text[200] = "unknown error";
};

void onPngError(png_structp png, png_const_charp message)
{
    auto* error = static_cast<PngErrorText*>(png_get_error_ptr(png));
    std::snprintf(error->text, sizeof error->text, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

struct MemorySource {
    const unsigned char* data;
    std::size_t size;
    std::size_t position;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length)
{
    auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
    if (length > source->size - source->position)
        png_error(png, "the file ends too early");
    std::memcpy(out, source->data + source->position, length);
    source->position += length;
}

struct PngLayout {
    png_uint_32 width;
    png_uint_32 height;
    int channels;
    int bitDepth;
    std::size_t rowBytes;
};

bool readLayout(png_structp png, png_infop info, PngLayout* layout)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_info(png, info);
    const int colorType = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (depth == 16)
        png_set_swap(png);  // PNG stores 16-bit samples big-endian
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    layout->width = png_get_image_width(png, info);
    layout->height = png_get_image_height(png, info);
    layout->channels = png_get_channels(png, info);
    layout->bitDepth = png_get_bit_depth(png, info);
    layout->rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool readPixels(png_structp png, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    return true;
}

struct ReadHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~ReadHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct WriteHandles {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~WriteHandles() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

bool writeImage(png_structp png, png_infop info, std::FILE* file, const PngLayout* layout, png_bytepp rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    static const int colorTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
    png_init_io(png, file);
    png_set_compression_level(png, 3);
    png_set_IHDR(png, info, layout->width, layout->height, layout->bitDepth, colorTypes[layout->channels - 1],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (layout->bitDepth == 16)
        png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

ArrayPtr decodePng(const unsigned char* bytes, std::size_t size, const std::string& name, std::size_t maxDecodedBytes)
{
    if (size < 8 || png_sig_cmp(bytes, 0, 8) != 0)
        throw HostFailure(name, "not a PNG file");
    PngErrorText error;
    ReadHandles handles;
    handles.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, onPngError, onPngWarning);
    if (handles.png == nullptr || (handles.info = png_create_info_struct(handles.png)) == nullptr)
        throw HostFailure(name, "out of memory reading PNG");
    MemorySource source{bytes, size, 0};
    png_set_read_fn(handles.png, &source, readFromMemory);

    PngLayout layout{};
    if (!readLayout(handles.png, handles.info, &layout))
        throw HostFailure(name, std::string("corrupt PNG: ") + error.text);
    if (layout.bitDepth != 8 && layout.bitDepth != 16)
        throw HostFailure(name, "unsupported PNG bit depth " + std::to_string(layout.bitDepth));
    if (layout.height != 0 && layout.rowBytes > maxDecodedBytes / layout.height)
        throw HostFailure(name, "the PNG image is too large to decode");

    std::vector<unsigned char> pixels(layout.rowBytes * layout.height);
    std::vector<png_bytep> rows(layout.height);
    for (std::size_t y = 0; y < layout.height; ++y)
        rows[y] = pixels.data() + y * layout.rowBytes;
    if (!readPixels(handles.png, rows.data()))
        throw HostFailure(name, std::string("corrupt PNG: ") + error.text);

    const ImageShape shape{layout.height, layout.width, std::size_t(layout.channels)};
    ArrayPtr array = createArrayFor(name, layout.bitDepth == 8 ? kaUINT8_CLASS : kaUINT16_CLASS, hostDimensions(shape));
    if (layout.bitDepth == 8)
        scatterImage<unsigned char>(pixels.data(), layout.rowBytes, shape, array.get());
    else
        scatterImage<unsigned short>(pixels.data(), layout.rowBytes, shape, array.get());
    return array;
}

void checkPngWritable(const kaArray_tag* array, const std::string& name)
{
    const kaClassID id = kaGetClassID(array);
    if (id != kaUINT8_CLASS && id != kaUINT16_CLASS)
        throw HostFailure(name, "cannot write PNG: only uint8 and uint16 arrays can be written");
    imageShapeOf(array, name, "PNG");
}

void writePng(const kaArray_tag* array, std::FILE* file, const std::string& name)
{
    checkPngWritable(array, name);
    const ImageShape shape = imageShapeOf(array, name, "PNG");
    const bool wide = kaGetClassID(array) == kaUINT16_CLASS;
    const std::size_t sampleBytes = wide ? 2 : 1;
    const PngLayout layout{png_uint_32(shape.width), png_uint_32(shape.height), int(shape.channels), wide ? 16 : 8,
                           shape.width * shape.channels * sampleBytes};

    std::vector<unsigned char> pixels(layout.rowBytes * shape.height);
    std::vector<png_bytep> rows(shape.height);
    for (std::size_t y = 0; y < shape.height; ++y) {
        rows[y] = pixels.data() + y * layout.rowBytes;
        if (wide)
            gatherRow(dataOf<unsigned short>(array), shape, y, reinterpret_cast<unsigned short*>(rows[y]));
        else
            gatherRow(dataOf<unsigned char>(array), shape, y, rows[y]);
    }

    PngErrorText error;
    WriteHandles handles;
    handles.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, onPngError, onPngWarning);
    if (handles.png == nullptr || (handles.info = png_create_info_struct(handles.png)) == nullptr)
        throw HostFailure(name, "out of memory writing PNG");
    if (!writeImage(handles.png, handles.info, file, &layout, rows.data()))
        throw HostFailure(name, std::string("cannot write PNG: ") + error.text);
}

}  // namespace kahost
