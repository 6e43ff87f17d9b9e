#pragma once
// What every test that writes a script checks of it: the structural checker with the fixture
// snapshot's table names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/generator/cleanup_project.hpp"
#include "database/generator/snapshot_loading.hpp"
#include "support/tsql_structure.hpp"

namespace velmora::testing {

inline std::vector<std::string> fixture_table_names() {
  std::vector<std::string> names;
  const auto snapshot = database::generator::read_snapshot_file(cleanup_fixture("cleanup_snapshot.json"));
  for (const auto& t : snapshot.value().tables) names.push_back(t.table_name);
  return names;
}

inline void expect_sound_tsql(const std::string& script,
                              const std::vector<std::string>& names = fixture_table_names()) {
  const auto problems = tsql_structure_problems(script, names);
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
}

}  // namespace velmora::testing
