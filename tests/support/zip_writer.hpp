#pragma once
// A ZIP writer for the JAR reader's tests: well-formed archives, and hostile ones (prefixes, ZIP64
// records, duplicate names, lying directories, data descriptors, Unicode path fields, encryption
// flags) written byte for byte as each case needs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ZipEntrySpec {
  std::string name;
  std::string data;
  bool deflate = false;
  std::uint16_t flags = 0;                    // bit 3 adds a data descriptor
  std::optional<std::uint16_t> method;        // overrides the method written (0 or 8 from `deflate`)
  std::string central_extra;                  // raw extra-field bytes of the central record
  std::optional<std::string> local_name;      // a local header name that differs from the central one
  std::optional<std::string> raw_payload;     // stored as the entry's data instead of `data` (compressed)
  std::optional<std::uint32_t> central_size;  // uncompressed size the directory declares
  std::optional<std::uint32_t> central_crc;
  std::optional<std::uint32_t> descriptor_crc;  // a data descriptor that disagrees
  bool descriptor_signature = true;
  std::optional<std::uint32_t> unix_mode;       // made by Unix, the mode in the external attributes
};

struct ZipSpec {
  std::string prefix;  // bytes before the first local header; offsets are not shifted for it
  bool zip64 = false;  // ZIP64 end records (and ZIP64 sizes in each central record)
  std::vector<ZipEntrySpec> entries;
  std::optional<std::uint16_t> eocd_total_entries;
  std::optional<std::uint16_t> eocd_disk;
  std::uint64_t zip64_record_gap = 0;  // junk between the ZIP64 record and its locator
};

std::string build_zip(const ZipSpec& spec);
// The Info-ZIP Unicode Path extra field (0x7075) naming `name`.
std::string unicode_path_extra(const std::string& name);
std::string raw_deflate(const std::string& data);

}  // namespace velmora::testing
