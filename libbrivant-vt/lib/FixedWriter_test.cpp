#include "lib/FixedWriter.h"

#include <gtest/gtest.h>

namespace brivant::lib {
namespace {

// Empty views (a default one has a null data()) into an empty, a partly filled and a full
// buffer, and a write that only partly fits.
TEST(FixedWriter, EmptyViewsAndOverflow) {
  char storage[4];
  FixedWriter none{std::span<char>()};
  EXPECT_TRUE(none.writeAll(std::string_view()));
  EXPECT_FALSE(none.writeAll("x"));
  EXPECT_EQ(none.size(), 0u);

  FixedWriter w{std::span<char>(storage)};
  EXPECT_TRUE(w.writeAll(std::string_view()));
  EXPECT_TRUE(w.writeAll("ab"));
  EXPECT_TRUE(w.writeAll(std::string_view()));
  EXPECT_FALSE(w.writeAll("cde"));
  EXPECT_EQ(w.written(), "abcd");
  EXPECT_TRUE(w.writeAll(std::string_view()));
  EXPECT_EQ(w.written(), "abcd");
}

}  // namespace
}  // namespace brivant::lib
