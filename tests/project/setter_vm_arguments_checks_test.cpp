/*
 * Checks the support around editing an Application's VM arguments. A revision is a hash of the
 * text that identifies the version a caller saw, a snapshot presents the text, its revision and
 * the heap limit as JSON, and edit validation compares old and new text before a change is
 * accepted. Validation covers size, storable characters, quoting, and properties that the edit
 * must leave unchanged.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "project/application_vm_arguments.hpp"

using namespace velmora::project;

namespace {

TEST(VmArgumentsChecks, RevisionIsPlainSha256AndNormalises) {
  std::string revision = application_vm_arguments_revision("abc");
  EXPECT_EQ(revision, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Surrounding whitespace and upper case are tolerated in a supplied revision; the normalised
  // form is lower case, so it can be compared with a computed one directly.
  std::string upper = " BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\n";
  EXPECT_EQ(normalize_application_vm_arguments_revision(upper).value(), revision);
  // These are one digit short, one too long, the right length with a non-hex letter, empty, and
  // carrying an algorithm prefix.
  for (std::string bad :
       {revision.substr(1), revision + "0", std::string(63, 'a') + "g", std::string(), "sha256:" + revision}) {
    auto r = normalize_application_vm_arguments_revision(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Application VM arguments revision must be a 64-character SHA-256 value");
  }
}

TEST(VmArgumentsChecks, SnapshotReportsTheHeapLimitKeysInOrder) {
  auto json = [](std::string_view vm) {
    // The ordered JSON type keeps keys in insertion order, so comparing the dumped string also
    // checks the order of the keys.
    nlohmann::ordered_json j = application_vm_arguments_snapshot("App", vm, "r");
    return j.dump();
  };
  EXPECT_EQ(json("-Dvelmora.server.maxHeapBytes=2147483648"),
            R"({"schema_version":"application_vm_arguments.v1","application_name":"App",)"
            R"("vm_arguments":"-Dvelmora.server.maxHeapBytes=2147483648","revision":"r",)"
            R"("server_max_heap_mib":2048,"server_max_heap_bytes":2147483648})");
  // 2147483648 bytes above is exactly 2048 MiB, so both keys appear. 1000000000 is not a whole
  // number of mebibytes, and the MiB key is left out rather than rounded.
  EXPECT_EQ(json("-Dvelmora.server.maxHeapBytes=1000000000"),
            R"({"schema_version":"application_vm_arguments.v1","application_name":"App",)"
            R"("vm_arguments":"-Dvelmora.server.maxHeapBytes=1000000000","revision":"r",)"
            R"("server_max_heap_bytes":1000000000})");
  // The Bytes and MiB properties describe the same limit, so having both counts as a duplicate.
  // The snapshot still succeeds and carries an error message in place of the limit.
  EXPECT_EQ(json("-Dvelmora.server.maxHeapBytes=1 -Dvelmora.server.maxHeapMiB=1"),
            R"({"schema_version":"application_vm_arguments.v1","application_name":"App",)"
            R"("vm_arguments":"-Dvelmora.server.maxHeapBytes=1 -Dvelmora.server.maxHeapMiB=1","revision":"r",)"
            R"("server_memory_limit_error":"Invalid or duplicate server memory limit. Check VM args."})");
  EXPECT_EQ(json("-Xmx1g"), R"({"schema_version":"application_vm_arguments.v1","application_name":"App",)"
                            R"("vm_arguments":"-Xmx1g","revision":"r"})");
}

TEST(VmArgumentsChecks, EditChecksSizeCharactersQuotesAndReservedProperties) {
  // The limit is inclusive: 131072 bytes pass and one more fails.
  EXPECT_TRUE(validate_application_vm_arguments_edit("", std::string(131072, 'a')));
  EXPECT_EQ(validate_application_vm_arguments_edit("", std::string(131073, 'a')).error().text(),
            "Application VM arguments exceed the 131072 byte limit");
  // U+0001 and U+FFFE are not legal XML 1.0 characters, even as character references. Tab, line
  // feed and carriage return are legal and pass below.
  for (std::string bad : {"a\x01", "a\xEF\xBF\xBE"}) {
    EXPECT_EQ(validate_application_vm_arguments_edit("", bad).error().text(),
              "Application VM arguments contain a character that cannot be stored in IntelliJ XML");
  }
  EXPECT_TRUE(validate_application_vm_arguments_edit("", "a\tb\nc\rd"));
  EXPECT_EQ(validate_application_vm_arguments_edit("", "\"x").error().text(),
            "cannot safely update malformed VM_PARAMETERS with an unmatched quote");

  // Reserved properties are compared by value, not by position or spelling, so moving gw.port or
  // writing spaces around its equals sign is fine.
  const std::string old = "-Dgw.port=8080 -Xmx1g";
  EXPECT_TRUE(validate_application_vm_arguments_edit(old, "-Xmx2g -Dgw.port=8080"));
  EXPECT_TRUE(validate_application_vm_arguments_edit(old, "-Xmx1g -Dgw.port = 8080"));
  // Changing the value, dropping the property and repeating it with the same value are all
  // refused.
  for (std::string changed : {"-Dgw.port=8081", "-Xmx1g", "-Dgw.port=8080 -Dgw.port=8080"}) {
    EXPECT_EQ(validate_application_vm_arguments_edit(old, changed).error().text(),
              "reserved VM property `-Dgw.port` is managed by Velmora and cannot be edited")
        << changed;
  }
  // Here the old text is the malformed one: STOP.PORT has no value to compare with, so even
  // removing it is refused.
  EXPECT_EQ(validate_application_vm_arguments_edit("-Dgw.port=1 -DSTOP.PORT", "-Dgw.port=1").error().text(),
            "cannot safely validate reserved VM property `-DSTOP.PORT`");
}

}  // namespace
