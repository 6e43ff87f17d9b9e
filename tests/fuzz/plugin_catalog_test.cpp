// The plug-in catalog's readers of outside input: a descriptor and its include list, the
// description's sanitizing, the profile's properties reader, and the ZIP reader over the same
// bytes as an archive.

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "ide_plugins/descriptor.hpp"
#include "ide_plugins/profile.hpp"
#include "ide_plugins/zip_archive.hpp"
#include "text/text.hpp"

namespace plugins = velmora::ide_plugins;

namespace {

// Puts the bytes in an anonymous memory file, since the archive reader takes a descriptor and,
// through the move, its ownership.
void read_archive(std::string_view bytes) {
  velmora::platform::UniqueFd fd(::memfd_create("plugin-jar", MFD_CLOEXEC));
  if (!fd) return;
  // A short write would leave a cut archive, so the input is dropped.
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
  auto archive = plugins::ZipArchive::open(std::move(fd));
  if (!archive) return;
  for (const char* name : {"META-INF/plugin.xml", "META-INF/pluginIcon.svg", ""}) {
    const auto entry = plugins::read_zip_entry(*archive, name, 65'536);
    // The outer test is for a failed read, the inner one for a result without an entry; the size
    // must keep to the limit passed in.
    if (entry && *entry) VELMORA_FUZZ_CHECK((*entry)->size() <= 65'536);
  }
}

}  // namespace

VELMORA_FUZZ_TARGET(plugin_catalog) {
  const auto candidate = plugins::parse_plugin_descriptor_parts(input, {}, plugins::PluginSource::User, std::nullopt);
  if (candidate) {
    VELMORA_FUZZ_CHECK(!candidate->record.id.empty() && candidate->record.id.size() <= 512);
    // An absent description becomes `x` and passes; a present but empty one fails.
    VELMORA_FUZZ_CHECK(candidate->record.description.value_or("x") != "");
  }
  (void)plugins::parse_plugin_descriptor_parts("<idea-plugin/>", {std::string(input)}, plugins::PluginSource::Bundled,
                                               std::nullopt);
  if (const auto entries = plugins::descriptor_include_entries(input)) {
    for (const auto& entry : *entries) VELMORA_FUZZ_CHECK(entry.find('\\') == std::string::npos);
  }
  if (velmora::text::is_valid_utf8(input)) {
    const auto text = plugins::sanitize_description(input);
    // A UTF-8 character takes at most four bytes, so 1600 characters give a ceiling of 6400 bytes.
    VELMORA_FUZZ_CHECK(velmora::text::is_valid_utf8(text) && text.size() <= 1600 * 4);
    (void)plugins::read_unique_idea_property(input, "idea.config.path", "/project/.idea/settings/idea.properties");
  }
  // Outside the UTF-8 test, since archive bytes need not be valid text.
  read_archive(input);
}
