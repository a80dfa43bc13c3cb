// .npy files assembled by hand, independently of the host's encoder.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// A version 1.0 file whose header is `dict` verbatim, padded as numpy pads.
inline std::string npyFile(const std::string& dict, const std::string& data)
{
    std::string header = dict;
    header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
    header += '\n';
    std::string out = "\x93NUMPY";
    out += char(1);
    out += char(0);
    out += char(header.size() & 0xff);
    out += char(header.size() >> 8);
    return out + header + data;
}

inline std::string npyFile(const std::string& descr, bool fortran, const std::string& shape, const std::string& data)
{
    return npyFile(
        "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape + ", }",
        data);
}

template <typename T>
std::string bytesOf(std::initializer_list<T> values)
{
    std::string out;
    for (T v : values)
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    return out;
}

}  // namespace testing_support
