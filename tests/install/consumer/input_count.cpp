// A module that answers with the number of its inputs, as a double scalar.

#include "host/ka_array.h"

extern "C" __attribute__((visibility("default"))) void kaxFunction(int, kaArray_tag* outputs[], int nInputs,
                                                                   const kaArray_tag*[])
{
    const std::size_t dims[] = {1, 1};
    outputs[0] = kaCreateUninitNumericArray(2, dims, kaDOUBLE_CLASS, kaREAL);
    *static_cast<double*>(kaGetData(outputs[0])) = nInputs;
}
