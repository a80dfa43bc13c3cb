// A module that fails the way no host expects: it throws an int.

#include "host/ka_array.h"

extern "C" __attribute__((visibility("default"))) void kaxFunction(int, kaArray_tag*[], int, const kaArray_tag*[])
{
    throw 42;
}
