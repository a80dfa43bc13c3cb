// The standard transfer functions, each from linear light to the encoded
// signal and back, on [0, 1], as their standards write them. Results are
// clamped to [0, 1] where rounding could push them past.
#pragma once

namespace kahost {

// IEC 61966-2-1 (sRGB).
double srgbEncode(double linear);
double srgbDecode(double signal);
// ITU-R BT.709 camera OETF.
double bt709Encode(double linear);
double bt709Decode(double signal);
// SMPTE ST 2084 (PQ): linear light in units of 10,000 cd/m^2; encoding is
// the inverse EOTF, decoding the EOTF.
double pqEncode(double linear);
double pqDecode(double signal);
// ITU-R BT.2100 hybrid log-gamma OETF and its inverse.
double hlgEncode(double linear);
double hlgDecode(double signal);
// CIE 1976 lightness L*/100 of the relative luminance Y, and back.
double lstarEncode(double luminance);
double lstarDecode(double lightness);

}  // namespace kahost
