/*
 * Turns a curve argument into double arrays, one for each curve it names. curvesNamedBy is the
 * widest way in: an argument whose first name is a form goes to makeCurve, then comes a table file
 * with its length, then a file by its kind, and anything else gives an empty list. makeCurve takes
 * match before splitting at '|', then equalize and stretch, which need the image, and leaves the
 * rest to compositeCurve, which samples functions of x. What cannot be read as a curve is refused
 * by throwing HostFailure.
 */
#include "curves/curves.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/regular_file.h"
#include "curves/curve_forms.h"
#include "curves/curve_sampling.h"

namespace kahost {

namespace {

// The name of a curve argument's first (or only) curve.
std::string firstNameOf(const std::string& argument) { return argument.substr(0, argument.find_first_of(":|")); }

// Whether the argument is a composite: a '|' splits it into its parts
// before any part is read, a reference file's name included.
bool isComposite(const std::string& argument) { return argument.find('|') != std::string::npos; }

// The forms' names, the functions of x first.
std::string knownNames()
{
    // Two passes over the table put the forms made from the image last, while each group keeps the
    // table's order.
    std::string names;
    for (const bool madeFromImage : {false, true})
        for (const CurveForm& form : curveForms())
            if (form.madeFromImage() == madeFromImage)
                names += (names.empty() ? "" : ", ") + std::string(form.name);
    return names;
}

// The refusal of a form made from the image as part of a composite.
HostFailure notComposable(const CurveForm& form, const std::string& argument)
{
    return HostFailure(argument, std::string(form.name) + " is " + form.madeFrom +
                                     ", not a function of x: it cannot be part of a composite");
}

// Level of each element: for integer images floor(p N / (m + 1)), for
// floating ones floor(clamp(x, 0, 1) N) capped at N - 1, NaN at level 0.
template <typename T>
void countLevels(const kaArray_tag* image, std::vector<std::uint64_t>& histogram, std::uint64_t inputLevels)
{
    // For integers top is the number of input levels, the type's own when inputLevels is 0: 256
    // for unsigned char. With 4 levels to count and top 256, the value 100 goes to level 100 * 4 /
    // 256 = 1. With top 1024 in unsigned short, a value of 5000 is counted as 1023, which keeps
    // the level below n.
    std::uint64_t top = inputLevels;
    if constexpr (std::is_integral<T>::value)
        top = top != 0 ? top : std::uint64_t(std::numeric_limits<T>::max()) + 1;
    const std::uint64_t n = histogram.size();
    const T* data = dataOf<T>(image);
    const std::uint64_t count = kaGetNumberOfElements(image);
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t level;
        if constexpr (std::is_integral<T>::value) {
            level = std::min(std::uint64_t(data[k]), top - 1) * n / top;
        } else {
            const double x = double(data[k]);
            // NaN has to be caught before the conversion, since std::clamp would pass it on and
            // turning NaN into an integer is undefined. The cap is for x = 1, which gives n
            // itself, one past the last level.
            level =
                std::isnan(x) ? 0 : std::min<std::uint64_t>(n - 1, std::uint64_t(std::clamp(x, 0.0, 1.0) * double(n)));
        }
        ++histogram[level];
    }
}

// One curve of an argument: its name, its ':' field of parameters if the
// form takes one, and the length field after them, if any.
struct CurvePart {
    std::string name;
    std::string parameters;
    bool hasLength = false;
    std::string length;
};

// Checks a part in order: a known form, allowed in a composite, its parameters present, nothing
// left over. next is the index of the field where a length would stand: 2 after a form with
// parameters, as in gamma:0.8:256, otherwise 1. The length stays text, because the least one
// allowed differs between forms and only the caller knows which applies.
CurvePart parsePart(const std::string& text, const std::string& argument, bool inComposite)
{
    const std::vector<std::string> fields = splitOn(text, ':');
    CurvePart part;
    part.name = fields[0];
    std::size_t next = 1;
    const CurveForm* form = findCurveForm(part.name);
    if (form == nullptr && !inComposite)
        throw HostFailure(argument, "not a curve: expected " + knownNames());
    if (form == nullptr && part.name.empty())
        throw HostFailure(argument, "expected CURVE|CURVE|..., a curve on each side of every '|'");
    if (form == nullptr)
        throw HostFailure(argument, "not a curve form: '" + part.name +
                                        "' (a composite is made of forms such as gamma:0.8 or srgb, not files)");
    if (inComposite && form->madeFromImage())
        throw notComposable(*form, argument);
    if (form->parameters != nullptr) {
        if (fields.size() < 2)
            throw HostFailure(argument, "expected " + part.name + ":" + form->parameters + "[:N]");
        part.parameters = fields[next++];
    }
    if (fields.size() > next + 1)
        throw HostFailure(argument, "too many ':' fields for a " + part.name + " curve");
    if (fields.size() == next + 1) {
        part.hasLength = true;
        part.length = fields[next];
    }
    return part;
}

// The curves of `a|b|c`, left to right, each sampled where the previous
// one left x; the length, given once after the last, is the composite's.
ArrayPtr compositeCurve(const std::vector<CurvePart>& parts, const std::string& argument, std::size_t defaultLength)
{
    std::vector<CurveFunction> functions;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const CurvePart& part = parts[k];
        if (part.hasLength && k + 1 < parts.size())
            throw HostFailure(argument, "a composite's length comes once, after its last curve");
        // findCurveForm cannot give null here, as parsePart has already refused names that are no
        // form's.
        functions.push_back(findCurveForm(part.name)->make(part.parameters, argument));
    }
    const std::size_t n = parts.back().hasLength ? curveLengthIn(parts.back().length, argument, 2) : defaultLength;
    if (functions.size() == 1)
        return sampledCurve(functions[0], n, argument);
    // The output of one function is the input of the next, so gamma:0.8|srgb gives srgb(gamma(x)).
    // functions is captured by reference, which holds as long as sampledCurve calls the lambda
    // only before it returns.
    return sampledCurve(
        [&functions](double x) {
            for (const CurveFunction& function : functions)
                x = function(x);
            return x;
        },
        n, argument);
}

}  // namespace

// Looks at the first name only, so a true answer does not mean the argument will parse:
// gamma:0.8|nosuch passes here and is refused later by parsePart.
bool isCurveSpec(const std::string& argument) { return findCurveForm(firstNameOf(argument)) != nullptr; }

std::string matchReferenceOf(const std::string& argument)
{
    // "match:" is 6 characters long, so a size of 6 is the prefix with no reference behind it.
    if (argument.rfind("match:", 0) != 0 || argument.size() == 6)
        throw HostFailure(argument, "expected match:REFERENCE, an image or array file whose histogram to give");
    if (isComposite(argument))
        throw notComposable(*findCurveForm("match"), argument);
    return argument.substr(6);
}

// match is tested first because its reference may itself end in ':' and digits: lutFileWithLength
// would split match:a.cube:256 and give match:a.cube as the path. A table's N outside the allowed
// range throws from here too, although only the path is wanted.
std::string fileReadBy(const std::string& argument)
{
    if (argument.rfind("match:", 0) == 0 && !isComposite(argument))
        return argument.substr(6);
    if (const std::optional<LutFileWithLength> table = lutFileWithLength(argument))
        return table->path;
    return isCurveSpec(argument) ? std::string() : curveFileArgumentOf(argument).path;
}

CurveFileArgument curveFileArgumentOf(const std::string& argument)
{
    // No curve form holds a '#', and a file's own name comes first, so the
    // choice never takes a character of either.
    if (isCurveSpec(argument) || isRegularFile(argument))
        return {argument, std::nullopt};
    // Tries each '#' from the left and stops at the first with a regular file before it. If only
    // a#b exists, a#b#2 becomes the file a#b and the choice 2; if a file a exists as well, it
    // becomes a and b#2. A '#' at the very start is passed over, having no name on its left.
    for (std::size_t at = argument.find('#'); at != std::string::npos; at = argument.find('#', at + 1))
        if (at > 0 && isRegularFile(argument.substr(0, at)))
            return {argument.substr(0, at), argument.substr(at + 1)};
    return {argument, std::nullopt};
}

std::optional<LutFileWithLength> lutFileWithLength(const std::string& argument)
{
    // Only the last ':' counts, and only with nothing but digits after it, so the colon in
    // C:\t.cube is left alone. The file's kind is checked before the number is judged: a.csv:0
    // simply gives nothing, while a.cube:1 throws because a table needs a length of at least 2.
    const std::size_t colon = argument.rfind(':');
    if (colon == std::string::npos || colon + 1 == argument.size() ||
        argument.find_first_not_of("0123456789", colon + 1) != std::string::npos)
        return std::nullopt;
    const std::string path = argument.substr(0, colon);
    if (!isLutCurveFile(path))
        return std::nullopt;
    return LutFileWithLength{path, curveLengthIn(argument.substr(colon + 1), argument, 2)};
}

bool isMadeFromImage(const std::string& argument)
{
    const CurveForm* form = findCurveForm(firstNameOf(argument));
    // A composite answers false even when it starts with equalize; makeCurve refuses such an
    // argument once it parses the parts.
    return form != nullptr && form->madeFromImage() && !isComposite(argument);
}

void checkCountableImage(const kaArray_tag* image, const std::string& subject, const std::string& form,
                         const std::string& role)
{
    const kaClassID id = kaGetClassID(image);
    const bool countable = id == kaUINT8_CLASS || id == kaUINT16_CLASS || id == kaDOUBLE_CLASS || id == kaSINGLE_CLASS;
    if (countable && !kaIsComplex(image))
        return;
    // A countable class gets this far only by being complex, so that reason is chosen first. For
    // the others the class is named, and info is tested before use because findClass may know
    // nothing of the id.
    const ClassInfo* info = findClass(id);
    throw HostFailure(subject, form + " needs a real uint8, uint16, double or single " + role + ", not " +
                                   (countable ? std::string("a complex one")
                                    : info    ? info->name
                                              : "an array of an unknown class"));
}

void addLevelCounts(const kaArray_tag* image, std::vector<std::uint64_t>& counts, const std::string& argument,
                    std::uint64_t inputLevels)
{
    checkCountableImage(image, argument, "equalize", "image");
    // These cases must match the classes checkCountableImage lets through: one accepted there but
    // absent here would leave counts unchanged without an error. The floating classes pass 0
    // because countLevels uses inputLevels for integers only.
    switch (kaGetClassID(image)) {
    case kaUINT8_CLASS: countLevels<unsigned char>(image, counts, inputLevels); break;
    case kaUINT16_CLASS: countLevels<unsigned short>(image, counts, inputLevels); break;
    case kaDOUBLE_CLASS: countLevels<double>(image, counts, 0); break;
    case kaSINGLE_CLASS: countLevels<float>(image, counts, 0); break;
    default: break;  // refused above
    }
}

ArrayPtr equalizeCurveFromCounts(const std::vector<std::uint64_t>& counts)
{
    const std::size_t n = counts.size();
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts)
        total += count;
    ArrayPtr curve = createUninitArray(kaDOUBLE_CLASS, {n, 1});
    double* values = dataOf<double>(curve.get());
    // below includes the level itself, so the curve is the share of elements at or under each
    // level: counts of 1, 1, 0, 2 give 0.25, 0.5, 0.5, 1, and the last element is 1 whenever
    // anything was counted. For an empty image with n = 1 the identity's k / (n - 1) would be 0 /
    // 0, hence the separate 1.
    std::uint64_t below = 0;
    for (std::size_t k = 0; k < n; ++k) {
        below += counts[k];
        // An empty image has no distribution: the identity curve keeps it as is.
        values[k] = total == 0 ? (n == 1 ? 1.0 : double(k) / double(n - 1)) : double(below) / double(total);
    }
    return curve;
}

std::size_t defaultCurveLength(const kaArray_tag* image)
{
    if (image == nullptr)
        return 256;
    const kaClassID id = kaGetClassID(image);
    return id == kaUINT8_CLASS || id == kaINT8_CLASS ? 256 : 65536;
}

namespace {

// The percentile in a stretch's parameter, with or without its '%'.
double percentIn(std::string text, const std::string& argument)
{
    // Takes off one '%' at most, so 2%% still carries one when parseFinite reads it.
    if (!text.empty() && text.back() == '%')
        text.pop_back();
    return parseFinite(text, argument, "the percentile");
}

}  // namespace

ArrayPtr makeCurve(const std::string& argument, const kaArray_tag* firstInput, std::size_t lengthWithoutN,
                   std::uint64_t inputLevels, const ReferenceReader& readReference)
{
    // lengthWithoutN goes before the length from the image's class, and a :N in the argument goes
    // before both; match takes no :N and uses this value as it is.
    const std::size_t defaultLength = lengthWithoutN != 0 ? lengthWithoutN : defaultCurveLength(firstInput);
    // This has to happen before the split into parts, since a reference path may hold ':' and
    // parsePart would read it as more fields. A composite that begins with match falls through to
    // parsePart, which refuses it.
    if (firstNameOf(argument) == "match" && !isComposite(argument)) {
        const std::string path = matchReferenceOf(argument);
        if (!readReference)
            throw HostFailure(argument, "match reads its reference from a file, which is not read here");
        // reference owns the arrays and array() only lends one, so it must live until matchCurve
        // has returned.
        const ReferenceImage reference = readReference(path);
        return matchCurve(firstInput, reference.array(), defaultLength, argument, inputLevels);
    }
    const std::vector<std::string> texts = splitOn(argument, '|');
    std::vector<CurvePart> parts;
    for (const std::string& text : texts)
        parts.push_back(parsePart(text, argument, texts.size() > 1));
    // equalize and stretch are counted from the image, so they cannot go through compositeCurve,
    // whose functions see nothing but x. parsePart has refused them inside composites, so from
    // here on they can only stand alone.
    if (parts.size() == 1 && parts[0].name == "equalize") {
        const std::size_t n = parts[0].hasLength ? curveLengthIn(parts[0].length, argument, 1) : defaultLength;
        return equalizeCurve(firstInput, n, argument, inputLevels);
    }
    if (parts.size() == 1 && parts[0].name == "stretch") {
        // Both percentiles share one ':' field, as in stretch:2%,98%:256, so that field is split
        // once more at its comma.
        const std::vector<std::string> percents = splitOn(parts[0].parameters, ',');
        if (percents.size() != 2)
            throw HostFailure(argument, "expected stretch:LOW%,HIGH%[:N]");
        const std::size_t n = parts[0].hasLength ? curveLengthIn(parts[0].length, argument, 2) : defaultLength;
        return stretchCurve(firstInput, percentIn(percents[0], argument), percentIn(percents[1], argument), n, argument,
                            inputLevels);
    }
    return compositeCurve(parts, argument, defaultLength);
}

void refuseNaNElements(const kaArray_tag* curve, const std::string& path)
{
    if (kaGetClassID(curve) != kaDOUBLE_CLASS || kaIsComplex(curve))
        return;
    const double* values = dataOf<double>(curve);
    const std::uint64_t n = kaGetNumberOfElements(curve);
    const double* nan = std::find_if(values, values + n, [](double v) { return std::isnan(v); });
    if (nan == values + n)
        return;
    // Numbered from 1 as the text files' values are; a row and a column
    // where the array has both, whatever order the file stored them in.
    const std::uint64_t at = std::uint64_t(nan - values);
    const std::vector<std::size_t> dims = dimensionsOf(curve);
    // Elements lie column by column, so in a 3 x 2 array a NaN at offset 4 is at row 4 % 3 + 1 = 2
    // and column 4 / 3 + 1 = 2. An array of one row or one column is numbered by element alone.
    // rows is not 0 here, since a NaN was found and the array therefore has elements.
    const std::uint64_t rows = dims.empty() ? n : dims[0];
    const bool vector = rows == n || rows == 1;
    throw HostFailure(path,
                      (vector ? "element " + std::to_string(at + 1)
                              : "row " + std::to_string(at % rows + 1) + ", column " + std::to_string(at / rows + 1)) +
                          " is NaN: a curve's elements must lie in [0, 1]");
}

bool isTextCurveFile(const std::string& path)
{
    const std::string ext = extensionOf(path);
    return ext == "txt" || ext == "csv";
}

bool isCurveFile(const std::string& argument)
{
    // A choice of preset is cut off first, or it would be read as part of the extension.
    // isGimpCurveFile comes last because it may have to look into the file, while the extension
    // tests need only the name.
    const std::string path = curveFileArgumentOf(argument).path;
    return isTextCurveFile(path) || isLutCurveFile(path) || extensionOf(path) == "acv" || isGimpCurveFile(path);
}

std::string severalColumnsReason(std::size_t columns)
{
    return "holds " + std::to_string(columns) +
           " curves, one a column (channel): only kahost map -c takes a file of several, as one -c each";
}

std::vector<ArrayPtr> curvesNamedBy(const std::string& argument, const kaArray_tag* firstInput,
                                    std::size_t lengthWithoutN, std::uint64_t inputLevels,
                                    const ReferenceReader& readReference)
{
    std::vector<ArrayPtr> curves;
    // A form's name wins over a file of the same name: srgb is the curve even where a file srgb
    // exists, which can still be reached as ./srgb.
    if (isCurveSpec(argument)) {
        curves.push_back(makeCurve(argument, firstInput, lengthWithoutN, inputLevels, readReference));
        return curves;
    }
    // The N written in the argument settles the length here, so lengthWithoutN and the image are
    // not consulted.
    if (const std::optional<LutFileWithLength> table = lutFileWithLength(argument))
        return readLutCurveColumns(table->path, table->length);
    const CurveFileArgument file = curveFileArgumentOf(argument);
    // Refused before any reader runs, because only readGimpCurveColumns is given the preset; the
    // other readers would drop the choice unnoticed.
    if (file.preset && !isGimpCurveFile(file.path))
        throw HostFailure(argument,
                          "only a GIMP curves file holds presets to choose with '#': " + file.path + " is not one");
    if (isTextCurveFile(file.path))
        curves = readTextCurveColumns(file.path);
    else if (isLutCurveFile(file.path))
        // A table is sampled at the length the image needs, each level its
        // own interpolated value; read alone, it keeps its own length.
        curves = readLutCurveColumns(file.path, lengthWithoutN != 0     ? lengthWithoutN
                                                : firstInput != nullptr ? defaultCurveLength(firstInput)
                                                                        : 0);
    else if (extensionOf(file.path) == "acv")
        curves = readAcvCurveColumns(file.path);
    else if (isGimpCurveFile(file.path))
        curves = readGimpCurveColumns(file.path, file.preset);
    // Still empty when no branch matched, which means the argument names no curve rather than that
    // reading failed; curveNamedBy passes this on as null.
    return curves;
}

ArrayPtr curveNamedBy(const std::string& argument, const kaArray_tag* firstInput, std::size_t lengthWithoutN,
                      std::uint64_t inputLevels, const ReferenceReader& readReference)
{
    std::vector<ArrayPtr> curves = curvesNamedBy(argument, firstInput, lengthWithoutN, inputLevels, readReference);
    if (curves.size() > 1)
        throw HostFailure(argument, severalColumnsReason(curves.size()));
    return curves.empty() ? nullptr : std::move(curves.front());
}

}  // namespace kahost
