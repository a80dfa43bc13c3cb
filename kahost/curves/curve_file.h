// A curve file opened for its readers (text, .cube and .spi1d, .acv, GIMP's),
// checked the one way: it opens, and it is a regular file. The readers
// parse the bytes it hands them; every failure names the path.
#pragma once

#include <cstddef>
#include <string>

#include "common/regular_file.h"

namespace kahost {

class CurveFile {
public:
    explicit CurveFile(const std::string& path) : file_(path) {}

    const std::string& path() const { return file_.path(); }

    // Up to `size` more bytes into `into`, as many as the file has left
    // when fewer; 0 at its end.
    std::size_t read(unsigned char* into, std::size_t size) { return file_.read(into, size); }

    // The whole file, refused when it is more than `largest` bytes: more
    // than `kind` (say "a curve file") holds.
    std::string whole(std::size_t largest, const char* kind);

private:
    RegularFile file_;
};

}  // namespace kahost
