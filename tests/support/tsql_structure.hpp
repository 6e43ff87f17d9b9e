#pragma once
// A structural check of generated T-SQL, run on every golden script and every script a test
// writes: line feeds only; outside comments, bracketed names and literals close; BEGIN/CASE with
// END, BEGIN TRAN with COMMIT and BEGIN TRY/CATCH with END TRY/CATCH nest; the given table
// names occur only bracketed or inside a literal; no line starts with ":" and no "$(" appears
// (sqlcmd's own commands and variables). Cheap and deterministic, not a T-SQL parser.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// The problems found, each naming its line; empty when the script passes.
std::vector<std::string> tsql_structure_problems(std::string_view script, const std::vector<std::string>& table_names);

}  // namespace velmora::testing
