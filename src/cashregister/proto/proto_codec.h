// Our codec over the generated OFD protocol classes. The library's own calls are not used
// directly because their defaults break the protocol's rules:
//  - encoding checks every required field of every present message first and fails naming the
//    message that lacks one, writing nothing (the library would abort the process);
//  - decoding keeps no unknown fields (they must not reach the journal or a resent request), fails
//    on a missing required field, and drops a broken element of a tolerant repeated field instead
//    of failing the whole answer;
//  - a sub-message or a list counts as present only when the building code marks it (or
//    decoding met it), not because it was filled.
//
// Presence. Scalars are present once set. Sub-messages and lists are filled through FillMessage /
// AddMessage, which do not mark, and marked with MarkPresent. The generated mutable_x() and
// add_x() accessors fill and mark in one step. Creation defaults (TServiceRequest.get_reg_info =
// true) are applied by CreateMessage, FillMessage and AddMessage, not by the generated accessors.
//
// Nothing in here writes to stderr: the library's log output is swallowed process-wide.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace korvane {

// Encoding and decoding failures: "Saving %s: not all required fields have been set",
// "Loading %s: not all required fields have been loaded", "Loading %s: malformed data".
class EProtoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TProtoMessage = google::protobuf::Message;

// Sets what a message holds from its creation (TServiceRequest: get_reg_info present, true).
void ApplyCreationDefaults(TProtoMessage& m);

template <class T>
T CreateMessage() {
  T m;
  ApplyCreationDefaults(m);
  return m;
}

template <class T>
std::unique_ptr<T> NewMessage() {
  auto m = std::make_unique<T>();
  ApplyCreationDefaults(*m);
  return m;
}

// The sub-message of field `tag`, created when needed, without marking the tag.
TProtoMessage& FillMessage(TProtoMessage& parent, int tag);
// Appends a new element to list `tag` without marking the tag.
TProtoMessage& AddMessage(TProtoMessage& parent, int tag);

template <class T>
T& Fill(TProtoMessage& parent, int tag) {
  TProtoMessage& m = FillMessage(parent, tag);
  if (m.GetDescriptor() != T::descriptor()) throw std::logic_error("FillMessage: wrong type");
  return static_cast<T&>(m);
}

template <class T>
T& Add(TProtoMessage& parent, int tag) {
  TProtoMessage& m = AddMessage(parent, tag);
  if (m.GetDescriptor() != T::descriptor()) throw std::logic_error("AddMessage: wrong type");
  return static_cast<T&>(m);
}

// Sets or clears the presence of a tag. Clearing keeps the content but keeps it out of the
// encoding (a scalar's value is reset, as the library holds no unset value).
void MarkPresent(TProtoMessage& m, int tag, bool present = true);
bool IsPresent(const TProtoMessage& m, int tag);
// Every required tag of this message itself is present (sub-messages are not looked into).
bool AllRequiredPresent(const TProtoMessage& m);

// Encodes into `out`, which is left untouched when the encoding fails.
void Encode(const TProtoMessage& m, std::string& out);
std::string Encode(const TProtoMessage& m);
// Fills `m` from `bytes` (all of them). After a failure the content is not to be relied on.
void Decode(TProtoMessage& m, std::string_view bytes);
// Encodes the source and decodes it into `dst`: the copy has exactly the source's present fields.
void Copy(TProtoMessage& dst, const TProtoMessage& src);

// A number from outside (a caller's JSON) as an enumeration value, or nullopt when the enumeration
// does not list it. Generated setters must never see an unlisted number: they assert or send it.
template <class E>
std::optional<E> ProtoEnumFromNumber(std::int64_t v) {
  static_assert(std::is_enum_v<E>);
  if (v < INT_MIN || v > INT_MAX) return std::nullopt;
  if (google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(static_cast<int>(v)) == nullptr)
    return std::nullopt;
  return static_cast<E>(v);
}

// Installs the handler that swallows the library's log output (done by every codec call; public
// for code that uses generated classes before any codec call).
void SilenceProtobufLog();

}  // namespace korvane
