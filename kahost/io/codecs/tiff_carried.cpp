/*
 * Sorts a TIFF directory's fields into what files of other formats can take, and turns such a set
 * back into fields. Going back, an empty string means the item is absent and no field is made for
 * it. A description that tifffile wrote of its own array is left out on the way from a TIFF, since
 * it fits only that array.
 */
#include "io/codecs/tiff_carried.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "io/codecs/codec_text.h"

namespace kahost {

namespace {

// tifffile's description of the array it wrote, as isTifffileShape.
bool isTifffileShape(const TiffField& field)
{
    return field.tag == 270 && (startsWith(field.value, "{\"shape\":") || startsWith(field.value, "shape=("));
}

// The tags that EXIF's main directory holds, which go into the EXIF block
// of a JPEG, PNG or WebP written from a TIFF.
bool isExifMainTag(std::uint16_t tag)
{
    static const std::uint16_t tags[] = {
        270,   271, 272,    274,    xResolutionTag, yResolutionTag,   resolutionUnitTag, 301,    305,    306,    315,
        318,   319, 0x4746, 0x4749, 33432,          exifDirectoryTag, gpsDirectoryTag,   0x9c9b, 0x9c9c, 0x9c9d, 0x9c9e,
        0x9c9f};
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

}  // namespace

std::shared_ptr<const CarriedAttributes> carriedOf(const TiffDirectory& fields)
{
    auto carried = std::make_shared<CarriedAttributes>();
    TiffDirectory exif;
    // Set by the first field besides the resolution ones. A page with only its two resolutions and
    // their unit leaves it false, so no EXIF block is made and the resolution travels in its own
    // member.
    bool tags = false;
    for (const TiffField& field : fields.fields)
        if (isExifMainTag(field.tag) && !isTifffileShape(field)) {
            exif.fields.push_back(field);
            tags =
                tags || (field.tag != xResolutionTag && field.tag != yResolutionTag && field.tag != resolutionUnitTag);
        }
    if (tags)
        carried->exif = exifBlockOf(exif);
    if (const TiffField* icc = fields.find(iccTag))
        carried->icc = icc->value;
    if (const TiffField* xmp = fields.find(xmpTag))
        carried->xmp = xmp->value;
    carried->resolution = resolutionOf(fields);
    return carried;
}

std::shared_ptr<const TiffDirectory> tiffFieldsOf(int descriptor, std::uint64_t fileSize, int page)
{
    auto fields = std::make_shared<TiffDirectory>();
    if (!readTiffDirectory(descriptorTiffReader(descriptor), fileSize, page, *fields))
        return nullptr;
    fields->fields.erase(std::remove_if(fields->fields.begin(), fields->fields.end(),
                                        [](const TiffField& f) { return isTifffileShape(f); }),
                         fields->fields.end());
    return fields;
}

TiffDirectory tiffFieldsOfCarried(const CarriedAttributes& carried)
{
    TiffDirectory fields;
    // A block that fails to parse may have left some fields behind, so they are dropped. This has
    // to come before the puts below, which still add the resolution, profile and XMP.
    if (!carried.exif.empty() && !readExifBlock(carried.exif, fields))
        fields.fields.clear();
    if (carried.resolution.stated)
        putResolution(carried.resolution, fields);
    // Types 7 (UNDEFINED) and 1 (BYTE) take one byte a value, so the count is the byte size.
    if (!carried.icc.empty())
        fields.put(tiffField(iccTag, 7, carried.icc.size(), carried.icc));
    if (!carried.xmp.empty())
        fields.put(tiffField(xmpTag, 1, carried.xmp.size(), carried.xmp));
    return fields;
}

}  // namespace kahost
