/*
 * Supplies attachment processing with two callbacks, one naming a file's MIME type from its
 * extension alone and one rendering a PNG preview with a shared Qt decoder.
 */
#include "profile/support_attachment_platform.hpp"

#include <QMimeDatabase>

#include "account_profile/support_attachment_preview.hpp"
#include "platform/image_decoding/qt_image_decoding.hpp"

namespace velmora::mac {

SupportFileAttachmentProcessor::Platform supportAttachmentPlatform() {
  static const QtImageDecoding decoding;
  return {[](const std::filesystem::path& path) -> std::optional<std::string> {
            static const QMimeDatabase database;
            const auto type = database.mimeTypeForFile(QString::fromStdString(path.filename().string()),
                                                       QMimeDatabase::MatchExtension);
            // Qt answers an unknown extension with its default type, application/octet-stream,
            // which becomes no type here.
            if (!type.isValid() || type.isDefault()) return std::nullopt;
            return type.name().toStdString();
          },
          [](const std::string& data) { return SupportAttachmentPreview::previewPNG(data, decoding); }};
}

}  // namespace velmora::mac
