// The codecs for the common TIFFs, built on libtiff in a library of their
// own: libtiff loads in a few milliseconds, where OpenImageIO takes some 100,
// so reading or writing one of these files never loads OpenImageIO. The
// TIFFs it leaves (tiff_reader.h) go to OpenImageIO, and so does a TIFF
// written from what OpenImageIO read.
#pragma once

#include "io/codec_interface.h"

extern "C" const kahost::ImageCodec* kahostTiffCodec();
