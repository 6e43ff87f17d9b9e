/*
 * Checks the conversion of a civil date to a day count from 1970-01-01, and the month lengths,
 * against fixed values.
 */
#include "platform/calendar.hpp"

#include <cstdint>

namespace velmora::platform {
namespace {

TEST(Calendar, DaysFromTheEpoch) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // 1972-03-01 is 790: two years of 365 days give 730, and January and February of a leap year add
  // 31 + 29.
  const Case cases[] = {
      {1970, 1, 1, 0},      {1969, 12, 31, -1},   {1972, 3, 1, 790},    {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
      {2024, 2, 29, 19782}, {2038, 1, 19, 24855}, {1900, 3, 1, -25508}, {1600, 1, 1, -135140}, {-1, 12, 31, -719529},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(Calendar, DaysInMonthFollowTheLeapYearRule) {
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(2023, 2), 28u);
  // 1900 divides by 100 but not by 400, so it is no leap year.
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2000, 2), 29u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
}

}  // namespace
}  // namespace velmora::platform
