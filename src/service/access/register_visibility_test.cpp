#include "service/access/register_visibility.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(RegisterVisibility, ReadsTheDecidingKeysOfAnyStoredForm) {
  struct TCase {
    const char* text;
    std::int64_t ofd_id, owner_id;
    TBindings bindings;
  };
  const TCase cases[] = {
      // Our own compact form, with nested objects and arrays around the keys.
      {R"({"ofd_id":7,"printer":{"id":3,"owner_id":9},"bindings":[4,5],"ads_info":[{"info":)"
       R"({"version":8}}],"owner_id":2})",
       7,
       2,
       {4, 5}},
      // A server's normalised form: blanks, other key order, other letter case.
      {R"({"ID": 12, "Owner_ID": 3, "BINDINGS": [ 6 ], "Ofd_Id": 4294967295})", 4294967295, 3, {6}},
      // Missing keys read as nothing; a bindings value that is no list binds nobody.
      {R"({"local_name":"\u00e9 \"x\"","bindings":{"a":[1]}})", 0, 0, {}},
  };
  for (const auto& c : cases) {
    TRegisterVisibilityKeys keys;
    ASSERT_TRUE(ReadRegisterVisibilityKeys(c.text, keys)) << c.text;
    EXPECT_EQ(keys.ofd_id, c.ofd_id) << c.text;
    EXPECT_EQ(keys.owner_id, c.owner_id) << c.text;
    EXPECT_EQ(keys.bindings, c.bindings) << c.text;
  }
  TRegisterVisibilityKeys keys;
  for (const char* bad : {"", "[1]", "{\"ofd_id\":1", "{} {}", "5"})
    EXPECT_FALSE(ReadRegisterVisibilityKeys(bad, keys)) << bad;
}

TEST(RegisterVisibility, OwnerOrABindingOnEitherSide) {
  TCashRegisterOperator op;
  op.id = 5;
  op.bindings = {40};
  EXPECT_TRUE(VisibleTo(1, {1, 5, {}}, op));
  EXPECT_TRUE(VisibleTo(1, {1, 2, {5}}, op));
  EXPECT_TRUE(VisibleTo(40, {1, 2, {}}, op));
  EXPECT_FALSE(VisibleTo(41, {1, 2, {6}}, op));
  EXPECT_FALSE(VisibleTo(41, {1, 0, {}}, op));  // no owner: only its bound operators see it
}

}  // namespace
}  // namespace korvane
