// Helpers shared by the tests: the built module loaded through the host's
// loader, and arrays filled from plain vectors.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kahost/array.h"
#include "kahost/loader.h"

namespace testing_support {

// The module under test, loaded once per test binary.
inline const kahost::Module& tonelutModule()
{
    static const kahost::Module module = kahost::Module::load(TONELUT_MODULE_PATH);
    return module;
}

template <typename T>
kahost::ArrayPtr makeArray(kaClassID id, const std::vector<std::size_t>& dims, const std::vector<T>& values)
{
    kahost::ArrayPtr array = kahost::createArray(id, dims);
    EXPECT_EQ(values.size(), kaGetNumberOfElements(array.get()));
    if (!values.empty())
        std::memcpy(kaGetData(array.get()), values.data(), values.size() * sizeof(T));
    return array;
}

// A curve as the usual N x 1 double array.
inline kahost::ArrayPtr makeCurve(const std::vector<double>& values)
{
    return makeArray(kaDOUBLE_CLASS, {values.size(), 1}, values);
}

template <typename T>
std::vector<T> contentsOf(const kaArray_tag* array)
{
    const T* data = kahost::dataOf<T>(array);
    return std::vector<T>(data, data + kaGetNumberOfElements(array));
}

// Two arguments in order, as owned arrays; a null one is left out.
inline std::vector<kahost::ArrayPtr> args(kahost::ArrayPtr a, kahost::ArrayPtr b)
{
    std::vector<kahost::ArrayPtr> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
}

// The argument list of a call over owned arrays, nulls left out.
inline std::vector<const kaArray_tag*> inputsOf(const std::vector<kahost::ArrayPtr>& owned)
{
    std::vector<const kaArray_tag*> inputs;
    for (const kahost::ArrayPtr& a : owned)
        if (a != nullptr)
            inputs.push_back(a.get());
    return inputs;
}

// One call with one output asked for; fails the test on an error.
inline kahost::ArrayPtr mapThrough(const kaArray_tag* image, const kaArray_tag* curve)
{
    kahost::CallResult result = tonelutModule().call(1, {image, curve});
    EXPECT_FALSE(result.error.has_value()) << (result.error ? result.error->identifier : "");
    EXPECT_TRUE(result.warnings.empty());
    return std::move(result.output);
}

}  // namespace testing_support
