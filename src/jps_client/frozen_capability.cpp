/*
 * Stores what a validated launch resolved as a JSON record in the broker's state directory, and
 * later rebuilds a launch from it. Writing encodes the launch and replaces the file only when its
 * bytes differ; reading decodes the file and returns a launch only when the record agrees with the
 * broker's fence. Both directions share the record path, the field table and the size bound, so a
 * change to one of these affects both. Whatever the reading side cannot use yields no launch
 * instead of an error.
 */
#include "jps_client/frozen_capability.hpp"

#include <string>
#include <utility>
#include <vector>

#include "confined_fs/read.hpp"
#include "confined_fs/replace.hpp"
#include "jps_records/status_records.hpp"
#include "jps_records/status_records_json.hpp"
#include "json/decode.hpp"
#include "json/fields.hpp"
#include "json/write.hpp"

namespace velmora::headless_jps::frozen_capability {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSchema = "velmora_frozen_jps_capability.v1";
constexpr std::string_view kLabel = "frozen JPS capability record";
constexpr std::string_view kFenceSuffix = ".fence.json";
// The witness may list 16,384 optional inputs; their paths are what makes a record large.
constexpr std::uint64_t kRecordBound = 8u << 20;

// The stored form of a launch. The schema default means a new record carries the current schema
// without being told, while a decoded one carries what the file said and is checked against it.
struct Record {
  std::string schema_version{kSchema};
  fs::path project_root;
  std::string application_name;
  std::string product_build;
  std::string jdk_version;
  std::string generation_fingerprint;
  fs::path ide_home;
  fs::path java_executable;
  fs::path compile_server_root;
  std::vector<fs::path> builder_classpath;
  std::vector<std::string> reflection_opens;
  std::string capability_fingerprint;
  dynamic_capability::CapabilityInputWitness witness;
};

constexpr auto kPaths = json::list_of(kPathCodec);

constexpr auto kWitnessFields = json::record<dynamic_capability::CapabilityInputWitness>(
    "struct CapabilityInputWitness",
    json::required("optional_candidates", &dynamic_capability::CapabilityInputWitness::optional_candidates, kPaths),
    json::required("contribution_paths", &dynamic_capability::CapabilityInputWitness::contribution_paths, kPaths),
    json::required("digest", &dynamic_capability::CapabilityInputWitness::digest));

// One table serves both writing and reading, so the two cannot drift apart. Its key names are the
// on-disk format: renaming one affects records that earlier runs left behind.
constexpr auto kRecordFields = json::record<Record>(
    "struct FrozenCapabilityRecord", json::required("schema_version", &Record::schema_version),
    json::required("project_root", &Record::project_root, kPathCodec),
    json::required("application_name", &Record::application_name),
    json::required("product_build", &Record::product_build), json::required("jdk_version", &Record::jdk_version),
    json::required("generation_fingerprint", &Record::generation_fingerprint),
    json::required("ide_home", &Record::ide_home, kPathCodec),
    json::required("java_executable", &Record::java_executable, kPathCodec),
    json::required("compile_server_root", &Record::compile_server_root, kPathCodec),
    json::required("builder_classpath", &Record::builder_classpath, kPaths),
    json::required("reflection_opens", &Record::reflection_opens),
    json::required("capability_fingerprint", &Record::capability_fingerprint),
    json::required("witness", &Record::witness, kWitnessFields));

Result<std::optional<std::string>> read_record(const BrokerPaths& paths) {
  return confined_fs::read_optional_private_trusted_parent(paths.state_directory, record_path(paths), kRecordBound,
                                                           kLabel);
}

// The fence names the generation the broker runs; the record must name that one, for the same
// Application and installation, or its capability is some other broker's.
bool names_fence_generation(const Record& record, const DurableBrokerFence& fence) {
  // Paths are compared by components, the other values exactly. The last two tests look at the
  // record alone: its fingerprint must equal its own witness's digest, and an empty builder
  // classpath is refused. Writing checks neither, so a record can be stored and still never be
  // accepted here.
  return record.schema_version == kSchema && fence.capability_id == kTerminalCapability &&
         same_path_components(record.project_root, fence.project_root) &&
         record.application_name == fence.application_name && record.product_build == fence.product_build &&
         record.jdk_version == fence.jdk_version && record.generation_fingerprint == fence.generation_fingerprint &&
         same_path_components(record.ide_home, fence.ide_home) &&
         same_path_components(record.java_executable, fence.java_executable) &&
         same_path_components(record.compile_server_root, fence.compile_server.path) &&
         record.capability_fingerprint == record.witness.digest && !record.builder_classpath.empty();
}

}  // namespace

fs::path record_path(const BrokerPaths& paths) {
  std::string stem = paths.fence_path.filename().string();
  // A fence named "a.fence.json" gives "a.capability.json". A name without that suffix is kept
  // whole, so "a.json" gives "a.json.capability.json".
  if (stem.ends_with(kFenceSuffix)) stem.resize(stem.size() - kFenceSuffix.size());
  return paths.state_directory / (stem + ".capability.json");
}

Status keep(const BrokerPaths& paths, const ValidatedBuildMainLaunch& launch, std::string_view application) {
  // Without a witness there is nothing to hold the fingerprint against on reading, so no record is
  // written and this counts as success.
  if (!launch.capability_witness) return ok();
  Record record;
  record.project_root = launch.project_root;
  record.application_name = std::string(application);
  record.product_build = launch.product_build;
  record.jdk_version = launch.jdk_version;
  record.generation_fingerprint = launch.generation_fingerprint;
  record.ide_home = launch.ide_home;
  record.java_executable = launch.java_executable;
  record.compile_server_root = launch.compile_server_root;
  record.builder_classpath = launch.builder_classpath;
  record.reflection_opens = launch.reflection_opens;
  record.capability_fingerprint = launch.capability_fingerprint;
  record.witness = *launch.capability_witness;
  const std::string encoded = TRY(json::dump_exact(kRecordFields.write(record), false));
  // Reading uses the same bound, so a larger record could not be read back. Skipping it is not an
  // error and leaves an existing file as it was; the comparison with the fence still decides
  // whether that older record counts.
  if (encoded.size() > kRecordBound) return ok();

  const fs::path target = record_path(paths);
  const auto current = TRY(confined_fs::read_optional_private_trusted_parent_snapshot(paths.state_directory, target,
                                                                                      kRecordBound, kLabel));
  std::optional<confined_fs::ExpectedPrivateFile> expected;
  if (current) {
    // Identical bytes need no write, so repeated launches of the same generation leave the file
    // untouched.
    if (current->bytes == encoded) return ok();
    // The bytes and identity just read are what the replacement is told to expect; with no file
    // there, it is told to expect none. Reading and replacing therefore have to stay in this
    // order.
    expected = confined_fs::ExpectedPrivateFile{current->bytes, current->identity};
  }
  TRY(confined_fs::compare_replace_private_with_identity_hooks(paths.state_directory, target, expected, encoded,
                                                               kRecordBound, kLabel));
  return ok();
}

// The status is dropped on purpose: a record that could not be kept does not hold up the caller. A
// launch without validated data writes nothing.
void keep_before_spawn(const BrokerPaths& paths, const LaunchStatusInputs& launch, std::string_view application) {
  if (launch.validated) (void)keep(paths, *launch.validated, application);
}

std::optional<ValidatedBuildMainLaunch> for_fence(const BrokerPaths& paths, const DurableBrokerFence& fence,
                                                  std::string_view application) {
  // Checked before the file is touched. As the record must later match the fence's Application
  // too, a returned launch belongs to the one the caller asked for.
  if (fence.application_name != application) return std::nullopt;
  const auto text = read_record(paths);
  // A failed read and an absent record look the same to the caller: no launch.
  if (!text || !*text) return std::nullopt;
  const auto record = json::read_document(**text, [](const json::Value& value) { return kRecordFields.read(value); });
  // The decoded record stays unused until it matches the fence, since the file may date from an
  // earlier generation: a differing JDK version alone is enough to reject it.
  if (!record || !names_fence_generation(*record, fence)) return std::nullopt;
  // The schema and the Application name serve the checks above and are not copied. A field added
  // to the record has to be set here as well as in the writing function, or it is lost on the way
  // back.
  ValidatedBuildMainLaunch frozen;
  frozen.project_root = record->project_root;
  frozen.product_build = record->product_build;
  frozen.ide_home = record->ide_home;
  frozen.java_executable = record->java_executable;
  frozen.compile_server_root = record->compile_server_root;
  frozen.jdk_version = record->jdk_version;
  frozen.generation_fingerprint = record->generation_fingerprint;
  frozen.builder_classpath = record->builder_classpath;
  frozen.reflection_opens = record->reflection_opens;
  frozen.capability_fingerprint = record->capability_fingerprint;
  frozen.capability_witness = record->witness;
  return frozen;
}

}  // namespace velmora::headless_jps::frozen_capability
