// Message identifiers of the tone curve module, from the host's message
// resource library. Each default constructor binds the identifier to its text.
#pragma once

#include "host/ka_message.h"

namespace pixkit {
namespace tonelut {

class invalidInputArgs : public BaseMsgID {
public:
    invalidInputArgs();
    ~invalidInputArgs();
};

class tooManyOutputArgs : public BaseMsgID {
public:
    tooManyOutputArgs();
    ~tooManyOutputArgs();
};

class inputImageMustBeReal : public BaseMsgID {
public:
    inputImageMustBeReal();
    ~inputImageMustBeReal();
};

// The spelling is the identifier's own and is part of its text form.
class trasformArrayMustBeDouble : public BaseMsgID {
public:
    trasformArrayMustBeDouble();
    ~trasformArrayMustBeDouble();
};

class emptyTransformArray : public BaseMsgID {
public:
    emptyTransformArray();
    ~emptyTransformArray();
};

class outOfRangeElementsOfTransformArray : public BaseMsgID {
public:
    outOfRangeElementsOfTransformArray();
    ~outOfRangeElementsOfTransformArray();
};

class unsupportedInputClass : public BaseMsgID {
public:
    unsupportedInputClass();
    ~unsupportedInputClass();
};

class imaginaryPartOfTransformArrayIgnored : public BaseMsgID {
public:
    imaginaryPartOfTransformArrayIgnored();
    ~imaginaryPartOfTransformArrayIgnored();
};

}  // namespace tonelut
}  // namespace pixkit
