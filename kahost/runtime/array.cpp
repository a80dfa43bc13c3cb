// The stand-in host's array library: records, their storage and the calls
// that extension modules make on them.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "call_scope.h"
#include "data_blocks.h"
#include "host_call_recording.h"
#include "kahost/array.h"
#include "kahost/error.h"

namespace kahost {

// Sets the record's fields; the only writer of kaArray_tag.
struct RecordAccess {
    // Stores dims.data(), not a copy, so the vector passed in must live as long as the record and
    // must not be resized afterwards. Both creators pass the storage's own dims for that reason.
    static void fill(kaArray_tag& record, kaClassID id, const std::vector<std::size_t>& dims, void* real, void* imag,
                     bool complex)
    {
        // A code up to kaLastDirectClassCode sits in classCode_ itself. A higher one goes to
        // extendedClass_, with kaExtendedClassCode left in classCode_ to say where to look.
        const bool direct = id <= kaLastDirectClassCode;
        record.classCode_ = direct ? id : kaExtendedClassCode;
        record.extendedClass_ = direct ? kaUNKNOWN_CLASS : id;
        record.numberOfDimensions_ = dims.size();
        record.dimensions_ = dims.data();
        record.realData_ = real;
        record.imagData_ = imag;
        record.complexFlag_ = complex;
    }

    static kaClassID extendedClass(const kaArray_tag& record) { return static_cast<kaClassID>(record.extendedClass_); }

    // Moves a directly stored class to the extended field without changing which class the record
    // has. The test makes a second call harmless: without it, the marker itself would be copied
    // over the real class.
    static void storeClassOutOfLine(kaArray_tag& record)
    {
        if (record.classCode_ != kaExtendedClassCode)
            record.extendedClass_ = record.classCode_;
        record.classCode_ = kaExtendedClassCode;
    }

    static void setComplexFlag(kaArray_tag& record, bool complex) { record.complexFlag_ = complex; }
};

namespace {

// Counts creations and never falls, whereas aliveCount drops in ArrayDeleter; a difference between
// two readings of aliveCount therefore shows arrays still held.
std::atomic<std::uint64_t> createdCount{0};
std::atomic<std::uint64_t> aliveCount{0};

// Both findClass overloads search this table in order and return pointers into it, so it must stay
// unchanged while the program runs. Element sizes must not be 0, since extentOf divides by them.
const std::vector<ClassInfo> classTable = {
    {kaLOGICAL_CLASS, "logical", 1}, {kaCHAR_CLASS, "char", 2},     {kaINT8_CLASS, "int8", 1},
    {kaINT16_CLASS, "int16", 2},     {kaINT32_CLASS, "int32", 4},   {kaDOUBLE_CLASS, "double", 8},
    {kaSINGLE_CLASS, "single", 4},   {kaINT64_CLASS, "int64", 8},   {kaUINT8_CLASS, "uint8", 1},
    {kaUINT32_CLASS, "uint32", 4},   {kaUINT16_CLASS, "uint16", 2}, {kaUINT64_CLASS, "uint64", 8},
    {kaHALF_CLASS, "half", 2},
};

// Turns a null block into an Error, so callers can use the data without testing it. The block has
// to go back through releaseDataBlock, which ~ArrayStorage does.
DataBlock allocateData(std::size_t bytes)
{
    const DataBlock block = acquireDataBlock(bytes);
    if (block.data == nullptr)
        throw Error("kahost:array:outOfMemory", "Out of memory: cannot allocate " + std::to_string(bytes) + " bytes.");
    return block;
}

// The host's whole array: the record modules see, and what backs it.
struct ArrayStorage : kaArray_tag {
    // The record's dimensions_ points into this vector once fill has run.
    std::vector<std::size_t> dims;
    std::uint64_t elements = 0;
    std::size_t elementSize = 0;
    DataBlock real{nullptr, 0};
    DataBlock imag{nullptr, 0};
    // Lent data belongs to the lender: the record only tells it when it dies.
    bool lent = false;
    std::function<void()> onRelease;

    // Also runs when makeArray throws halfway, so blocks not yet acquired are still at their null
    // defaults here. onRelease is called from a destructor and so must not throw.
    ~ArrayStorage()
    {
        if (!lent) {
            releaseDataBlock(real);
            releaseDataBlock(imag);
        }
        if (onRelease)
            onRelease();
    }
};

struct Extent {
    std::vector<std::size_t> shape;
    std::uint64_t elements;
    std::size_t bytes;
};

// Every host array has at least rows and columns: no dimensions is 0 x 0,
// one dimension of n is n x 1.
std::vector<std::size_t> hostShape(const std::vector<std::size_t>& dims)
{
    std::vector<std::size_t> shape = dims;
    if (shape.empty())
        shape = {0, 0};
    else if (shape.size() == 1)
        shape.push_back(1);
    return shape;
}

// The host's shape of an array and its size, checked to be countable.
Extent extentOf(const ClassInfo& info, const std::vector<std::size_t>& dims)
{
    const std::vector<std::size_t> shape = hostShape(dims);

    // The product of the non-zero lengths must be countable too, since the
    // column count of an array with no rows still multiplies them.
    std::uint64_t countable = 1;
    // A zero length makes the element count 0 but does not end the loop, so the other lengths are
    // still checked.
    bool anyZero = false;
    for (std::size_t length : shape) {
        if (length == 0) {
            anyZero = true;
            continue;
        }
        // Dividing tests for overflow before the multiplication can wrap. A shape of 0 x 2^40 x
        // 2^40 is refused here although it holds no elements, because its column count would be
        // 2^80.
        if (countable > UINT64_MAX / length)
            throw Error("kahost:array:tooLarge", "The requested array has more elements than can be counted.");
        countable *= length;
    }
    const std::uint64_t elements = anyZero ? 0 : countable;
    // The same division test for bytes: 2 x 3 doubles give 6 elements and 48 bytes, and the
    // product below cannot wrap once this has passed.
    if (elements > SIZE_MAX / info.elementSize)
        throw Error("kahost:array:tooLarge", "The requested array is larger than the address space.");
    return {shape, elements, std::size_t(elements * info.elementSize)};
}

const ClassInfo& knownClass(kaClassID id)
{
    const ClassInfo* info = findClass(id);
    if (info == nullptr)
        throw Error("kahost:array:unknownClass",
                    "Cannot create an array of unknown class code " + std::to_string(int(id)) + ".");
    return *info;
}

// Checks class, complexity and size before allocating anything, then builds the array inside a
// unique_ptr that cleans up after a throw. With `zeroed` false the contents are unspecified, and
// the caller must write every element before reading it.
ArrayPtr makeArray(kaClassID id, const std::vector<std::size_t>& dims, kaComplexity complexity, bool zeroed)
{
    const ClassInfo& info = knownClass(id);
    if (complexity != kaREAL && complexity != kaCOMPLEX)
        throw Error("kahost:array:badComplexity", "Complexity must be real (0) or complex (1).");
    Extent extent = extentOf(info, dims);
    const std::size_t bytes = extent.bytes;

    auto storage = std::make_unique<ArrayStorage>();
    storage->dims = std::move(extent.shape);
    storage->elements = extent.elements;
    storage->elementSize = info.elementSize;
    // Every array has real data, even an empty one; the storage frees
    // whatever it holds if a later step throws.
    storage->real = allocateData(bytes);
    if (complexity == kaCOMPLEX)
        storage->imag = allocateData(bytes);
    if (zeroed) {
        std::memset(storage->real.data, 0, bytes);
        if (storage->imag.data != nullptr)
            std::memset(storage->imag.data, 0, bytes);
    }
    // Comes after dims has been moved into the storage, so the record points at the vector that
    // lives with it rather than at the local extent.
    RecordAccess::fill(*storage, id, storage->dims, storage->real.data, storage->imag.data, complexity == kaCOMPLEX);
    // Counted once nothing further can throw, so a failed creation leaves both counters as they
    // were.
    createdCount.fetch_add(1, std::memory_order_relaxed);
    aliveCount.fetch_add(1, std::memory_order_relaxed);
    return ArrayPtr(storage.release());
}

// An unchecked downcast: the pointer must be to a record made by makeArray or lendArray, and not
// null.
const ArrayStorage& storageOf(const kaArray_tag* array) { return *static_cast<const ArrayStorage*>(array); }

}  // namespace

// Deletes through the type that was allocated, so the dims, the data blocks and onRelease are
// dealt with. The alive count falls after the delete, so an onRelease callback still sees this
// array counted.
void ArrayDeleter::operator()(kaArray_tag* array) const
{
    if (array == nullptr)
        return;
    delete static_cast<ArrayStorage*>(array);
    aliveCount.fetch_sub(1, std::memory_order_relaxed);
}

const ClassInfo* findClass(kaClassID id)
{
    for (const ClassInfo& info : classTable)
        if (info.id == id)
            return &info;
    return nullptr;
}

// Matches the exact, case-sensitive name, which must not be null; an unlisted name gives null.
const ClassInfo* findClass(const char* name)
{
    for (const ClassInfo& info : classTable)
        if (std::strcmp(info.name, name) == 0)
            return &info;
    return nullptr;
}

const std::vector<ClassInfo>& allClasses() { return classTable; }

ArrayPtr createArray(kaClassID id, const std::vector<std::size_t>& dims, kaComplexity complexity)
{
    return makeArray(id, dims, complexity, true);
}

ArrayPtr createUninitArray(kaClassID id, const std::vector<std::size_t>& dims, kaComplexity complexity)
{
    return makeArray(id, dims, complexity, false);
}

// Wraps memory the caller keeps owning: nothing is allocated for the data or copied. A non-null
// `imag` is what makes the array complex, and each part must hold the bytes that the class and
// dims call for. The memory has to stay valid until onRelease is called.
ArrayPtr lendArray(kaClassID id, const std::vector<std::size_t>& dims, void* real, void* imag,
                   std::function<void()> onRelease)
{
    const ClassInfo& info = knownClass(id);
    Extent extent = extentOf(info, dims);
    auto storage = std::make_unique<ArrayStorage>();
    storage->dims = std::move(extent.shape);
    storage->elements = extent.elements;
    storage->elementSize = info.elementSize;
    // Set before the lender's pointers are stored, so the destructor never hands them to
    // releaseDataBlock.
    storage->lent = true;
    storage->real = {real, extent.bytes};
    storage->imag = {imag, imag != nullptr ? extent.bytes : 0};
    RecordAccess::fill(*storage, id, storage->dims, real, imag, imag != nullptr);
    // Set last: a record that failed to be made must not tell the lender
    // it was released.
    storage->onRelease = std::move(onRelease);
    createdCount.fetch_add(1, std::memory_order_relaxed);
    aliveCount.fetch_add(1, std::memory_order_relaxed);
    return ArrayPtr(storage.release());
}

bool isLent(const kaArray_tag* array) { return storageOf(array).lent; }

void storeClassOutOfLine(kaArray_tag* array) { RecordAccess::storeClassOutOfLine(*array); }
void setComplexFlag(kaArray_tag* array, bool complex) { RecordAccess::setComplexFlag(*array, complex); }

std::vector<std::size_t> dimensionsOf(const kaArray_tag* array) { return storageOf(array).dims; }
std::size_t elementSizeOf(const kaArray_tag* array) { return storageOf(array).elementSize; }
// Bytes of one part: a complex array has as many again in its imaginary block. The product was
// checked against overflow when the array was made.
std::size_t dataBytesOf(const kaArray_tag* array)
{
    const ArrayStorage& storage = storageOf(array);
    return std::size_t(storage.elements) * storage.elementSize;
}

std::uint64_t arraysCreated() { return createdCount.load(); }
std::uint64_t arraysAlive() { return aliveCount.load(); }

}  // namespace kahost

namespace {

std::string textOf(bool value) { return value ? "true" : "false"; }

// The creation's arguments as a log shows them: "class 9 dims 2x3 complexity 0".
std::string creationText(std::size_t ndim, const std::size_t* dims, kaClassID classId, kaComplexity complexity)
{
    // Shows the lengths as the module passed them, before hostShape pads them: a single length of
    // 5 logs as "dims 5", though the array is 5 x 1.
    std::string text = "class " + std::to_string(int(classId)) + " dims ";
    for (std::size_t d = 0; d < ndim; ++d)
        text += (d == 0 ? "" : "x") + std::to_string(dims[d]);
    return text + " complexity " + std::to_string(int(complexity));
}

}  // namespace

// Reads the extended field alone, which fill sets to kaUNKNOWN_CLASS for a directly stored class,
// so the answer holds only while classCode_ is the extended marker.
kaClassID kaArray_tag::_get_class_id_non_trivial() const
{
    const kaClassID id = kahost::RecordAccess::extendedClass(*this);
    kahost::detail::recordHostCall("_get_class_id_non_trivial", this, [=] { return std::to_string(int(id)); });
    return id;
}

std::uint64_t kaGetNumberOfElements(const kaArray_tag* array)
{
    const std::uint64_t elements = kahost::storageOf(array).elements;
    kahost::detail::recordHostCall("kaGetNumberOfElements", array, [=] { return std::to_string(elements); });
    return elements;
}

// Multiplies every length after the first: 2 x 3 x 4 has 12 columns, and so has 0 x 3 x 4. The
// loop needs no overflow test because extentOf has already bounded the product of the non-zero
// lengths.
std::uint64_t kaGetN(const kaArray_tag* array)
{
    const std::vector<std::size_t>& dims = kahost::storageOf(array).dims;
    std::uint64_t columns = 1;
    for (std::size_t d = 1; d < dims.size(); ++d)
        columns *= dims[d];
    kahost::detail::recordHostCall("kaGetN", array, [=] { return std::to_string(columns); });
    return columns;
}

// True as soon as one length is 0, whatever the others are.
bool kaIsEmpty(const kaArray_tag* array)
{
    const bool empty = kahost::storageOf(array).elements == 0;
    kahost::detail::recordHostCall("kaIsEmpty", array, [=] { return textOf(empty); });
    return empty;
}

// Gives the module a bare pointer while the current call's scope takes the array over, so the
// module does not receive ownership here. Bad class codes, complexities and sizes are raised as
// Error by createUninitArray when no preset output is used.
kaArray_tag* kaCreateUninitNumericArray(std::size_t ndim, const std::size_t* dims, kaClassID classId,
                                        kaComplexity complexity)
{
    kahost::CallScope* scope = kahost::CallScope::current();
    if (scope == nullptr)
        throw kahost::Error("kahost:array:noCall", "Arrays are created for a module only during its call.");
    const std::vector<std::size_t> requested(dims, dims + ndim);
    // The scope is asked first for an output prepared in advance, using the padded shape, so a
    // request for one length of 5 is presented as 5 x 1. An empty answer leads to a new array, for
    // which createUninitArray does its own padding.
    kahost::ArrayPtr preset = scope->takePresetOutput(classId, kahost::hostShape(requested), complexity);
    kaArray_tag* created =
        scope->adopt(preset ? std::move(preset) : kahost::createUninitArray(classId, requested, complexity));
    kahost::detail::recordHostCall("kaCreateUninitNumericArray", created,
                                   [&] { return creationText(ndim, dims, classId, complexity); });
    return created;
}
