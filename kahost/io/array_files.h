// Arrays read from and written to files, chosen by the file's extension:
// .npy, or an image format (see image_format.h).
#pragma once

#include <string>
#include <vector>

#include "io/image_format.h"
#include "io/output_file.h"
#include "kahost/array.h"

namespace kahost {

bool hasArrayFileExtension(const std::string& path);

// Reads the array a file holds. Raises HostFailure naming the path.
ArrayPtr readArrayFile(const std::string& path);
// Same, with what an image file holds besides its pixels, for writing the
// result with the same alpha and attributes. An image file is read at
// `page` (see readImage); a .npy file holds one array and ignores it.
ArrayPtr readArrayFile(const std::string& path, ImageDetails& details, int page = 0);

// Checks, once for the write, that the array (when given) can be written to
// `path` in the format its extension names, that `path` could be replaced,
// and that it is none of the protected files. Returns the checked target,
// which the write then takes as it is.
OutputTarget checkWritable(const kaArray_tag* array, const std::string& path, const FilesRead& protectedPaths);

// Checks only that the array fits the format `path`'s extension names.
void checkArrayFits(const kaArray_tag* array, const std::string& path);

// Where the time of a write went: putting the bytes into the file, and
// waiting for the disk (flushing, renaming the file into place, and for
// .npy starting the disk on the data while it is written). Formats that
// flush inside their writer count their flush as writing.
struct WriteTimings {
    double writeMilliseconds = 0;
    double flushMilliseconds = 0;
};

// Refuses, naming `output`, an image output that could not hold what the
// header of image file `input` declares at `page`, before its pixels are read.
void checkWritableFromHeader(const std::string& input, int page, const std::string& output);

// Writes to a checked target through a temporary file in the same folder,
// flushed and renamed into place only once complete: on any failure the
// target is left as it was.
void writeArrayFile(const kaArray_tag* array, const OutputTarget& target, const WriteOptions& options = {},
                    WriteTimings* timings = nullptr);
// The same for `path`, checked here (checkWritable).
void writeArrayFile(const kaArray_tag* array, const std::string& path, const std::vector<std::string>& protectedPaths,
                    const WriteOptions& options = {}, WriteTimings* timings = nullptr);

// Writes into `temporary` (made for `path`, whose checks the caller made)
// and leaves its commit to the caller, for files that must all be written
// or none. Returns the milliseconds spent waiting for the disk while
// writing.
double writeArrayInto(const kaArray_tag* array, const std::string& path, TemporaryFile& temporary,
                      const WriteOptions& options = {});

}  // namespace kahost
