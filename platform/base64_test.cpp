#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vesk {
namespace {

std::string encode(std::string_view s) {
  return base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// The test vectors of RFC 4648, section 10.
TEST(Base64Encode, GivesTheStandardVectors) {
  EXPECT_EQ(encode(""), "");
  EXPECT_EQ(encode("f"), "Zg==");
  EXPECT_EQ(encode("fo"), "Zm8=");
  EXPECT_EQ(encode("foo"), "Zm9v");
  EXPECT_EQ(encode("foob"), "Zm9vYg==");
  EXPECT_EQ(encode("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode("\xff\xfe\xfd"), "//79");
}

}  // namespace
}  // namespace vesk
