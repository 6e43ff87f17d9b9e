#pragma once
// Cheap text tests over one observed process row: which rows deserve the expensive checks
// (exact argument reads, JPS inspection, instance identity, resource sampling), which rows are
// process-listing helpers that never become entries, and two helpers every classifier shares.
// All are pure functions of their inputs: nothing here reads the file system or the kernel,
// nothing fails, and every function may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "process_scan/process_row.hpp"
#include "process_scan/scan_record.hpp"

namespace velmora::process_scan {

// The text names a Java launcher: after trimming white space and surrounding quotes, dropping
// trailing ":" and taking the last "/"- or "\"-separated part, exactly "java", "javaw",
// "java.exe" or "javaw.exe". The second form compares ignoring ASCII case.
bool is_java_executable(std::string_view text);
bool is_java_executable_ignoring_ascii_case(std::string_view text);

// The executable's display name: its final path component, or the trimmed text when that has
// none (or none that is UTF-8 and not blank); "unknown" for a blank text.
std::string basename(std::string_view executable);

// Appends (marker, strength, source) unless an item with the same marker is already listed:
// the first item of a marker wins.
void push_process_evidence_if_missing(std::vector<ProcessScanEvidence>& evidence, std::string_view marker,
                                      ProcessEvidenceStrength strength, std::string_view source);

// The command line shows a Studio: its application name or platform prefix property, an IDE
// properties file or the IntelliJ main class.
bool command_has_ide_marker(std::string_view command);

// The command line names a JPS build main class (JetBrains' or the engine's own launcher), in
// any ASCII letter case.
bool command_has_raw_jps_marker(std::string_view command);

// The command line names a ".../bin/java" (or "\bin\java", optionally ".exe") launcher that ends
// the text or is followed by white space or a quote, in any ASCII letter case.
bool command_line_contains_java_launcher_path(std::string_view command);

bool row_has_raw_jps_marker(const ProcessRow& row);
bool could_be_ide_row(const ProcessRow& row);
bool could_be_java_runtime_row(const ProcessRow& row);
// A Java row that runs a Gradle wrapper, daemon or worker, or the Gosu compiler.
bool could_be_related_runtime_row(const ProcessRow& row);
// A row whose raw start identity is worth reading: a Java row with "-Dgw.port", an IDE row or a
// related runtime row.
bool could_have_process_instance_identity(const ProcessRow& row);
// The scanner's own `ps` listing and other process-listing helpers; never an entry.
bool is_collection_helper(const ProcessRow& row);

// The text carries a mark of a Zedorizid server launch (its main class, port, stop port,
// development root, class path file or the engine's launch id property), case-sensitively.
bool java_row_text_has_zedorizid_server_safety_marker(std::string_view text);

}  // namespace velmora::process_scan
