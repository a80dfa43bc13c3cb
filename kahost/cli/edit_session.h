// What `kahost edit` knows of its image and does with a curve, apart from
// HTTP: the preview and histogram made once from the image, each curve the
// page shows sampled and run through the module, Apply written as
// `kahost map` writes, and the curve files `kahost curve -o` writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/channel_mapping.h"
#include "kahost/array.h"
#include "kahost/loader.h"

namespace kahost {

struct EditOptions {
    std::string image;
    std::vector<std::string> curves;  // as given with -c; none: the identity
    std::string output;               // empty: Apply is disabled
    unsigned bits = 0;                // --bits B, 0 when not given
};

// Longest side of the preview, in pixels.
constexpr std::size_t editPreviewSide = 1024;
// The most of the image a 1:1 view shows at once.
constexpr std::size_t editRegionWidth = 1024, editRegionHeight = 768;

struct EditPreview {
    kaClassID id = kaUNKNOWN_CLASS;  // the image's class, which the preview keeps
    std::size_t width = 0, height = 0, channels = 0, colours = 0;
    std::size_t imageWidth = 0, imageHeight = 0;
    bool alpha = false;
    // Whether the page repaints through a table of the module's output for
    // every level (uint8, uint16); otherwise the server maps the preview.
    bool tables = false;
    // Rows top to bottom, each pixel's channels side by side: elements of
    // the class, little-endian, for tables; else display levels (uint8).
    std::vector<unsigned char> pixels;
};

// One colour channel's curve as the page draws it and repaints through it.
struct ChannelView {
    std::vector<double> x, y;  // samples of the curve the module is handed, over [0, 1]
    // The display level (0 to 255) of the module's output for every level
    // of the class; empty where the preview is mapped instead.
    std::vector<unsigned char> table;
};

struct CurveEvaluation {
    std::vector<ChannelView> channels;  // one per colour channel
    std::vector<std::size_t> columns;   // curves each argument gives
    // The mapped preview in display levels, laid out as EditPreview's, for
    // images without tables.
    std::vector<unsigned char> pixels;
};

// A region of the image at full size, for a 1:1 view.
struct EditRegion {
    std::size_t left = 0, top = 0, width = 0, height = 0;
    std::vector<unsigned char> pixels;  // laid out as EditPreview's
    std::vector<unsigned char> mapped;  // display levels, for images without tables
};

class EditSession {
public:
    // Reads the image and checks the curves and OUTPUT as `kahost call`
    // and `kahost map` do; raises HostFailure before anything is served.
    explicit EditSession(EditOptions options);

    const EditOptions& options() const { return options_; }
    const EditPreview& preview() const { return preview_; }
    // Per colour channel, the image's elements in each of 256 bins.
    const std::vector<std::vector<std::uint64_t>>& histogram() const { return histogram_; }
    // Why Apply is disabled, or empty.
    std::string applyRefusal() const;

    // Every method below raises HostFailure for a curve that does not
    // parse or fit, in the parser's words. Safe to call from several
    // threads: they take turns.
    CurveEvaluation evaluate(const std::vector<std::string>& curves);
    // The region of the image around (centreX, centreY), kept inside it,
    // mapped through `curves` where the page has no tables.
    EditRegion region(std::size_t centreX, std::size_t centreY, const std::vector<std::string>& curves);
    // Writes OUTPUT whole or not at all; returns a line for the page.
    std::string apply(const std::vector<std::string>& curves);
    // The curve file `kahost curve -o NAME.FORMAT --image IMAGE CURVE...`
    // writes, as bytes: format is cube, csv or npy.
    std::string download(const std::vector<std::string>& curves, const std::string& format);

private:
    std::vector<ChannelCurve> channelCurves(const std::vector<std::string>& curves, std::vector<std::size_t>* columns);
    // The curve colour channel `c` is mapped through, kept in `made`
    // when it is made for it.
    const kaArray_tag* curveForChannel(const std::vector<ChannelCurve>& curves, const std::vector<std::string>& texts,
                                       std::size_t c, ArrayPtr& made);
    ArrayPtr readImage() const;
    // Channel c of `image` through the module, into `pixels` as display levels.
    void mapChannelInto(std::vector<unsigned char>& pixels, const kaArray_tag* image, std::size_t c,
                        const kaArray_tag* curve, const std::string& name) const;

    EditOptions options_;
    std::vector<std::string> filesRead_;  // the image and the curve files given at start
    EditPreview preview_;
    ArrayPtr previewArray_;  // the preview as the module maps it (H x W x C)
    std::vector<std::vector<std::uint64_t>> histogram_;
    ArrayPtr ramp_;  // every level of the class once, for tables
    Module module_;
    std::mutex turn_;
    // Curves made from the whole image (equalize, stretch, match), by
    // argument and channel, so that a drag does not read the image again.
    std::map<std::pair<std::string, std::size_t>, ArrayPtr> madeCurves_;
};

// A random token of `bytes` bytes from the system's generator, as hex.
std::string randomToken(std::size_t bytes = 32);

// Whether two strings are equal, in a time that does not depend on where
// they differ.
bool sameSecret(const std::string& a, const std::string& b);

}  // namespace kahost
