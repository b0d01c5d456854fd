/*
 * Writes any protocol message as a JSON object through reflection. WriteProtoJson walks the
 * descriptor's fields in declaration order, skips the two hidden tax fields and picks each key
 * with KeyOf. It hands each value to WriteSingular, or each list element to WriteElement, and both
 * recurse into WriteProtoJson for sub-messages. Unset fields are written with the values
 * reflection returns for them, so the shape of the output depends only on the message type.
 */
#include "cashregister/proto/proto_json.h"

#include "cashregister/proto/common.pb.h"
#include "cashregister/proto/ticket.pb.h"

namespace korvane {

namespace {

namespace gp = google::protobuf;
using gp::FieldDescriptor;

// The descriptor is looked up once. A field is hidden only when it belongs to the ticket's TTax,
// so the same field numbers in other messages are still written.
bool IsHidden(const FieldDescriptor* f) {
  // Fields without a name table in the answers' record form.
  static const gp::Descriptor* const ticket_tax = proto::ticket::TTax::descriptor();
  return f->containing_type() == ticket_tax &&
         (f->number() == proto::ticket::TTax::kTaxTypeFieldNumber ||
          f->number() == proto::ticket::TTax::kTaxationTypeFieldNumber);
}

// Only the value field of TKeyValuePair is renamed, while its key field and other singular fields
// keep their schema names. Lists get "List" appended, so items becomes itemsList.
std::string KeyOf(const FieldDescriptor* f) {
  static const gp::Descriptor* const pair = proto::common::TKeyValuePair::descriptor();
  if (f->containing_type() == pair &&
      f->number() == proto::common::TKeyValuePair::kValueFieldNumber)
    return "Value";
  return f->is_repeated() ? f->name() + "List" : f->name();
}

// Enumerations go out as their numeric value and floats widen to double. An unset sub-message
// comes back as its default instance, so it is written as an object of defaults rather than left
// out.
void WriteSingular(TJsonWriter& w, const gp::Message& m, const FieldDescriptor* f) {
  const gp::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.UInt(r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.UInt(r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.Double(r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      w.Double(r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(r->GetBool(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      w.Int(r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // Storage the getter may fill when the field is not held as a std::string; the reference it
      // returns is used before scratch goes out of scope.
      std::string scratch;
      w.String(r->GetStringReference(m, f, &scratch));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      WriteProtoJson(w, r->GetMessage(m, f));
      break;
  }
}

// Same dispatch as WriteSingular, applied to element i of a list; i must be below the field's
// size.
void WriteElement(TJsonWriter& w, const gp::Message& m, const FieldDescriptor* f, int i) {
  const gp::Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(r->GetRepeatedInt32(m, f, i));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(r->GetRepeatedInt64(m, f, i));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.UInt(r->GetRepeatedUInt32(m, f, i));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.UInt(r->GetRepeatedUInt64(m, f, i));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.Double(r->GetRepeatedDouble(m, f, i));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      w.Double(r->GetRepeatedFloat(m, f, i));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(r->GetRepeatedBool(m, f, i));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      w.Int(r->GetRepeatedEnumValue(m, f, i));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      w.String(r->GetRepeatedStringReference(m, f, i, &scratch));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      WriteProtoJson(w, r->GetRepeatedMessage(m, f, i));
      break;
  }
}

}  // namespace

void WriteProtoJson(TJsonWriter& w, const gp::Message& m) {
  const gp::Descriptor* d = m.GetDescriptor();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (IsHidden(f)) continue;
    w.Key(KeyOf(f));
    if (!f->is_repeated()) {
      WriteSingular(w, m, f);
      continue;
    }
    // An empty list still writes [], so no key is ever left without a value.
    w.BeginArray();
    const int n = m.GetReflection()->FieldSize(m, f);
    for (int k = 0; k < n; ++k) WriteElement(w, m, f, k);
    w.EndArray();
  }
  w.EndObject();
}

// indent is passed to the writer unchanged, and Take hands back the finished text.
std::string ProtoToJson(const gp::Message& m, bool indent) {
  TJsonWriter w(indent);
  WriteProtoJson(w, m);
  return w.Take();
}

}  // namespace korvane
