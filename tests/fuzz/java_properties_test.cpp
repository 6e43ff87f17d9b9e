// The Java properties reader: a file's bytes decoded both ways, its logical lines split and
// decoded as the key scan does, and the key scan itself.

#include <filesystem>
#include <string>

#include "build_memory_policy/java_properties.hpp"
#include "fuzz/fuzz_target.hpp"

namespace policy = velmora::build_memory_policy;

namespace {

// Takes one decoded text through line splitting, key and value splitting and decoding separately,
// so each step can be checked, then hands the same text to the whole scan.
void read_properties(std::string_view text) {
  const std::filesystem::path path = "/project/gradle.properties";
  // Starting at zero makes the first logical line's number at least 1; later numbers must rise
  // strictly.
  std::uint64_t previous_line = 0;
  for (const auto& line : policy::java_properties_logical_lines(text)) {
    VELMORA_FUZZ_CHECK(line.line > previous_line);
    previous_line = line.line;
    const std::string_view trimmed = policy::trim_properties_whitespace_start(line.text);
    const auto split = policy::split_java_property(trimmed);
    // The separator belongs to neither part: `a=b` gives 1 + 1 characters against 3.
    VELMORA_FUZZ_CHECK(split.key.size() + split.value.size() <= trimmed.size());
    for (const std::string_view fragment : {split.key, split.value}) {
      if (const auto units = policy::decode_java_property_fragment(fragment)) (void)policy::java_property_text(*units);
    }
  }
  (void)policy::scan_zedorizid_gradle_property(text, path, "org.gradle.jvmargs");
  (void)policy::scan_zedorizid_gradle_property(text, path, "zedorizid.memory",
                                               [](const std::string& value) -> velmora::Status {
                                                 // An empty value is refused and others accepted, so
                                                 // the input can lead to either validator outcome.
                                                 if (value.empty()) return velmora::VelmoraError::message("empty");
                                                 return velmora::ok();
                                               });
}

}  // namespace

VELMORA_FUZZ_TARGET(java_properties) {
  // The same bytes are read under both settings; a decoding that fails ends only its own pass.
  for (const bool iso_8859_1 : {true, false}) {
    const auto text = policy::decode_configuration_text(std::string(input), "/project/gradle.properties",
                                                        "Zedorizid Gradle properties", iso_8859_1);
    if (text) read_properties(*text);
  }
}
