// Calls the installed tonelut module on a small image, and a module built
// here against the installed headers; prints what came back.

#include <cstdint>
#include <cstdio>

#include "kahost/array.h"
#include "kahost/loader.h"

// Maps three uint8 pixels through a falling curve with one loaded module, then passes the same two
// arrays to a second module and prints both results. An error from the first call goes to standard
// error and ends the program with status 1 before the output is read.
int main()
{
    const kahost::ArrayPtr image = kahost::createArray(kaUINT8_CLASS, {1, 3});
    std::uint8_t* pixels = kahost::dataOf<std::uint8_t>(image.get());
    pixels[0] = 0;
    pixels[1] = 64;
    pixels[2] = 255;
    const kahost::ArrayPtr curve = kahost::createArray(kaDOUBLE_CLASS, {256, 1});
    double* elements = kahost::dataOf<double>(curve.get());
    // With 256 elements a uint8 value picks the element of its own index, so 0, 64, 255 become
    // 255, 191, 0.
    for (int k = 0; k < 256; ++k)
        elements[k] = 1.0 - k / 255.0;

    const kahost::Module tonelut = kahost::Module::load(TONELUT_MODULE);
    const kahost::CallResult mapped = tonelut.call(1, {image.get(), curve.get()});
    if (mapped.error) {
        std::fprintf(stderr, "%s: %s\n", mapped.error->identifier.c_str(), mapped.error->text.c_str());
        return 1;
    }
    const std::uint8_t* out = kahost::dataOf<std::uint8_t>(mapped.output.get());
    std::printf("tonelut %s: %d %d %d\n", FOUND_VERSION, out[0], out[1], out[2]);

    const kahost::CallResult counted = kahost::Module::load(OWN_MODULE).call(1, {image.get(), curve.get()});
    std::printf("inputs: %g\n", *kahost::dataOf<double>(counted.output.get()));
    return 0;
}
