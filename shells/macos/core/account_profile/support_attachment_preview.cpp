/*
 * Makes a small PNG preview of an attachment, checking the size its header states before asking
 * for any decoding.
 */
#include "account_profile/support_attachment_preview.hpp"

#include "account_client/profile_photo_image_processor.hpp"

namespace velmora::mac::SupportAttachmentPreview {

std::optional<std::string> previewPNG(std::string_view data, const ImageDecoding& decoding) {
  const auto header = decoding.headerDimensions(data);
  if (!header || header->width <= 0 || header->height <= 0) return std::nullopt;
  // Sides are tested before the product, which therefore stays at or below 400,000,000 and fits a
  // 32-bit integer.
  if (header->width > ProfilePhotoImageProcessor::maximumSide || header->height > ProfilePhotoImageProcessor::maximumSide ||
      header->width * header->height > ProfilePhotoImageProcessor::maximumPixels)
    return std::nullopt;
  return decoding.thumbnailPNG(data, maximumPixelSize);
}

}  // namespace velmora::mac::SupportAttachmentPreview
