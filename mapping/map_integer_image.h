// Runs an integer mapping body over a whole image, sized to it: a large
// output is streamed past the caches, and when a per-call table pays,
// every pixel value's result is computed first, here on the calling
// thread, and the pieces then only look results up.
#pragma once

#include <cstddef>

#include "host/ka_array.h"
#include "mapping/compute_functor_uint_array.h"
#include "parallel/run_over_columns.h"

template <typename T>
void mapIntegerImage(const kaArray_tag* image, kaArray_tag* output, const ComputeFunctorUintArray<T>& body)
{
    // The ranges carry the image's element count, so sizing the body asks
    // the host nothing more.
    const vrk::ColumnPiece<T> whole = vrk::wholeColumns<T>(image, output);
    const std::size_t count = static_cast<std::size_t>(whole.first.end() - whole.first.begin());
    const ComputeFunctorUintArray<T> sized = body.forImageOf(count);
    if (!sized.pixelResultsPay(count)) {
        vrk::runPieces(whole, sized);
        return;
    }
    // 128 KiB for uint16, on this thread's stack: the pieces read it while
    // this frame waits for the run, and it is gone with the call.
    typename ComputeFunctorUintArray<T>::PixelResults table;
    sized.fillPixelResults(table);
    vrk::runPieces(whole, sized.withPixelResults(table));
}
