#pragma once
// `generate-most-popular-accounts-sql`: a fixed read-only report query of the accounts worth
// keeping (the 50 with most policies, the best-ranked account named after each of the 100 most
// common address cities and countries, and every account named "KEL ..."). No snapshot is read.

#include <string>

#include "database/generator/unused_frame.hpp"
#include "error/result.hpp"

namespace velmora::database::generator {

std::string render_generated_most_popular_accounts_sql();

Result<CleanupSqlGeneratorReport> build_generated_most_popular_accounts_sql(
    const MostPopularAccountsSqlGeneratorRequest& request);
Status generate_most_popular_accounts_sql(MostPopularAccountsSqlGeneratorRequest request);

}  // namespace velmora::database::generator
