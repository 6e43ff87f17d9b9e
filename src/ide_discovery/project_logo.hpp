#pragma once
// A project's company logo: found in the web resources' logos folder, it names the company
// (an id from the file name, a display name from the id) and is what the app shows.
//
// Nothing here fails: an unreadable folder means no logo, an unusable file is passed over.
// Only metadata is read, never file content.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::ide_discovery {

struct ProjectLogo {
  std::string company_id;  // never empty
  std::string company_name;
  std::filesystem::path logo_path;  // the logos folder joined with the name as listed
};

// The best logo among the first 4096 listing results of the logos folder: regular files (not
// links) with a supported extension and a company id, ranked SVG, PNG, JPEG, then the rest,
// then by company id and path.
std::optional<ProjectLogo> find_project_logo(const std::filesystem::path& project_root);

// root/modules/configuration/webresources/logos
std::filesystem::path project_logos_dir(const std::filesystem::path& project_root);

// bmp, gif, ico, jpeg, jpg, png, svg, tif, tiff, webp, in any letter case.
bool is_supported_logo_extension(const std::filesystem::path& path);
// 0 svg, 1 png, 2 jpg/jpeg, 3 anything else or no extension.
unsigned logo_format_priority(const std::filesystem::path& path);

// The text before the first "-logo." of the file name (case ignored, not at the start), in
// lower-case ASCII letters and digits with every other run made one "_", "_" trimmed; none
// when that is empty or the extension is not supported.
std::optional<std::string> company_id_from_logo_path(const std::filesystem::path& path);
// The display name of a known company id, else the id's "_"-separated pieces capitalised and
// joined with spaces.
std::string company_name_from_logo_id(std::string_view company_id);

}  // namespace velmora::ide_discovery
