// Warnings about a curve that is used all the same, such as a curve file
// whose values were clamped into [0, 1]. The curves print nothing: a front
// end collects what the curves it reads warn of with a CurveWarnings on its
// thread, and shows each one its own way (kahost a "warning:" line on
// stderr, Python a ToneLutWarning).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kahost {

struct CurveWarning {
    std::string identifier;  // "kahost:curves:NAME"
    std::string text;        // names the file or argument it is about
};

// Collects the warnings raised on this thread while it lives; scopes nest,
// the innermost one collecting.
class CurveWarnings {
public:
    CurveWarnings();
    ~CurveWarnings();
    CurveWarnings(const CurveWarnings&) = delete;
    CurveWarnings& operator=(const CurveWarnings&) = delete;

    const std::vector<CurveWarning>& all() const { return warnings_; }

private:
    friend void warnOfCurve(CurveWarning warning);
    CurveWarnings* previous_;
    std::vector<CurveWarning> warnings_;
};

// Hands `warning` to this thread's innermost CurveWarnings. A curve read
// with no CurveWarnings to take its warning is a front end's fault, never
// to be let through unseen: that raises std::logic_error.
void warnOfCurve(CurveWarning warning);

// The warning of a curve file whose `count` values outside [0, 1] were
// clamped into it, the lowest `lowest` (when below 0) and the highest
// `highest` (when above 1).
CurveWarning clampedValuesWarning(const std::string& path, std::size_t count, double lowest, double highest);

// Counts the values of a curve file clamped into [0, 1] as they are read,
// and warns of them once the file is read.
class ValueClamp {
public:
    // `value` clamped into [0, 1], counted when it was outside.
    double operator()(double value)
    {
        if (value >= 0 && value <= 1)
            return value;
        ++count_;
        if (value < lowest_)
            lowest_ = value;
        if (value > highest_)
            highest_ = value;
        return value < 0 ? 0.0 : 1.0;
    }

    // Warns of the values clamped, if any.
    void warnFor(const std::string& path) const
    {
        if (count_ > 0)
            warnOfCurve(clampedValuesWarning(path, count_, lowest_, highest_));
    }

private:
    std::size_t count_ = 0;
    double lowest_ = 0;
    double highest_ = 1;
};

}  // namespace kahost
