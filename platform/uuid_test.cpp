/*
 * Checks the version and variant bits of fresh ids, the round trip through text in either letter
 * case, and the refusal of malformed text.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Uuid, FreshIdsAreVersion4AndDistinct) {
  const UUID a = UUID::make();
  const UUID b = UUID::make();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  // The top two bits of byte 8 are the variant, binary 10.
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
}

TEST(Uuid, CanonicalTextIsUpperCaseAndParsesInEitherCase) {
  const auto id = UUID::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->string(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(UUID::parse(id->string()), id);
  const UUID fresh = UUID::make();
  EXPECT_EQ(UUID::parse(fresh.string()), fresh);
}

TEST(Uuid, RefusesAnythingButTheCanonicalForm) {
  for (const char* text :
       {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
        "0f8fad5b-d9cb-469f-a165-70867728950e0", "0f8fad5b-d9cb-469f-a165-70867728950g",
        "{f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(UUID::parse(text)) << text;
  }
  // 35 characters and a NUL make 36, so the length check passes and uuid_parse has to refuse the
  // shortened text.
  EXPECT_FALSE(UUID::parse(std::string_view("0f8fad5b-d9cb-469f-a165-70867728950\0", 36)));
}

}  // namespace
}  // namespace vesk
