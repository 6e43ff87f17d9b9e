#pragma once
// IntelliJ's "save console output to file" for an Application, armed together with a `-D`
// property naming the same file: which capture files a configuration refers to, whether its
// capture is consistent, and the prepared XML update that arms it. Nothing here writes; the
// caller's writer must compare the file with `expected_xml` before it replaces it.

#include <filesystem>
#include <string>

namespace velmora::project {

struct ApplicationIdeConsoleCaptureUpdate {
  std::filesystem::path xml_path;      // the configuration's source path as decoded
  std::filesystem::path capture_path;  // canonical capture file
  std::string expected_xml;            // the whole file as read
  std::string updated_xml;             // equal to expected_xml when nothing had to change
  bool changed = false;
};

}  // namespace velmora::project
