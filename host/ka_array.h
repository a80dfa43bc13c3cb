// The host's array library as extension modules see it.
//
// An array is a record owned by the host and handed to modules by pointer.
// Its data is column-major. A few fields are read straight from the record
// (class code, number of dimensions, data pointers, complexity); everything
// else goes through the host library's exported functions.
#pragma once

#include <cstddef>
#include <cstdint>

// Element classes. The stored code of a class that fits the record's fast
// path is its own value (16 or less); a class above that threshold is stored
// as kaExtendedClassCode and recovered by the out-of-line getter.
enum kaClassID : std::int32_t {
    kaUNKNOWN_CLASS = 0,
    kaLOGICAL_CLASS = 1,
    kaCHAR_CLASS = 2,
    kaINT8_CLASS = 3,
    kaINT16_CLASS = 4,
    kaINT32_CLASS = 5,
    kaDOUBLE_CLASS = 6,
    kaSINGLE_CLASS = 7,
    kaINT64_CLASS = 8,
    kaUINT8_CLASS = 9,
    kaUINT32_CLASS = 10,
    kaUINT16_CLASS = 11,
    kaUINT64_CLASS = 12,
    kaHALF_CLASS = 17,
};

// Largest stored class code that names its class directly.
constexpr std::int32_t kaLastDirectClassCode = 16;
// Stored code of every class beyond the direct range.
constexpr std::int32_t kaExtendedClassCode = 0x7f;

enum kaComplexity : std::int32_t { kaREAL = 0, kaCOMPLEX = 1 };

namespace kahost {
struct RecordAccess;
}

struct kaArray_tag {
public:
    // Dimension lengths; element 0 is the row count.
    const std::size_t* get_dimensions() const { return dimensions_; }

private:
    kaClassID _get_class_id_non_trivial() const;

    std::int32_t classCode_ = kaUNKNOWN_CLASS;
    std::uint64_t numberOfDimensions_ = 0;
    void* realData_ = nullptr;
    void* imagData_ = nullptr;
    bool complexFlag_ = false;
    const std::size_t* dimensions_ = nullptr;
    // Host-only: the class of an array stored with kaExtendedClassCode.
    std::int32_t extendedClass_ = kaUNKNOWN_CLASS;

    friend struct kahost::RecordAccess;
    friend std::int32_t kaGetStoredClassCode(const kaArray_tag* array);
    friend kaClassID kaGetClassID(const kaArray_tag* array);
    friend std::uint64_t kaGetNumberOfDimensions(const kaArray_tag* array);
    friend void* kaGetData(const kaArray_tag* array);
    friend void* kaGetImagData(const kaArray_tag* array);
    friend bool kaIsComplex(const kaArray_tag* array);
};

// Record readers: inline, no call into the host.
inline std::int32_t kaGetStoredClassCode(const kaArray_tag* array) { return array->classCode_; }

inline kaClassID kaGetClassID(const kaArray_tag* array)
{
    if (array->classCode_ <= kaLastDirectClassCode)
        return static_cast<kaClassID>(array->classCode_);
    return array->_get_class_id_non_trivial();
}

inline std::uint64_t kaGetNumberOfDimensions(const kaArray_tag* array) { return array->numberOfDimensions_; }
inline void* kaGetData(const kaArray_tag* array) { return array->realData_; }
inline void* kaGetImagData(const kaArray_tag* array) { return array->imagData_; }

// Complex means the flag is set and imaginary data is actually present.
inline bool kaIsComplex(const kaArray_tag* array) { return array->complexFlag_ && array->imagData_ != nullptr; }

// Host library calls.
std::uint64_t kaGetNumberOfElements(const kaArray_tag* array);
// Product of all dimension lengths after the first.
std::uint64_t kaGetN(const kaArray_tag* array);
bool kaIsEmpty(const kaArray_tag* array);

// A new array owned by the host, contents uninitialised. Never returns null:
// a creation that cannot succeed raises the host's error instead.
kaArray_tag* kaCreateUninitNumericArray(std::size_t ndim, const std::size_t* dims, kaClassID classId,
                                        kaComplexity complexity);
