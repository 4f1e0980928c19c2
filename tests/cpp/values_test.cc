#include <gtest/gtest.h>

#include "core/error.h"
#include "core/record/row_value.h"
#include "core/record/schema.h"
#include "core/text.h"

namespace velmo {
namespace {

TEST(FloatForms, DebugAndDisplay) {
  struct Case { double v; const char* debug; const char* display; };
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {1e20, "1e20", "100000000000000000000"},
      {-0.0, "-0.0", "-0"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-5", "0.00001"},
      {1e16, "1e16", "10000000000000000"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {2.5, "2.5", "2.5"},
      {1e23, "1e23", "100000000000000000000000"},
      {123456.789, "123456.789", "123456.789"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_debug(c.v), c.debug) << c.v;
    EXPECT_EQ(float_display(c.v), c.display) << c.v;
  }
}

}  // namespace
}  // namespace velmo
