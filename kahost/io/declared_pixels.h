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

// The header of page `page` of the PNG, JPEG, TIFF or PNM file at `path`
// (by its `extension`, lower case), read with a few small reads; unknown for
// other formats, for anything malformed and for layouts that the readers
// convert in ways not certain from the header.
DeclaredPixels declaredPixels(const std::string& path, const std::string& extension, int page);
// The same for a file already open.
DeclaredPixels declaredPixels(const ReadOnlyFile& file, const std::string& extension, int page);

}  // namespace kahost
