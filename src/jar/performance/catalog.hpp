#pragma once
// The native performance patch catalogue (jar::performance): units of reviewed member
// replacements in the runtime JARs, each in variants per runtime generation, with the payload
// table that holds the replacement bytes and the receipt records written beside a changed JAR.
//
// The reviewed units and payloads derive from the vendor's JARs, which this build does not have:
// the embedded catalogue (resources/jar/native-performance-catalog.json, one document for both of
// the product's) holds no units and the payload table is empty, so loading gives "no units".
// Loading validates as it would with units; tests load synthetic documents and payloads.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace velmora::jar::performance {

struct Entry {
  std::string jar;
  std::string name;
  std::vector<std::optional<std::string>> before;  // null: the member is absent before
  std::string after;
  std::string payload;
  std::vector<std::string> accepted_after;
};

struct Requirement {
  std::string jar;
  std::string name;
  std::vector<std::string> sha256;
};

struct Variant {
  std::string id;
  std::vector<Entry> entries;
  std::vector<Requirement> requires_;
};

struct Unit {
  std::string id;
  std::string title;
  std::string effect;
  std::vector<Variant> variants;
};

struct OwnedEntry {
  std::optional<std::string> before;  // null (or absent when read): not in the original JAR
  std::string after;
  bool operator==(const OwnedEntry&) const = default;
};

struct Receipt {
  std::uint32_t schema = 1;
  std::string jar;  // relative to the project root
  std::string original_sha256;
  std::map<std::string, OwnedEntry> entries;
  bool operator==(const Receipt&) const = default;
};

// An archive path: not empty, no NUL, ":" or "\", not starting with "/", no "." or ".." segment.
bool valid_name(std::string_view name);

using PayloadLookup = std::function<std::optional<std::string_view>(std::string_view name)>;

namespace payloads {
// The embedded payload bytes for an exact name, or nothing (the shipped table is empty).
std::optional<std::string_view> payload(std::string_view name);
}  // namespace payloads

// Loads and validates catalogue documents in order (a document with "variants" is one unit,
// else its "units" array), checking payloads through `lookup`. Fails with the Json error, or
// "Invalid native optimization catalog", "Empty native optimization variant", "Invalid native
// optimization entry", "Missing native payload {payload}", "Native optimization payload hash
// mismatch", or the class reader's error for a class payload; the member-patch catalogue's load
// failure first.
Result<std::vector<Unit>> load_native_catalog(const std::vector<std::string_view>& documents,
                                              const PayloadLookup& lookup);
// The embedded catalogue with the embedded payloads.
Result<std::vector<Unit>> load_native_catalog();

// Receipts: indented JSON, keys in record order; reading refuses unknown keys.
std::string render_receipt(const Receipt& receipt);
Result<Receipt> read_receipt(std::string_view text);

}  // namespace velmora::jar::performance
