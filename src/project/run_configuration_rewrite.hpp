#pragma once
// Textual edits of one run-configuration element. The file is never re-serialised: an edit
// takes the element's exact source text, changes only what it owns and is spliced back in
// place of the old element, so every other byte of the file stays as it was. Nothing here
// touches the file system.

#include <filesystem>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace velmora::project {

// Sets the `value` of the element's first `VM_PARAMETERS` option tag (its name in double or
// single quotes) to `vm_parameters`. An existing value keeps its quotes and everything around
// it: only the text between the quotes is replaced, escaped for that quote. A missing value
// attribute is added in the quotes of the name; a missing option goes, double-quoted, on a new
// line right after the element's start tag. Fails with "VM_PARAMETERS option tag is malformed"
// or "Application configuration XML is malformed".
Result<std::string> set_vm_parameters_option_value(std::string_view element_text, std::string_view vm_parameters);

// Checks a rewritten file text before it is written: it must parse, and the element spliced in
// at `element_start` must have a direct `VM_PARAMETERS` option and every such option must hold
// `vm_parameters`. Fails with "refusing to save malformed IntelliJ Application XML: {}" (the
// reader's description) or with "refusing to save IntelliJ Application XML whose VM_PARAMETERS
// would not read back as written".
Status verify_rewritten_vm_parameters(std::string_view updated_xml, std::size_t element_start,
                                      std::string_view vm_parameters);

// Inserts `<output_file path="…" is_save="true" />` on a new line right after the element's
// start tag. Fails with "Application configuration XML is malformed" when there is none.
Result<std::string> insert_intellij_output_file(std::string_view element_text, std::string_view capture_path);

// `text` with the bytes [begin, end) replaced by `replacement`.
std::string splice_element_text(std::string_view text, std::size_t begin, std::size_t end,
                                std::string_view replacement);

// A prepared update of several `-D` properties of one Application; nothing is written.
struct ApplicationVmParametersUpdate {
  std::filesystem::path xml_path;      // the configuration's source path as decoded
  std::string previous_vm_parameters;  // the decoded VM parameters, or ""
  std::string vm_parameters;           // the new VM parameters
  std::string updated_xml;             // the whole file text with the element rewritten
};

}  // namespace velmora::project
