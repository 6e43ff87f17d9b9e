#pragma once
// A profile photo the user chose, made into what the account service takes: a PNG of at most
// 1,024 pixels on its longer side, without metadata, at most 5 MiB. The file is read whole under
// a 32 MiB bound, and its header's dimensions are checked (at most 32,000,000 pixels, 20,000 a
// side) before a pixel is decoded. Blocking; run it off the main actor.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <variant>

#include "platform/image_decoding.hpp"

namespace velmora::mac {

enum class ProfilePhotoImageProcessorError { invalidFile, inputTooLarge, imageTooLarge, unsupportedImage, outputTooLarge };
std::string description(ProfilePhotoImageProcessorError error);

// The processor's task was cancelled between two steps.
struct ProfilePhotoImageProcessingCancelled {
  bool operator==(const ProfilePhotoImageProcessingCancelled&) const = default;
};

using ProfilePhotoImageProcessorFailure = std::variant<ProfilePhotoImageProcessorError, ProfilePhotoImageProcessingCancelled>;

namespace ProfilePhotoImageProcessor {

inline constexpr std::size_t maximumInputBytes = 33'554'432;
inline constexpr long long maximumPixels = 32'000'000;
inline constexpr long long maximumSide = 20'000;
inline constexpr int thumbnailSide = 1'024;
inline constexpr std::size_t maximumOutputBytes = 5'242'880;

std::expected<std::string, ProfilePhotoImageProcessorFailure> normalizedPNG(const std::filesystem::path& file,
                                                                            const ImageDecoding& decoding,
                                                                            std::stop_token cancellation = {});

}  // namespace ProfilePhotoImageProcessor

}  // namespace velmora::mac
