// For tests: messages written as protobuf text, and compared field by field with the differing
// fields named.
#pragma once

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

namespace korvane::kkm_test {

// Text of a message that leaves required fields out (the moments are the clock's).
inline bool ParsePartial(const std::string& text, google::protobuf::Message* out) {
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  return parser.ParseFromString(text, out);
}

inline ::testing::AssertionResult SameMessage(const google::protobuf::Message& expected,
                                              const google::protobuf::Message& got) {
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&diff);
  if (differencer.Compare(expected, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

}  // namespace korvane::kkm_test
