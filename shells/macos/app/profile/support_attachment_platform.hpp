#pragma once
// What preparing support attachments asks of the platform: a MIME type from the shared type
// database for a file name, and a preview through Qt's image readers within the bounds.

#include "account/support_attachment_files.hpp"

namespace velmora::mac {

SupportFileAttachmentProcessor::Platform supportAttachmentPlatform();

}  // namespace velmora::mac
