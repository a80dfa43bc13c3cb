// What an image file's header says its pixels will be read as, found
// without decoding them, so that an output that could not hold them is
// refused before a large file is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/read_only_file.h"
#include "kahost/array.h"

namespace kahost {

struct DeclaredPixels {
    kaClassID id = kaUNKNOWN_CLASS;  // unknown: nothing is known
    // The channel counts the file may be read with (a PNG with a
    // transparency chunk gains alpha); empty when unknown.
    std::vector<std::size_t> channels;
    // The columns and rows declared, where read (PNG); 0 otherwise.
    std::uint64_t width = 0, height = 0;
};

// The header of page `page` of a PNG, JPEG, TIFF or PNM file, read with a
// few small reads; unknown for a file that is not open, for anything
// malformed and for layouts that the readers convert in ways not certain
// from the header. (Each format's row of the table names its own.)
DeclaredPixels pngDeclaredPixels(const ReadOnlyFile& file, int page);
DeclaredPixels jpegDeclaredPixels(const ReadOnlyFile& file, int page);
DeclaredPixels tiffDeclaredPixels(const ReadOnlyFile& file, int page);
DeclaredPixels pnmDeclaredPixels(const ReadOnlyFile& file, int page);

}  // namespace kahost
