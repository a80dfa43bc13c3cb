// The codecs for the formats that libvips does not serve here (TIFF,
// OpenEXR, BMP and camera raw files among them), built on OpenImageIO in a
// library of their own: OpenImageIO and what it links take a quarter of a
// second and over 100 MB to load, so only a file of one of these formats
// loads it.
#pragma once

#include "io/codec_interface.h"

extern "C" const kahost::ImageCodec* kahostOiioCodec();
