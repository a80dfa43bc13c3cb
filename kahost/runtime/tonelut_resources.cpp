// Message resources of the tone curve module: identifier and text of each.

#include "host/tonelut_messages.h"

namespace pixkit {
namespace tonelut {

invalidInputArgs::invalidInputArgs()
    : BaseMsgID("pixkit:tonelut:invalidInputArgs",
                "Exactly two input arguments are expected: an image and a transform array.")
{}
invalidInputArgs::~invalidInputArgs() = default;

tooManyOutputArgs::tooManyOutputArgs()
    : BaseMsgID("pixkit:tonelut:tooManyOutputArgs", "At most one output argument can be requested.")
{}
tooManyOutputArgs::~tooManyOutputArgs() = default;

inputImageMustBeReal::inputImageMustBeReal()
    : BaseMsgID("pixkit:tonelut:inputImageMustBeReal", "The input image must be real, not complex.")
{}
inputImageMustBeReal::~inputImageMustBeReal() = default;

trasformArrayMustBeDouble::trasformArrayMustBeDouble()
    : BaseMsgID("pixkit:tonelut:trasformArrayMustBeDouble", "The transform array must be of class double.")
{}
trasformArrayMustBeDouble::~trasformArrayMustBeDouble() = default;

emptyTransformArray::emptyTransformArray()
    : BaseMsgID("pixkit:tonelut:emptyTransformArray", "The transform array must not be empty.")
{}
emptyTransformArray::~emptyTransformArray() = default;

outOfRangeElementsOfTransformArray::outOfRangeElementsOfTransformArray()
    : BaseMsgID("pixkit:tonelut:outOfRangeElementsOfTransformArray",
                "Every element of the transform array must lie in the range [0, 1].")
{}
outOfRangeElementsOfTransformArray::~outOfRangeElementsOfTransformArray() = default;

unsupportedInputClass::unsupportedInputClass()
    : BaseMsgID("pixkit:tonelut:unsupportedInputClass",
                "The input image must be of class uint8, uint16, double or single.")
{}
unsupportedInputClass::~unsupportedInputClass() = default;

imaginaryPartOfTransformArrayIgnored::imaginaryPartOfTransformArrayIgnored()
    : BaseMsgID("pixkit:tonelut:imaginaryPartOfTransformArrayIgnored",
                "The imaginary part of the transform array is ignored.")
{}
imaginaryPartOfTransformArrayIgnored::~imaginaryPartOfTransformArrayIgnored() = default;

}  // namespace tonelut
}  // namespace pixkit
