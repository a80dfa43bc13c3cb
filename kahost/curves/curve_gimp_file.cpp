// GIMP curve files, in both forms GIMP writes:
// - the old text form: the line "# GIMP Curves File", then a line per
//   channel (value, red, green, blue, alpha) of 17 points as "x y" whole
//   numbers on 0 to 255, "-1 -1" for an unused point;
// - the settings GIMP 2.10 saves and exports: "# GIMP curves tool
//   settings", then lists such as (channel red) followed by (curve
//   (curve-type smooth) (n-points N) (points 2N x y ...) (point-types N
//   ...) (n-samples M) (samples M ...)), x and y on [0, 1] and -1 for an
//   unused point, maybe inside one (GimpCurvesConfig "name" ...) preset.
// The channels combine as a Photoshop curve file's do: red, green and
// blue each through its own curve and then the value curve; alpha is not
// mapped. A smooth curve is drawn through its points as the points form
// draws them, each run between corner points on its own, so that a GIMP
// and a Photoshop file of the same points give the same curve; a
// freehand curve is its samples, joined by straight lines. Settings made
// in linear light are applied there, between sRGB's decoding and encoding.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "curves/curve_file.h"
#include "curves/curve_forms.h"
#include "curves/curve_numbers.h"
#include "curves/curve_sampling.h"
#include "curves/curve_transfer_functions.h"
#include "curves/curves.h"
#include "common/file_extension.h"
#include "common/host_failure.h"
#include "common/regular_file.h"

namespace kahost {

namespace {

// Far more than five channels of 4096 samples each.
constexpr std::size_t largestGimpFile = std::size_t(4) << 20;
// Every level of a uint16 image reads its own element, as for .acv.
constexpr std::size_t gimpLength = 65536;
// Deeper than any settings GIMP writes; bounds the reader's recursion.
constexpr std::size_t deepestList = 32;
constexpr std::size_t oldPointsPerChannel = 17;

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
    if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos)
        throw HostFailure(path, where + ": expected a count, not '" + word + "'");
    return std::stoul(word);
}

CurveFunction identity()
{
    return [](double x) { return x; };
}

// The curve through a channel's points: the points form's spline, cut at
// corner points so that each run bends on its own; a lone point is its
// level everywhere.
CurveFunction smoothFunction(const std::vector<CurvePoint>& points, const std::vector<bool>& corners,
                             const std::string& subject)
{
    if (points.size() == 1) {
        const double y = points[0].y;
        return [y](double) { return y; };
    }
    std::vector<std::vector<CurvePoint>> runs(1);
    for (std::size_t k = 0; k < points.size(); ++k) {
        runs.back().push_back(points[k]);
        if (corners[k] && k > 0 && k + 1 < points.size())
            runs.push_back({points[k]});
    }
    if (runs.size() == 1)
        return pointsFunction(points, subject);
    std::vector<double> ends;
    std::vector<CurveFunction> pieces;
    for (const std::vector<CurvePoint>& run : runs) {
        ends.push_back(run.back().x);
        pieces.push_back(pointsFunction(run, subject));
    }
    return [ends, pieces](double x) {
        const std::size_t k = std::size_t(std::lower_bound(ends.begin(), ends.end(), x) - ends.begin());
        return pieces[std::min(k, pieces.size() - 1)](x);
    };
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
            channels[channel] = smoothFunction(points, std::vector<bool>(points.size(), false), path + ", " + where);
        ++channel;
    }
    if (channel < channelCount)
        throw HostFailure(path, "ends after " + std::to_string(channel) +
                                    " of the five channels (value, red, green, blue, alpha)");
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
    return node.isList && !node.items.empty() && !node.items[0].isList && !node.items[0].isString
               ? node.items[0].atom
               : none;
}

class CurveList {
public:
    CurveList(const Node& curve, std::size_t channel, const std::string& path)
        : path_(path), where_("line " + std::to_string(curve.line) + " (" + channelNames[channel] + ")")
    {
        for (std::size_t k = 1; k < curve.items.size(); ++k)
            take(curve.items[k]);
    }

    CurveFunction function() const
    {
        if (type_ == "freehand" || type_ == "free") {
            if (!hasSamples_)
                fail(where_ + ": a freehand curve without its (samples ...)");
            return samplesFunction(samples_);
        }
        if (!hasPoints_ && hasSamples_)
            return samplesFunction(samples_);
        if (!hasPoints_)
            fail(where_ + ": a smooth curve without its (points ...)");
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
        if (used.empty() && hasSamples_)
            return samplesFunction(samples_);
        if (used.empty())
            fail(where_ + ": every point is unused: a smooth curve needs at least one");
        return smoothFunction(used, corners, path_ + ", " + where_);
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
    std::string where_;
    std::string type_ = "smooth";
    std::size_t nPoints_ = unset;
    std::size_t nSamples_ = unset;
    bool hasPoints_ = false;
    bool hasSamples_ = false;
    std::vector<CurvePoint> points_;
    std::vector<std::string> types_;
    std::vector<double> samples_;
};

std::vector<ArrayPtr> readSettingsForm(const std::string& text, const std::string& path)
{
    const std::vector<Node> nodes = SettingsReader(text, path).all();
    // GIMP keeps its presets as (GimpCurvesConfig "name" properties...).
    std::vector<const Node*> presets;
    for (const Node& node : nodes)
        if (nameOf(node) == "GimpCurvesConfig")
            presets.push_back(&node);
    if (presets.size() > 1)
        throw HostFailure(path, "holds " + std::to_string(presets.size()) +
                                    " presets: export the one to map from GIMP's curves dialog");
    const std::vector<Node>& properties = presets.empty() ? nodes : presets[0]->items;
    std::size_t first = presets.empty() ? 0 : 1;
    if (!presets.empty() && first < properties.size() && properties[first].isString)
        ++first;

    Channels channels(mappedChannels, identity());
    bool linearLight = false;
    std::size_t channel = channelCount;
    bool anyCurve = false;
    for (std::size_t k = first; k < properties.size(); ++k) {
        const Node& node = properties[k];
        const std::string& name = nameOf(node);
        const std::string at = "line " + std::to_string(node.line);
        if (name.empty())
            throw HostFailure(path, at + ": expected a (property value) list, not '" + node.atom + "'");
        const std::string value = node.items.size() == 2 && !node.items[1].isList ? node.items[1].atom : "";
        if (name == "channel") {
            channel = std::size_t(std::find(channelNames, channelNames + channelCount, value) - channelNames);
            if (channel == channelCount)
                throw HostFailure(path, at + ": channel '" + value + "': expected value, red, green, blue or alpha");
        } else if (name == "curve") {
            if (channel == channelCount)
                throw HostFailure(path, at + ": a (curve ...) before any (channel ...) names its channel");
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

}  // namespace

bool isGimpCurveFile(const std::string& path)
{
    const std::string ext = extensionOf(path);
    if (ext == "curves")
        return true;
    // GIMP's own names (gimp-curves-tool.settings, a preset exported with no
    // extension) are known by their first line; a name with any other
    // extension is another reader's, and is not opened here.
    if ((ext != "settings" && !ext.empty()) || isCurveSpec(path))
        return false;
    if (!isRegularFile(path))
        return false;
    std::ifstream in(path, std::ios::binary);
    char start[128] = {};
    in.read(start, sizeof start);
    const std::string head(start, std::size_t(in.gcount()));
    return isGimpHeader(head.substr(0, head.find('\n')));
}

std::vector<ArrayPtr> readGimpCurveColumns(const std::string& path)
{
    const std::string text = wholeFile(path);
    const std::string firstLine = text.substr(0, text.find('\n'));
    if (isOldHeader(firstLine))
        return readOldForm(text, path);
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    if (isGimpHeader(firstLine) || (start != std::string::npos && text[start] == '('))
        return readSettingsForm(text, path);
    throw HostFailure(path, "line 1: not a GIMP curves file: expected '# GIMP Curves File' or "
                            "'# GIMP curves tool settings'");
}

}  // namespace kahost
