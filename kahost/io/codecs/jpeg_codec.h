// The JPEG reader built on libjpeg, in a library of its own: a JPEG written
// as TIFF, npy or PNM is read and written without libvips loaded, and one
// libvips writes is decoded here straight into the band. JPEGs are still
// written by libvips, and what this reader leaves (jpeg_reader.h) is read
// by libvips.
#pragma once

#include "io/codec_interface.h"

extern "C" const kahost::ImageCodec* kahostJpegCodec();
