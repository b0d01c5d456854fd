// Typed walks over the protocol messages, generated at build time by proto_walkgen from the same
// schemas (reflection costs ~20 ns a call, several times the library's own parser on a whole
// ticket). Used by the codec only.
#pragma once

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>

namespace korvane::proto_walk {

struct TWalker {
  const char* full_name;
  // Checks the required fields of everything the encoding will write (a message's own tags before
  // its sub-messages, skipping lists marked absent) and fails naming the message that lacks one.
  // True when the library's serializer cannot write the tree as it is: it holds unknown-field
  // entries or lists marked absent.
  bool (*check_for_saving)(const google::protobuf::Message&);
  // Removes every unknown-field entry in the tree.
  void (*drop_unknown)(google::protobuf::Message&);
  // Clears content and presence everywhere, also inside sub-messages that exist without being
  // marked (the library's Clear() passes over those).
  void (*clear_all)(google::protobuf::Message&);
};

extern const TWalker kWalkers[];
extern const std::size_t kWalkerCount;

[[noreturn]] void FailSaving(const char* message_name);
// Whether any message holds a list presence mark now (almost never: building code marks lists
// only to keep filled ones out, and decoding only when every element of a tolerant list broke).
bool AnyListMarks() noexcept;
// The lists of `m` marked absent although they hold elements (bit = field index).
std::uint64_t SuppressedMarks(const google::protobuf::Message& m);
// Drops the list presence marks of `m` (it is being cleared).
void ForgetListMarks(const google::protobuf::Message& m);

}  // namespace korvane::proto_walk
