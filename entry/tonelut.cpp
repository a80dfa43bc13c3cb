// The module's entry point: argument checks, the output array and the
// dispatch from the image's class to a mapping body.

#include <cstddef>
#include <cstdint>

#include "host/ka_array.h"
#include "host/ka_message.h"
#include "host/tonelut_messages.h"
#include "mapping/compute_functor_double_single_array.h"
#include "mapping/compute_functor_uint_array.h"
#include "mapping/map_image.h"

namespace {

namespace msg = pixkit::tonelut;

// Stops at the first element outside [0, 1]. NaN compares false both ways
// and passes. The bound is asked of the host before every element.
void checkTransformRange(const kaArray_tag* transform)
{
    const double* values = static_cast<const double*>(kaGetData(transform));
    for (std::uint64_t i = 0; i < kaGetNumberOfElements(transform); ++i) {
        const double x = values[i];
        if (x < 0.0)
            kaErrMsgId(msg::outOfRangeElementsOfTransformArray());
        if (x > 1.0)
            kaErrMsgId(msg::outOfRangeElementsOfTransformArray());
    }
}

std::size_t lastIndexOf(const kaArray_tag* transform) { return kaGetNumberOfElements(transform) - 1; }

// One call's tables, whichever class it maps: a thread makes one call at a
// time.
union CallTables {
    ComputeFunctorUintArray<unsigned char>::CallTables uint8;
    ComputeFunctorUintArray<unsigned short>::CallTables uint16;
    ComputeFunctorDoubleSingleArray<double>::CallTables doubles;
    ComputeFunctorDoubleSingleArray<float>::CallTables single;
};

// The calling thread's own, in thread storage rather than on its stack
// (single's float curve alone is 256 KiB, and hosts call from threads whose
// stacks they size themselves): several host threads may call at once, each
// needing its own tables, and a thread makes one call at a time. A module
// built position-independent and loaded with dlopen has dynamic TLS: the C
// runtime sets this block up on a thread's first call, away from its stack
// and from the static TLS block (so loading never fails for want of room
// there), and frees it with the thread. It is zero-initialized and
// trivially destroyed, so it registers no destructor that an unloaded
// module would leave behind. Workers only read it, through the plan, while
// this thread waits in mapImage.
thread_local CallTables callTables;

void checkArguments(int nOutputs, int nInputs, const kaArray_tag* inputs[])
{
    if (nInputs != 2)
        kaErrMsgId(msg::invalidInputArgs());
    if (nOutputs > 1)
        kaErrMsgId(msg::tooManyOutputArgs());

    const kaArray_tag* image = inputs[0];
    const kaArray_tag* transform = inputs[1];
    if (kaIsComplex(image))
        kaErrMsgId(msg::inputImageMustBeReal());
    if (kaGetStoredClassCode(transform) != kaDOUBLE_CLASS)
        kaErrMsgId(msg::trasformArrayMustBeDouble());
    if (kaIsEmpty(transform))
        kaErrMsgId(msg::emptyTransformArray());
    if (kaIsComplex(transform))
        kaWarningMsgId(msg::imaginaryPartOfTransformArrayIgnored());
    checkTransformRange(transform);
}

}  // namespace

// The only symbol the module exports (see exports.map).
extern "C" __attribute__((visibility("default"))) void kaxFunction(int nOutputs, kaArray_tag* outputs[], int nInputs,
                                                                   const kaArray_tag* inputs[])
{
    checkArguments(nOutputs, nInputs, inputs);

    const kaArray_tag* image = inputs[0];
    const kaArray_tag* transform = inputs[1];
    const kaClassID classId = kaGetClassID(image);

    // The class goes to the host unchecked: an unserved class is refused
    // only once its array exists.
    outputs[0] = kaCreateUninitNumericArray(kaGetNumberOfDimensions(image), image->get_dimensions(), classId, kaREAL);
    kaArray_tag* output = outputs[0];

    // The transform array's count is asked only once a body is built for
    // a served class.
    const double* lut = static_cast<const double*>(kaGetData(transform));
    switch (classId) {
    case kaUINT8_CLASS:
        mapImage<unsigned char>(image, output,
                                ComputeFunctorUintArray<unsigned char>(lut, 255.0, lastIndexOf(transform)),
                                callTables.uint8);
        break;
    case kaUINT16_CLASS:
        mapImage<unsigned short>(image, output,
                                 ComputeFunctorUintArray<unsigned short>(lut, 65535.0, lastIndexOf(transform)),
                                 callTables.uint16);
        break;
    case kaDOUBLE_CLASS:
        mapImage<double>(image, output, ComputeFunctorDoubleSingleArray<double>(lut, lastIndexOf(transform)),
                         callTables.doubles);
        break;
    case kaSINGLE_CLASS:
        mapImage<float>(image, output, ComputeFunctorDoubleSingleArray<float>(lut, lastIndexOf(transform)),
                        callTables.single);
        break;
    default: kaErrMsgId(msg::unsupportedInputClass());
    }
}
