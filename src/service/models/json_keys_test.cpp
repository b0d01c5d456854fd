#include "service/models/json_keys.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

// A single key read as a stream gives what the tree of the whole body gives.
TEST(JsonKeys, ASingleKeyReadAsAStreamIsTheTreesKey) {
  const char* bodies[] = {
      R"({"ofd_id": 1001})",
      R"({"ofd_id": "1001", "x": [1, {"ofd_id": 7}]})",
      R"({"a": {"ofd_id": 7}, "ofd_id": 1002})",
      R"({"OFD_ID": 1003})",
      R"({"Ofd_Id": 1, "ofd_id": 1004, "OFD_ID": 2})",  // as spelt wins
      R"({"ofd_id": 1, "ofd_id": 1005})",               // the last counts
      R"({"ofd_id": 1, "ofd_id": {"a": 1}})",
      R"({"ofd_id": [1006]})",
      R"({"ofd_id": null})",
      R"({"ofd_id": true})",
      R"({"ofd_id": 12.5})",
      R"({"ofd_id": -7})",
      R"({"ofd_id": 18446744073709551615})",
      R"({"ofd_id": 123456789012345678901234.5})",
      R"({"ofd_id": "0x10"})",
      R"({"ofd_idx": 1, "ofd": 2, "xofd_id": 3})",
      R"({"ofd_\u0069d": 1007})",
      R"([{"ofd_id": 1}])",
      R"("ofd_id")",
      R"({"ofd_id": 1)",
      "not json",
      "{}",
  };
  for (const char* body : bodies) {
    const boost::json::value tree = ParseRequestData(body);
    EXPECT_EQ(RequestKeyText(body, "ofd_id"), KeyText(tree, "ofd_id")) << body;
    EXPECT_EQ(RequestKeyInteger(body, "ofd_id"), KeyInteger(tree, "ofd_id")) << body;
  }
}

}  // namespace
}  // namespace korvane
