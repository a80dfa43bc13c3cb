// Tone curves as arguments name them: the forms (gamma:G[:N], invert,
// the forms made from the image such as equalize, composites A|B|...[:N])
// and the curve files (text, .npy, 1-D .cube and .spi1d tables, Photoshop
// .acv, GIMP curves and their presets). Every kind and what the help says
// of it is a row of the table in curve_forms.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kahost/array.h"

namespace kahost {

// Most elements a command-line curve may have (a 512 MiB array).
constexpr std::size_t curveMaxLength = std::size_t(1) << 26;

// The one check of a curve's length, wherever it is given (a :N, --length,
// a table's size, Python's n=): empty when `n` is from `least` (2; 1 for
// equalize, whose single level is a curve all the same) to curveMaxLength,
// else why not.
std::string curveLengthReason(long long n, std::size_t least = 2);
// Raises HostFailure naming `subject` with curveLengthReason.
void checkCurveLength(long long n, const std::string& subject, std::size_t least = 2);
// The length `text` gives (a :N, --length): a whole number
// (common/whole_number.h), checked by checkCurveLength.
std::size_t curveLengthIn(const std::string& text, const std::string& subject, std::size_t least = 2);

// An image read for a curve made from it (match's reference): the array
// as read, and the planes the curve counts (its colour planes lent over
// it, alpha left out), or null when that is the whole array.
struct ReferenceImage {
    ArrayPtr file;
    ArrayPtr counted;
    const kaArray_tag* array() const { return counted ? counted.get() : file.get(); }
};

// How a front end reads match's reference: the curves read no image files
// themselves. Without one, match:REFERENCE is refused.
using ReferenceReader = std::function<ReferenceImage(const std::string& path)>;

// Whether the argument is written as a curve (its name before the first ':').
bool isCurveSpec(const std::string& argument);

// Elements of a curve given without a length, for images of `image`'s
// class: its levels where they are at most 65536 (256 for 8-bit classes),
// 65536 for every other class, floating ones among them; 256 without an
// image (null).
std::size_t defaultCurveLength(const kaArray_tag* image);

// The N x 1 double curve an argument describes. `firstInput` is the call's
// first input array, which equalize reads and whose class sets the length
// of a curve given without one (defaultCurveLength); null when there is
// none. `lengthWithoutN`, when not 0, is that length instead;
// `inputLevels`, when not 0, the levels an integer image's values are
// taken to have (2^B for --bits B), for the curves counted from it;
// `readReference` reads match's reference. Raises HostFailure naming the
// argument when it does not parse.
ArrayPtr makeCurve(const std::string& argument, const kaArray_tag* firstInput, std::size_t lengthWithoutN = 0,
                   std::uint64_t inputLevels = 0, const ReferenceReader& readReference = nullptr);

// Whether the argument is a curve made from the image it maps (equalize,
// stretch, match), made again for every image or channel.
bool isMadeFromImage(const std::string& argument);

// The reference file of a `match:REFERENCE` argument: everything after
// "match:" (a path may hold ':'; match takes no :N, its length is the
// image's). Raises HostFailure naming the argument when there is none, or
// when a '|' makes the argument a composite, which match cannot be part of.
std::string matchReferenceOf(const std::string& argument);

// The file a curve argument reads, which an output must not replace:
// match's reference, or the argument itself where it is not written as a
// curve (a curve, image or array file; a preset store without its #choice);
// empty for a curve made from words.
std::string fileReadBy(const std::string& argument);

// A curve array read from an array file (.npy), refused as the curve files
// refuse a value outside [0, 1]: by the file's name and the place of its
// first NaN element. A NaN would map the pixels on it to 0 (integer images)
// or NaN (floating ones) without a word. Only real double arrays are
// looked at; the module refuses the others.
void refuseNaNElements(const kaArray_tag* curve, const std::string& path);

// Whether `path` names a text curve file by its extension (.txt, .csv).
bool isTextCurveFile(const std::string& path);

// The N x 1 double curve of a text file: numbers in [0, 1] separated by
// commas, spaces or newlines, in ASCII (UTF-8 without a byte-order mark).
// The file streams through a fixed block, so memory follows the curve.
// Raises HostFailure naming the path and, for what it holds, the place.
ArrayPtr readTextCurve(const std::string& path);

// The curves of a text file, one a column: a file of several lines with C
// numbers on every one holds C curves (a header line of names allowed),
// any other one curve. Lines of unequal counts are refused.
std::vector<ArrayPtr> readTextCurveColumns(const std::string& path);

// Whether `path` names a 1-D lookup-table file: .cube or .spi1d.
bool isLutCurveFile(const std::string& path);

// A 1-D lookup table as its file holds it: the entries of each channel
// (one or three), each column over its own input range [lo, hi].
struct LutTable {
    struct Column {
        std::vector<double> entries;  // at least 2
        double lo = 0;
        double hi = 1;
    };
    std::vector<Column> columns;
};

// The table of a .cube or .spi1d file. Values outside [0, 1] are clamped
// into it and warned of (curve_warnings.h); a 3-D cube, a malformed line, a
// repeated keyword or a domain whose width is not finite is refused.
// Raises HostFailure naming the path and the line.
LutTable readLutTable(const std::string& path);

// The table's curves of `length` elements, one a column (three equal ones
// as one): element k is the table's straight-line interpolation at
// x = k / (length - 1) over its input range, inputs outside the range
// taking its first or last entry. A `length` of 0 keeps a table over
// [0, 1] as its entries, and gives one over any other range
// max(entries, 65536) elements; every column gets the same length. Any
// other `length` is at least 2.
std::vector<ArrayPtr> lutTableCurves(const LutTable& table, std::size_t length);

// readLutTable, then lutTableCurves.
std::vector<ArrayPtr> readLutCurveColumns(const std::string& path, std::size_t length = 0);

// A lookup-table file given with the length to sample it at, as a form
// takes its :N: FILE.cube:N or FILE.spi1d:N.
struct LutFileWithLength {
    std::string path;
    std::size_t length;
};
// The file and N of such an argument, or nothing for any other argument.
// Raises HostFailure naming the argument for an N outside 2 to
// curveMaxLength.
std::optional<LutFileWithLength> lutFileWithLength(const std::string& argument);

// A Photoshop curve file (.acv): each channel's curve (red, green, blue)
// followed by the composite (a channel the file leaves out is the
// identity), as three curves of 65536 elements, or one when they are the
// same. Raises HostFailure naming the path.
std::vector<ArrayPtr> readAcvCurveColumns(const std::string& path);

// Whether `path` names a GIMP curves file: by the extension .curves, or,
// for a name no other reader takes (gimp-curves-tool.settings,
// GimpCurvesConfig.settings, a preset without an extension), by a first
// line such as "# GIMP Curves File", or "# settings" before a curves preset.
bool isGimpCurveFile(const std::string& path);
// Its curves as for .acv: red, green and blue each through its own curve
// and then the value curve, 65536 elements each, or one when they are the
// same. Reads the old "# GIMP Curves File" form, GIMP 2.10's settings and
// GIMP's store of presets, of which `preset` chooses one: its number from
// 1, or its name; a store of several without a choice is refused with the
// list. Raises HostFailure naming the path and the line.
std::vector<ArrayPtr> readGimpCurveColumns(const std::string& path,
                                           const std::optional<std::string>& preset = std::nullopt);
// The names of a GIMP curves file's presets in order (preset 1 first), ""
// for one without a name; one for a file of one set of curves.
std::vector<std::string> gimpPresetNames(const std::string& path);

// A curve file argument as the file and the preset chosen in it:
// FILE#N (its N-th preset, from 1) or FILE#NAME. An argument that names a
// file as it stands is that file, '#' and all; else the first '#' whose
// left side names a file splits it. Anything else (a curve, an array
// file, a missing file) is the argument itself without a choice.
struct CurveFileArgument {
    std::string path;
    std::optional<std::string> preset;
};
CurveFileArgument curveFileArgumentOf(const std::string& argument);

// Whether the argument names a curve file: a text, lookup-table, .acv or
// GIMP file, maybe with a #choice of preset (curveFileArgumentOf).
bool isCurveFile(const std::string& argument);

// Why a file of `columns` curves cannot stand where one curve does.
std::string severalColumnsReason(std::size_t columns);

// The curves an argument names by itself: one for a curve (makeCurve), one
// a channel for a curve file, in the order every command reads them; none
// for any other argument, such as an array file. A lookup-table file is
// sampled at its :N, else at `lengthWithoutN`, else at `firstInput`'s
// default length, else (none given) at its own (lutTableCurves). A curve file's warnings go
// to this thread's CurveWarnings (curve_warnings.h).
std::vector<ArrayPtr> curvesNamedBy(const std::string& argument, const kaArray_tag* firstInput,
                                    std::size_t lengthWithoutN = 0, std::uint64_t inputLevels = 0,
                                    const ReferenceReader& readReference = nullptr);

// The one curve an argument names (curvesNamedBy), or null; a file of
// several curves is refused, naming it.
ArrayPtr curveNamedBy(const std::string& argument, const kaArray_tag* firstInput, std::size_t lengthWithoutN = 0,
                      std::uint64_t inputLevels = 0, const ReferenceReader& readReference = nullptr);

// Refuses, naming `subject`, an image no curve is counted from: one of a
// class other than uint8, uint16, double or single, or a complex one (the
// module maps no complex image, so a curve of its real part would be for
// an image it refuses). The one check of equalize, stretch, match (image
// and reference) and a plot's histogram: "FORM needs a real uint8, uint16,
// double or single ROLE, not ...".
void checkCountableImage(const kaArray_tag* image, const std::string& subject, const std::string& form,
                         const std::string& role);

// Equalize in two steps, so that the levels of an image held in pieces can
// be counted piece by piece and summed: the piece's elements per level are
// added to `counts`, whose size is the number of levels (at least 1); the
// curve from the summed counts is the one makeCurve gives for the whole
// image. Raises HostFailure naming `argument` for a class equalize cannot
// count. `inputLevels`, when not 0, is the levels an integer image's values
// are taken to have (2^B for values in B bits), those above counted at the
// top level.
void addLevelCounts(const kaArray_tag* image, std::vector<std::uint64_t>& counts, const std::string& argument,
                    std::uint64_t inputLevels = 0);
ArrayPtr equalizeCurveFromCounts(const std::vector<std::uint64_t>& counts);

}  // namespace kahost
