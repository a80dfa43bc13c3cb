// GIMP curve files, in the forms GIMP writes:
// - the old text form: the line "# GIMP Curves File", then a line per
//   channel (value, red, green, blue, alpha) of 17 points as "x y" whole
//   numbers on 0 to 255, "-1 -1" for an unused point;
// - the settings GIMP 2.10 saves and exports: "# GIMP curves tool
//   settings", then lists such as (channel red) followed by (curve
//   (curve-type smooth) (n-points N) (points 2N x y ...) (point-types N
//   ...) (n-samples M) (samples M ...)), x and y on [0, 1] and -1 for an
//   unused point, maybe inside one (GimpCurvesConfig "name" ...) preset;
// - GIMP's preset store (GimpCurvesConfig.settings in a profile, first
//   line "# settings"; also an export holding several): one
//   (GimpCurvesConfig "name" ...) per preset, the last used one unnamed.
//   A store of several is used one preset at a time, chosen by number or
//   name.
// The channels combine as a Photoshop curve file's do: red, green and
// blue each through its own curve and then the value curve; alpha is not
// mapped. Each curve maps as GIMP maps it: through its samples, straight
// lines between them, the n samples at x = i / (n - 1). A curve saved
// without samples gets the samples GIMP computes from its points (see
// gimpSmoothSamples). Settings made in linear light are applied there,
// between sRGB's decoding and encoding.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/regular_file.h"
#include "common/whole_number.h"
#include "curves/curve_file.h"
#include "curves/curve_forms.h"
#include "curves/curve_numbers.h"
#include "curves/curve_sampling.h"
#include "curves/curve_transfer_functions.h"
#include "curves/curves.h"

namespace kahost {

namespace {

// Far more than five channels of 4096 samples each.
constexpr std::size_t largestGimpFile = std::size_t(4) << 20;
// Every level of a uint16 image reads its own element, as for .acv.
constexpr std::size_t gimpLength = 65536;
// Deeper than any settings GIMP writes; bounds the reader's recursion.
constexpr std::size_t deepestList = 32;
constexpr std::size_t oldPointsPerChannel = 17;
// The samples GIMP computes a curve into when a file does not say.
constexpr std::size_t oldSamples = 256;
// More than GIMP ever keeps (4096); bounds a curve computed from points.
constexpr std::size_t mostSamples = 65536;

const char* const channelNames[] = {"value", "red", "green", "blue", "alpha"};
constexpr std::size_t channelCount = 5;
// Value, red, green and blue: the channels that are mapped.
constexpr std::size_t mappedChannels = 4;

using Channels = std::vector<CurveFunction>;

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string withoutLineEnd(std::string line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();
    return line;
}

// A first line GIMP begins a curves file with, in either form.
bool isGimpHeader(const std::string& line)
{
    const std::string text = lowerCase(withoutLineEnd(line));
    return text.rfind("# gimp", 0) == 0 && text.find("curves") != std::string::npos;
}

bool isOldHeader(const std::string& line) { return lowerCase(withoutLineEnd(line)) == "# gimp curves file"; }

std::string wholeFile(const std::string& path)
{
    std::string text = CurveFile(path).whole(largestGimpFile, "a curves file");
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        throw HostFailure(path, "line " + std::to_string(1 + std::count(text.begin(), text.begin() + long(nul), '\n')) +
                                    ": a NUL byte: a curves file is text, not binary data");
    return text;
}

std::string shortNumber(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

double numberIn(const std::string& word, const std::string& path, const std::string& where)
{
    const std::optional<double> value = finiteNumberIn(word);
    if (!value)
        throw HostFailure(path, where + ": not a finite number: '" + word + "'");
    return *value;
}

std::size_t countIn(const std::string& word, const std::string& path, const std::string& where)
{
    const std::optional<int> count = wholeNumberIn(word);
    if (!count)
        throw HostFailure(path, where + ": " + notWholeNumberReason(word));
    if (*count < 0)
        throw HostFailure(path, where + ": expected a count, not '" + word + "'");
    return std::size_t(*count);
}

CurveFunction identity()
{
    return [](double x) { return x; };
}

// The samples GIMP gives a smooth curve, at x = i / (n - 1): flat at
// the first point's level before it and the last one's after it; between
// each two points a cubic Bezier whose inner handles sit at a third and
// two thirds of the way in x, so that y can be sampled evenly in the
// parameter. A handle's height follows the slope from the point's far
// neighbour: at an inner smooth point the tangent is parallel to the line
// joining the points on either side; at an end or a corner point there is
// no such neighbour, and the handle points at the other handle, which
// keeps the piece from turning (both ends so: a straight line). The
// points themselves land on their nearest samples exactly. GIMP samples
// each piece from its first point's sample on, one step of 1 / (n - 1) in
// x per sample, and so do we, to give the same samples GIMP would have
// saved.
std::vector<double> gimpSmoothSamples(const std::vector<CurvePoint>& p, const std::vector<bool>& corners, std::size_t n)
{
    const double steps = double(n - 1);
    const auto sampleOf = [steps](double x) { return std::size_t(std::floor(x * steps + 0.5)); };
    std::vector<double> samples(n);
    for (std::size_t i = 0; i < sampleOf(p.front().x); ++i)
        samples[i] = p.front().y;
    for (std::size_t i = sampleOf(p.back().x); i < n; ++i)
        samples[i] = p.back().y;
    for (std::size_t k = 0; k + 1 < p.size(); ++k) {
        const bool leftNeighbour = k > 0 && !corners[k];
        const bool rightNeighbour = k + 2 < p.size() && !corners[k + 1];
        const double x0 = p[k].x, y0 = p[k].y, x3 = p[k + 1].x, y3 = p[k + 1].y;
        const double dx = x3 - x0, dy = y3 - y0;
        if (dx <= 1e-6) {
            samples[sampleOf(x0)] = y3;
            continue;
        }
        const double leftSlope = leftNeighbour ? (y3 - p[k - 1].y) / (x3 - p[k - 1].x) : 0;
        const double rightSlope = rightNeighbour ? (p[k + 2].y - y0) / (p[k + 2].x - x0) : 0;
        double y1 = y0 + dy / 3, y2 = y0 + 2 * dy / 3;
        if (leftNeighbour)
            y1 = y0 + leftSlope * dx / 3;
        if (rightNeighbour)
            y2 = y3 - rightSlope * dx / 3;
        if (leftNeighbour && !rightNeighbour)
            y2 = y3 + (y1 - y3) / 2;
        if (rightNeighbour && !leftNeighbour)
            y1 = y0 + (y2 - y0) / 2;
        const std::size_t first = sampleOf(x0), count = std::size_t(std::floor(dx * steps + 0.5));
        for (std::size_t i = 0; i <= count && first + i < n; ++i) {
            const double t = double(i) / (dx * steps), u = 1 - t;
            const double y = y0 * u * u * u + 3 * y1 * u * u * t + 3 * y2 * u * t * t + y3 * t * t * t;
            samples[first + i] = std::clamp(y, 0.0, 1.0);
        }
    }
    for (const CurvePoint& point : p)
        samples[sampleOf(point.x)] = point.y;
    return samples;
}

// Samples at x = k / (M - 1), joined by straight lines.
CurveFunction samplesFunction(std::vector<double> samples)
{
    auto table = std::make_shared<const std::vector<double>>(std::move(samples));
    return [table](double x) {
        const std::vector<double>& v = *table;
        const double at = std::clamp(x, 0.0, 1.0) * double(v.size() - 1);
        const std::size_t k = std::min(std::size_t(at), v.size() - 2);
        return v[k] + (v[k + 1] - v[k]) * (at - double(k));
    };
}

// Red, green and blue, each through its own curve and then the value
// curve; in linear light, between sRGB's decoding and encoding.
std::vector<ArrayPtr> combined(const Channels& channels, bool linearLight, const std::string& path)
{
    if (!linearLight)
        return channelsThenComposite(channels[0], {channels[1], channels[2], channels[3]}, gimpLength, path);
    const CurveFunction& value = channels[0];
    std::vector<CurveFunction> decoded;
    for (std::size_t c = 1; c < mappedChannels; ++c)
        decoded.push_back([&channel = channels[c]](double x) { return channel(srgbDecode(x)); });
    return channelsThenComposite([&value](double x) { return srgbEncode(value(x)); }, decoded, gimpLength, path);
}

// ---- The old text form.

std::vector<ArrayPtr> readOldForm(const std::string& text, const std::string& path)
{
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    Channels channels(mappedChannels);
    std::size_t channel = 0;
    std::size_t k = 1;
    for (; k < lines.size() && channel < channelCount; ++k) {
        const std::vector<std::string> words = wordsOf(lines[k]);
        if (words.empty())
            continue;
        const std::string where = "line " + std::to_string(k + 1) + " (" + channelNames[channel] + ")";
        if (words.size() != 2 * oldPointsPerChannel)
            throw HostFailure(path, where + ": " + std::to_string(words.size()) +
                                        " numbers where a channel has 17 points (34 numbers)");
        std::vector<CurvePoint> points;
        long before = -1;
        for (std::size_t p = 0; p < oldPointsPerChannel; ++p) {
            long xy[2];
            for (std::size_t i = 0; i < 2; ++i) {
                const std::string& word = words[2 * p + i];
                const auto parsed = std::from_chars(word.data(), word.data() + word.size(), xy[i]);
                if (parsed.ec != std::errc() || parsed.ptr != word.data() + word.size())
                    throw HostFailure(path, where + ": not a whole number: '" + word + "'");
            }
            const std::string point = where + ", point " + std::to_string(p + 1);
            if (xy[0] == -1 && xy[1] == -1)
                continue;
            if (xy[0] < 0 || xy[0] > 255 || xy[1] < 0 || xy[1] > 255)
                throw HostFailure(path, point + ": (" + std::to_string(xy[0]) + ", " + std::to_string(xy[1]) +
                                            ") is outside 0 to 255 (-1 -1 marks an unused point)");
            if (xy[0] <= before)
                throw HostFailure(path,
                                  point + ": x " + std::to_string(xy[0]) + " does not follow the point before it");
            before = xy[0];
            points.push_back({double(xy[0]) / 255, double(xy[1]) / 255});
        }
        if (points.empty())
            throw HostFailure(path, where + ": every point is unused: a channel needs at least one");
        if (channel < mappedChannels)
            channels[channel] =
                samplesFunction(gimpSmoothSamples(points, std::vector<bool>(points.size(), false), oldSamples));
        ++channel;
    }
    if (channel < channelCount)
        throw HostFailure(
            path, "ends after " + std::to_string(channel) + " of the five channels (value, red, green, blue, alpha)");
    for (; k < lines.size(); ++k)
        if (!wordsOf(lines[k]).empty())
            throw HostFailure(path, "line " + std::to_string(k + 1) + ": more than the five channels");
    return combined(channels, false, path);
}

// ---- The settings form: lists of symbols, numbers and "strings".

struct Node {
    std::size_t line = 0;
    bool isList = false;
    bool isString = false;
    std::string atom;
    std::vector<Node> items;
};

class SettingsReader {
public:
    SettingsReader(const std::string& text, const std::string& path) : text_(text), path_(path) {}

    std::vector<Node> all() { return items(0, 0); }

private:
    [[noreturn]] void fail(std::size_t line, const std::string& what) const
    {
        throw HostFailure(path_, "line " + std::to_string(line) + ": " + what);
    }

    void skipSpaceAndComments()
    {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (c == '\n') {
                ++line_;
                ++at_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++at_;
            } else if (c == '#') {
                at_ = std::min(text_.find('\n', at_), text_.size());
            } else {
                return;
            }
        }
    }

    // The items up to the ')' closing a list opened on `opened` (0: the
    // file's top level, which ends with the file).
    std::vector<Node> items(std::size_t depth, std::size_t opened)
    {
        std::vector<Node> nodes;
        for (;;) {
            skipSpaceAndComments();
            if (at_ == text_.size()) {
                if (opened != 0)
                    fail(opened, "the '(' here is not closed before the end of the file");
                return nodes;
            }
            const char c = text_[at_];
            if (c == ')') {
                if (opened == 0)
                    fail(line_, "a ')' without its '('");
                ++at_;
                return nodes;
            }
            Node node;
            node.line = line_;
            if (c == '(') {
                if (depth == deepestList)
                    fail(line_, "lists nested deeper than " + std::to_string(deepestList));
                ++at_;
                node.isList = true;
                node.items = items(depth + 1, node.line);
            } else if (c == '"') {
                node.isString = true;
                for (++at_;; ++at_) {
                    if (at_ == text_.size())
                        fail(node.line, "a string not closed before the end of the file");
                    if (text_[at_] == '"')
                        break;
                    if (text_[at_] == '\\' && at_ + 1 < text_.size())
                        ++at_;
                    if (text_[at_] == '\n')
                        ++line_;
                    node.atom += text_[at_];
                }
                ++at_;
            } else {
                const std::size_t end = std::min(text_.find_first_of(" \t\r\n()\"", at_), text_.size());
                node.atom = text_.substr(at_, end - at_);
                at_ = end;
            }
            nodes.push_back(std::move(node));
        }
    }

    const std::string& text_;
    const std::string& path_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
};

// A (name ...) list's name, or empty for anything else.
const std::string& nameOf(const Node& node)
{
    static const std::string none;
    return node.isList && !node.items.empty() && !node.items[0].isList && !node.items[0].isString ? node.items[0].atom
                                                                                                  : none;
}

class CurveList {
public:
    CurveList(const Node& curve, std::size_t channel, const std::string& path)
        : path_(path),
          channel_(channel),
          where_("line " + std::to_string(curve.line) + " (" + channelNames[channel] + ")")
    {
        for (std::size_t k = 1; k < curve.items.size(); ++k)
            take(curve.items[k]);
    }

    // As GIMP maps the curve: through its samples when it has them (a
    // smooth curve's, computed by GIMP when it saved them, included); a
    // smooth curve without them through the samples GIMP computes from its
    // points.
    CurveFunction function() const
    {
        const bool freehand = type_ == "freehand" || type_ == "free";
        if (freehand && !hasSamples_)
            fail(where_ + ": a freehand curve without its (samples ...)");
        if (freehand || (hasSamples_ && !hasPoints_))
            return samplesFunction(samples_);
        if (!hasPoints_)
            fail(where_ + ": a smooth curve without its (points ...)");
        // A smooth curve's points are checked even where its samples serve:
        // points out of order or range mean a damaged file.
        std::vector<CurvePoint> used;
        std::vector<bool> corners;
        for (std::size_t p = 0; p < points_.size(); ++p) {
            const CurvePoint& xy = points_[p];
            const std::string point = where_ + ", point " + std::to_string(p + 1);
            if (xy.x == -1 && xy.y == -1)
                continue;
            if (!(xy.x >= 0 && xy.x <= 1 && xy.y >= 0 && xy.y <= 1))
                fail(point + ": (" + shortNumber(xy.x) + ", " + shortNumber(xy.y) +
                     ") is outside [0, 1] (-1 -1 marks an unused point)");
            if (!used.empty() && !(xy.x > used.back().x))
                fail(point + ": x " + shortNumber(xy.x) + " does not follow the point before it");
            used.push_back(xy);
            corners.push_back(p < types_.size() && types_[p] == "corner");
        }
        if (hasSamples_)
            return samplesFunction(samples_);
        if (used.empty())
            fail(where_ + ": every point is unused: a smooth curve needs at least one");
        const std::size_t samples = nSamples_ != unset ? nSamples_ : oldSamples;
        if (samples < 2 || samples > mostSamples)
            fail(where_ + ": n-samples " + std::to_string(samples) + ": expected 2 to " + std::to_string(mostSamples));
        return samplesFunction(gimpSmoothSamples(used, corners, samples));
    }

private:
    [[noreturn]] void fail(const std::string& what) const { throw HostFailure(path_, what); }

    // The words of a (name COUNT word ...) list, checked against COUNT.
    std::vector<std::string> counted(const Node& list, const std::string& name) const
    {
        std::vector<std::string> words;
        for (std::size_t k = 1; k < list.items.size(); ++k) {
            if (list.items[k].isList)
                fail(where_ + ": (" + name + " ...) holds a list");
            words.push_back(list.items[k].atom);
        }
        if (words.empty())
            fail(where_ + ": (" + name + ") without its count");
        const std::size_t count = countIn(words[0], path_, where_ + ", " + name);
        if (count != words.size() - 1)
            fail(where_ + ": " + name + " declares " + std::to_string(count) + " values but holds " +
                 std::to_string(words.size() - 1));
        words.erase(words.begin());
        return words;
    }

    std::string single(const Node& list, const std::string& name) const
    {
        if (list.items.size() != 2 || list.items[1].isList)
            fail(where_ + ": expected (" + name + " VALUE)");
        return list.items[1].atom;
    }

    void take(const Node& item)
    {
        const std::string& name = nameOf(item);
        if (name.empty())
            fail(where_ + ": expected (property value) lists inside (curve ...)");
        // GIMP writes each property of a curve once; a second one would
        // silently replace the first.
        if (std::find(seen_.begin(), seen_.end(), name) != seen_.end())
            fail("line " + std::to_string(item.line) + " (" + channelNames[channel_] + "): a second (" + name +
                 " ...) in one curve");
        seen_.push_back(name);
        if (name == "curve-type") {
            type_ = single(item, name);
            if (type_ != "smooth" && type_ != "freehand" && type_ != "free")
                fail(where_ + ": curve-type '" + type_ + "': expected smooth or freehand");
        } else if (name == "n-points") {
            nPoints_ = countIn(single(item, name), path_, where_ + ", n-points");
            checkPointCount();
        } else if (name == "points") {
            const std::vector<std::string> words = counted(item, name);
            if (words.size() % 2 != 0)
                fail(where_ + ": points holds " + std::to_string(words.size()) + " numbers, not x y pairs");
            points_.clear();
            for (std::size_t k = 0; k < words.size(); k += 2)
                points_.push_back({numberIn(words[k], path_, where_ + ", points"),
                                   numberIn(words[k + 1], path_, where_ + ", points")});
            hasPoints_ = true;
            checkPointCount();
        } else if (name == "point-types") {
            types_ = counted(item, name);
            for (const std::string& type : types_)
                if (type != "smooth" && type != "corner")
                    fail(where_ + ": point type '" + type + "': expected smooth or corner");
            checkPointCount();
        } else if (name == "n-samples") {
            nSamples_ = countIn(single(item, name), path_, where_ + ", n-samples");
            checkSampleCount();
        } else if (name == "samples") {
            const std::vector<std::string> words = counted(item, name);
            samples_.clear();
            for (std::size_t k = 0; k < words.size(); ++k) {
                const double v = numberIn(words[k], path_, where_ + ", samples");
                if (!(v >= 0 && v <= 1))
                    fail(where_ + ", sample " + std::to_string(k + 1) + ": " + shortNumber(v) + " is outside [0, 1]");
                samples_.push_back(v);
            }
            if (samples_.size() < 2)
                fail(where_ + ": " + std::to_string(samples_.size()) + " samples: a curve needs at least 2");
            hasSamples_ = true;
            checkSampleCount();
        }
        // Anything else leaves the curve as it is.
    }

    void checkPointCount() const
    {
        if (nPoints_ != unset && hasPoints_ && points_.size() != nPoints_)
            fail(where_ + ": " + std::to_string(points_.size()) + " points where n-points is " +
                 std::to_string(nPoints_));
        const std::size_t points = hasPoints_ ? points_.size() : nPoints_;
        if (!types_.empty() && points != unset && types_.size() != points)
            fail(where_ + ": " + std::to_string(types_.size()) + " point types for " + std::to_string(points) +
                 " points");
    }

    void checkSampleCount() const
    {
        if (nSamples_ != unset && hasSamples_ && samples_.size() != nSamples_)
            fail(where_ + ": " + std::to_string(samples_.size()) + " samples where n-samples is " +
                 std::to_string(nSamples_));
    }

    static constexpr std::size_t unset = std::size_t(-1);
    const std::string& path_;
    std::size_t channel_;
    std::string where_;
    std::vector<std::string> seen_;
    std::string type_ = "smooth";
    std::size_t nPoints_ = unset;
    std::size_t nSamples_ = unset;
    bool hasPoints_ = false;
    bool hasSamples_ = false;
    std::vector<CurvePoint> points_;
    std::vector<std::string> types_;
    std::vector<double> samples_;
};

// One preset of a settings file: its properties from `first` on, and its
// name, empty for one without (GIMP's last used settings, or a file that
// is one preset's properties at its top level).
struct Preset {
    const std::vector<Node>* properties;
    std::size_t first;
    std::string name;
};

// GIMP keeps each preset as (GimpCurvesConfig "name" properties...); a
// file without such a list is one preset, its top level.
std::vector<Preset> presetsOf(const std::vector<Node>& nodes)
{
    std::vector<Preset> presets;
    for (const Node& node : nodes) {
        if (nameOf(node) != "GimpCurvesConfig")
            continue;
        const bool named = node.items.size() > 1 && node.items[1].isString;
        presets.push_back({&node.items, named ? 2u : 1u, named ? node.items[1].atom : std::string()});
    }
    if (presets.empty())
        presets.push_back({&nodes, 0, std::string()});
    return presets;
}

std::vector<ArrayPtr> presetCurves(const Preset& preset, const std::string& path)
{
    const std::vector<Node>& properties = *preset.properties;
    Channels channels(mappedChannels, identity());
    bool linearLight = false;
    std::size_t channel = channelCount;
    bool channelHasCurve = false;
    bool seenChannel[channelCount] = {};
    std::vector<std::string> seen;
    bool anyCurve = false;
    for (std::size_t k = preset.first; k < properties.size(); ++k) {
        const Node& node = properties[k];
        const std::string& name = nameOf(node);
        const std::string at = "line " + std::to_string(node.line);
        if (name.empty())
            throw HostFailure(path, at + ": expected a (property value) list, not '" + node.atom + "'");
        const std::string value = node.items.size() == 2 && !node.items[1].isList ? node.items[1].atom : "";
        // GIMP writes every property once, each channel once followed by
        // its curve: a repeat would silently replace what came first.
        if (name != "channel" && name != "curve") {
            if (std::find(seen.begin(), seen.end(), name) != seen.end())
                throw HostFailure(path, at + ": a second (" + name + " ...) in one preset");
            seen.push_back(name);
        }
        if (name == "channel") {
            channel = std::size_t(std::find(channelNames, channelNames + channelCount, value) - channelNames);
            if (channel == channelCount)
                throw HostFailure(path, at + ": channel '" + value + "': expected value, red, green, blue or alpha");
            if (seenChannel[channel])
                throw HostFailure(path, at + ": a second (channel " + value + ") in one preset");
            seenChannel[channel] = true;
            channelHasCurve = false;
        } else if (name == "curve") {
            if (channel == channelCount)
                throw HostFailure(path, at + ": a (curve ...) before any (channel ...) names its channel");
            if (channelHasCurve)
                throw HostFailure(path, at + ": a second (curve ...) for channel " + channelNames[channel]);
            channelHasCurve = true;
            const CurveFunction function = CurveList(node, channel, path).function();
            if (channel < mappedChannels)
                channels[channel] = function;
            anyCurve = true;
        } else if (name == "linear" || name == "trc") {
            if (value != "yes" && value != "no" && value != "linear" && value != "non-linear" && value != "perceptual")
                throw HostFailure(path, at + ": " + name + " '" + value + "': expected " +
                                            (name == "linear" ? "yes or no" : "linear, non-linear or perceptual"));
            linearLight = value == "yes" || value == "linear";
        }
        // Anything else (the time, the clipping and the region GIMP keeps
        // beside every filter's settings) leaves the curves as they are.
    }
    if (!anyCurve)
        throw HostFailure(path, "no (channel ...) (curve ...) settings: not a GIMP curves file");
    return combined(channels, linearLight, path);
}

// The presets by number and name, as a refusal lists them.
std::string presetList(const std::vector<Preset>& presets)
{
    std::string list;
    for (std::size_t k = 0; k < presets.size(); ++k)
        list += (k == 0 ? "" : ", ") + std::to_string(k + 1) + " " +
                (presets[k].name.empty() ? std::string("(no name)") : "\"" + presets[k].name + "\"");
    return list;
}

// The preset `choice` names: a number from 1, or else a name.
const Preset& chosenPreset(const std::vector<Preset>& presets, const std::optional<std::string>& choice,
                           const std::string& path)
{
    if (!choice) {
        if (presets.size() == 1)
            return presets[0];
        throw HostFailure(path, "holds " + std::to_string(presets.size()) + " presets: choose one as " + path +
                                    "#N or " + path + "#NAME: " + presetList(presets));
    }
    // A choice of digits alone is a number; any other is a name.
    if (!choice->empty() && choice->find_first_not_of("0123456789") == std::string::npos) {
        const std::optional<int> given = wholeNumberIn(*choice);
        const std::size_t number = given ? std::size_t(*given) : 0;
        if (number < 1 || number > presets.size())
            throw HostFailure(path, "no preset " + *choice + ": it holds " + std::to_string(presets.size()) + ": " +
                                        presetList(presets));
        return presets[number - 1];
    }
    const Preset* found = nullptr;
    for (const Preset& preset : presets) {
        if (preset.name != *choice || preset.name.empty())
            continue;
        if (found != nullptr)
            throw HostFailure(
                path, "more than one preset is named \"" + *choice + "\": choose by number: " + presetList(presets));
        found = &preset;
    }
    if (found == nullptr)
        throw HostFailure(path, "no preset named \"" + *choice + "\": " + presetList(presets));
    return *found;
}

bool isSettingsStoreHeader(const std::string& line) { return withoutLineEnd(line) == "# settings"; }

// Whether a GIMP file's text is in the settings form rather than the old
// one; refused when it is neither.
bool isSettingsForm(const std::string& text, const std::string& path)
{
    const std::string firstLine = text.substr(0, text.find('\n'));
    if (isOldHeader(firstLine))
        return false;
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (isGimpHeader(firstLine) || isSettingsStoreHeader(firstLine) ||
        (start != std::string::npos && text[start] == '('))
        return true;
    throw HostFailure(path,
                      "line 1: not a GIMP curves file: expected '# GIMP Curves File', "
                      "'# GIMP curves tool settings' or '# settings'");
}

}  // namespace

bool isGimpCurveFile(const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext == "curves")
        return true;
    // GIMP's own names (gimp-curves-tool.settings, GimpCurvesConfig.settings,
    // a preset exported with no extension) are known by their first line; a
    // name with any other extension is another reader's, and is not opened
    // here.
    if ((ext != "settings" && !ext.empty()) || isCurveSpec(path))
        return false;
    if (!isRegularFile(path))
        return false;
    std::ifstream in(path, std::ios::binary);
    char start[512] = {};
    in.read(start, sizeof start);
    const std::string head(start, std::size_t(in.gcount()));
    const std::string firstLine = head.substr(0, head.find('\n'));
    // "# settings" begins the store of every GIMP filter's presets: this
    // one is the curves tool's when its first list is a curves preset.
    if (isSettingsStoreHeader(firstLine)) {
        const std::size_t list = head.find_first_not_of(" \t\r\n", firstLine.size());
        return list != std::string::npos && head.compare(list, 17, "(GimpCurvesConfig") == 0;
    }
    return isGimpHeader(firstLine);
}

std::vector<std::string> gimpPresetNames(const std::string& path)
{
    const std::string text = wholeFile(path);
    if (!isSettingsForm(text, path))
        return {std::string()};
    const std::vector<Node> nodes = SettingsReader(text, path).all();
    std::vector<std::string> names;
    for (const Preset& preset : presetsOf(nodes))
        names.push_back(preset.name);
    return names;
}

std::vector<ArrayPtr> readGimpCurveColumns(const std::string& path, const std::optional<std::string>& preset)
{
    const std::string text = wholeFile(path);
    if (!isSettingsForm(text, path)) {
        // One set of curves: the first and only preset.
        if (preset && *preset != "1")
            throw HostFailure(path, "no preset " + *preset + ": an old GIMP curves file holds one, 1");
        return readOldForm(text, path);
    }
    const std::vector<Node> nodes = SettingsReader(text, path).all();
    return presetCurves(chosenPreset(presetsOf(nodes), preset, path), path);
}

}  // namespace kahost
