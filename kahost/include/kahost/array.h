// The stand-in host's own view of its arrays: creation, ownership and the
// class table. Modules see only host/ka_array.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/ka_array.h"

namespace kahost {

struct ArrayDeleter {
    void operator()(kaArray_tag* array) const;
};

// An array owned by whoever holds this pointer; freeing it frees its data.
using ArrayPtr = std::unique_ptr<kaArray_tag, ArrayDeleter>;

struct ClassInfo {
    kaClassID id;
    const char* name;
    std::size_t elementSize;
};

// The class table entry of a class the host knows, or null.
const ClassInfo* findClass(kaClassID id);
const ClassInfo* findClass(const char* name);
const std::vector<ClassInfo>& allClasses();

// A new array with zeroed contents. Raises Error when the class is unknown,
// the size overflows or the memory cannot be had.
ArrayPtr createArray(kaClassID id, const std::vector<std::size_t>& dims, kaComplexity complexity = kaREAL);

// Same, contents left as the allocator gives them.
ArrayPtr createUninitArray(kaClassID id, const std::vector<std::size_t>& dims, kaComplexity complexity = kaREAL);

// A record over memory that someone else owns (a numpy array, one channel
// plane of a larger array): nothing is copied, and freeing the record frees
// no data. `real` (and `imag`, for a complex array) must hold the element
// count of elements of the class for as long as the record lives. `onRelease`,
// when set, runs once as the record is freed, so the lender can drop its hold
// on the memory then. Raises Error like createArray for an unknown class or a
// size that cannot be counted.
ArrayPtr lendArray(kaClassID id, const std::vector<std::size_t>& dims, void* real, void* imag = nullptr,
                   std::function<void()> onRelease = {});

// Whether the array's data is lent rather than owned by the host.
bool isLent(const kaArray_tag* array);

// Record forms the host's own creation never makes, for tests of how a
// module reads records: the class stored as kaExtendedClassCode and kept
// for the out-of-line getter, whatever its code; the complex flag set or
// cleared without touching the data pointers.
void storeClassOutOfLine(kaArray_tag* array);
void setComplexFlag(kaArray_tag* array, bool complex);

std::vector<std::size_t> dimensionsOf(const kaArray_tag* array);
std::size_t elementSizeOf(const kaArray_tag* array);
// The array's size in bytes (of its real part). Unlike the module-facing
// calls, the host's own bookkeeping through this is never logged as a call
// of the module's.
std::size_t dataBytesOf(const kaArray_tag* array);

template <typename T>
T* dataOf(const kaArray_tag* array)
{
    return static_cast<T*>(kaGetData(array));
}
template <typename T>
T* imagDataOf(const kaArray_tag* array)
{
    return static_cast<T*>(kaGetImagData(array));
}

// Arrays created since the process started, and those not yet freed.
std::uint64_t arraysCreated();
std::uint64_t arraysAlive();

}  // namespace kahost
