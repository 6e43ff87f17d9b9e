#pragma once
// The small preview of a support attachment: made only from bytes whose header states an image
// within the bounds of a profile photo (32,000,000 pixels, 20,000 a side), so a crafted file among
// the user's cannot make the decoder allocate more; a scaled read to 144 pixels on the longer side.
// Any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/image_decoding.hpp"

namespace velmora::mac::SupportAttachmentPreview {

inline constexpr int maximumPixelSize = 144;

// None for bytes that are no image the bounds admit, or that do not decode.
std::optional<std::string> previewPNG(std::string_view data, const ImageDecoding& decoding);

}  // namespace velmora::mac::SupportAttachmentPreview
