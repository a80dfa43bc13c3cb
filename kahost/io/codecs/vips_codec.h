// The codecs for JPEG, PNG and WebP, built on libvips in a library of their
// own: it loads in a fraction of the time and memory that OpenImageIO does,
// so reading or writing one of these files never loads OpenImageIO.
#pragma once

#include "io/codec_interface.h"

extern "C" const kahost::ImageCodec* kahostVipsCodec();
