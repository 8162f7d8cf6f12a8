#include "platform/base64.h"

#include <gtest/gtest.h>

#include <optional>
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

std::optional<std::string> decode(std::string_view s) {
  const auto bytes = base64Decode(s);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64Decode, InvertsTheStandardVectors) {
  for (const char* s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    EXPECT_EQ(decode(encode(s)), s) << s;
  }
}

TEST(Base64Decode, RefusesAnythingButCleanPaddedText) {
  for (const char* s : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "Zm=v", "Zm9v\n", " Zm9v", "Zm-v",
                        "Zm_v", "====", "Zm9vYg=\0"}) {
    EXPECT_EQ(decode(s), std::nullopt) << s;
  }
  EXPECT_EQ(decode(std::string_view("Zm9\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace vesk
