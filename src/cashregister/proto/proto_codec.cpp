#include "cashregister/proto/proto_codec.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cashregister/proto/message.pb.h"
#include "cashregister/proto/proto_walkers.h"
#include "foundation/core/thread_annotations.h"

namespace korvane {

namespace {

namespace gp = google::protobuf;
using gp::Descriptor;
using gp::FieldDescriptor;
using gp::Reflection;
using gp::internal::WireFormatLite;

// What an answer may cost. An answer is at most one frame (16 MiB), but the library would give
// every entry of it a message object of its own: entries of repeated message fields beyond these
// counts are refused, so that no answer takes more than a fraction of a second and some tens of
// megabytes to decode.
constexpr std::size_t kMaxElements = 100000;
// Receipt advertisements: at most this many are kept (the register stores them with its state);
// further entries are skipped unread, and broken ones cost no more than reading their bytes.
constexpr int kMaxTicketAds = 64;

struct TPlan;

struct TSubField {
  const FieldDescriptor* field = nullptr;
  const TPlan* child = nullptr;
  bool repeated = false;
  bool tolerant = false;  // a broken element is dropped and decoding goes on
  bool custom = false;    // decoded by our own loop: tolerant, or tolerant fields further down
  int max_kept = 0;       // > 0: entries beyond this many are skipped unread
};

struct TPlan {
  const Descriptor* descriptor = nullptr;
  const proto_walk::TWalker* walker = nullptr;
  std::string name;
  std::vector<const FieldDescriptor*> required;
  std::vector<TSubField> subs;  // message-typed fields in tag order
  bool has_custom = false;
  bool has_capped = false;  // a capped list here or below: never handed whole to the library

  const TSubField* FindCustom(int number) const {
    for (const auto& s : subs)
      if (s.custom && s.field->number() == number) return &s;
    return nullptr;
  }
};

bool IsTolerant(const FieldDescriptor* f) {
  if (!f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
  const std::string& package = f->containing_type()->file()->package();
  return package == "proto.ticket" || package == "proto.report" ||
         f->full_name() == "proto.service.TServiceResponse.ticket_ads";
}

// One plan per message type of the protocol, built once from the envelope file and everything it
// imports; read-only afterwards, so threads share it without locking.
class TPlanTable {
 public:
  TPlanTable() {
    SilenceProtobufLog();
    AddFile(proto::message::TRequest::descriptor()->file());
    std::unordered_map<std::string, const proto_walk::TWalker*> walkers;
    for (std::size_t i = 0; i < proto_walk::kWalkerCount; ++i)
      walkers[proto_walk::kWalkers[i].full_name] = &proto_walk::kWalkers[i];
    for (auto& [d, plan] : plans_) {
      auto it = walkers.find(d->full_name());
      if (it == walkers.end()) throw std::logic_error("no walker for " + d->full_name());
      plan.walker = it->second;
      Link(plan);
    }
    for (auto& [d, plan] : plans_) ComputeCustom(plan);
  }

  const TPlan& Get(const Descriptor* d) const {
    auto it = plans_.find(d);
    if (it == plans_.end())
      throw std::logic_error("not an OFD protocol message: " + d->full_name());
    return it->second;
  }

 private:
  void AddFile(const gp::FileDescriptor* file) {
    if (!files_.insert({file, true}).second) return;
    for (int i = 0; i < file->dependency_count(); ++i) AddFile(file->dependency(i));
    for (int i = 0; i < file->message_type_count(); ++i) AddMessage(file->message_type(i));
  }

  void AddMessage(const Descriptor* d) {
    if (d->field_count() > 64) throw std::logic_error("too many fields for presence marks");
    TPlan& plan = plans_[d];
    plan.descriptor = d;
    plan.name = d->name();
    for (int i = 0; i < d->nested_type_count(); ++i) AddMessage(d->nested_type(i));
  }

  void Link(TPlan& plan) {
    const Descriptor* d = plan.descriptor;
    std::vector<const FieldDescriptor*> fields;
    for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
    std::sort(fields.begin(), fields.end(),
              [](auto* a, auto* b) { return a->number() < b->number(); });
    for (const FieldDescriptor* f : fields) {
      if (f->is_required()) plan.required.push_back(f);
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
      TSubField s;
      s.field = f;
      s.child = &Get(f->message_type());
      s.repeated = f->is_repeated();
      s.tolerant = IsTolerant(f);
      if (f->full_name() == "proto.service.TServiceResponse.ticket_ads") s.max_kept = kMaxTicketAds;
      plan.subs.push_back(s);
    }
  }

  bool ComputeCustom(TPlan& plan) {
    // Visited once; a cycle (none in the protocol) would stop here as well.
    if (!visited_.insert(&plan).second) return plan.has_custom;
    for (auto& s : plan.subs) {
      const bool below = ComputeCustom(const_cast<TPlan&>(*s.child));
      s.custom = s.tolerant || below;
      plan.has_custom = plan.has_custom || s.custom;
      plan.has_capped = plan.has_capped || s.max_kept > 0 || s.child->has_capped;
    }
    return plan.has_custom;
  }

  std::unordered_map<const Descriptor*, TPlan> plans_;
  std::unordered_map<const gp::FileDescriptor*, bool> files_;
  std::unordered_set<const TPlan*> visited_;
};

const TPlanTable& Plans() {
  static const TPlanTable table;
  return table;
}

const TPlan& PlanOf(const TProtoMessage& m) {
  return Plans().Get(m.GetDescriptor());
}

// ---- presence marks of lists ----
//
// List presence that differs from "holds elements" (a list marked absent while it holds
// elements, or present while it holds none) is kept in a side table of the codec keyed by the
// message's address, never in the message itself: no serializer can send it. An entry counts only
// while the message it was made for still holds what it found then: the same type, and for a list
// marked absent the very same elements (one added since by a generated add_x(), which marks,
// makes the list present again); a present list must still be empty. The message's own
// unknown-field container (allocated for the purpose, freed with the message, never holding an
// entry) anchors the entry to this message rather than to a later one at the same address.

struct TListMark {
  bool suppressed = false;
  std::vector<const void*> elements;  // suppressed: the elements it was marked with
};

struct TMarkEntry {
  const Descriptor* type = nullptr;
  const void* anchor = nullptr;
  std::unordered_map<int, TListMark> lists;  // by field index
};

Mutex g_marks_mutex;
std::atomic<std::size_t> g_mark_entries{0};
std::unordered_map<const TProtoMessage*, TMarkEntry>& MarkTable() REQUIRES(g_marks_mutex) {
  static std::unordered_map<const TProtoMessage*, TMarkEntry> table;
  return table;
}
// Entries of freed messages cannot be told apart; beyond this many, those that only say "present
// although empty" (which changes no encoding) are let go.
constexpr std::size_t kMaxMarkEntries = 4096;

std::uint64_t Bit(const FieldDescriptor* f) {
  return std::uint64_t{1} << f->index();
}

std::vector<const void*> ElementsOf(const TProtoMessage& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  const int n = r->FieldSize(m, f);
  std::vector<const void*> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(&r->GetRepeatedMessage(m, f, i));
  return out;
}

struct TMarks {
  std::uint64_t suppressed = 0;
  std::uint64_t forced = 0;
};

// The marks of `m` that still hold.
TMarks ReadMarks(const TProtoMessage& m) {
  TMarks k;
  if (g_mark_entries.load(std::memory_order_acquire) == 0) return k;
  MutexLock lock(g_marks_mutex);
  auto it = MarkTable().find(&m);
  if (it == MarkTable().end() || it->second.type != m.GetDescriptor() ||
      it->second.anchor != &m.GetReflection()->GetUnknownFields(m))
    return k;
  const Descriptor* d = m.GetDescriptor();
  for (const auto& [index, mark] : it->second.lists) {
    const FieldDescriptor* f = d->field(index);
    if (mark.suppressed) {
      if (!mark.elements.empty() && ElementsOf(m, f) == mark.elements) k.suppressed |= Bit(f);
    } else if (m.GetReflection()->FieldSize(m, f) == 0) {
      k.forced |= Bit(f);
    }
  }
  return k;
}

// Sets the mark of one list: suppressed (with its elements now), forced, or none.
enum class TListState { kNone, kSuppressed, kForced };
void WriteMark(TProtoMessage& m, const FieldDescriptor* f, TListState state) {
  MutexLock lock(g_marks_mutex);
  auto& table = MarkTable();
  auto it = table.find(&m);
  if (state == TListState::kNone) {
    if (it == table.end()) return;
    it->second.lists.erase(f->index());
    if (it->second.lists.empty() || it->second.type != m.GetDescriptor()) table.erase(it);
    g_mark_entries.store(table.size(), std::memory_order_release);
    return;
  }
  if (it == table.end() && table.size() >= kMaxMarkEntries) {
    for (auto e = table.begin(); e != table.end();) {
      bool forced_only = true;
      for (const auto& [index, mark] : e->second.lists)
        forced_only = forced_only && !mark.suppressed;
      e = forced_only ? table.erase(e) : std::next(e);
    }
  }
  const void* anchor = m.GetReflection()->MutableUnknownFields(&m);
  TMarkEntry& entry = table[&m];
  if (entry.type != m.GetDescriptor() || entry.anchor != anchor) {
    entry.type = m.GetDescriptor();
    entry.anchor = anchor;
    entry.lists.clear();
  }
  TListMark& mark = entry.lists[f->index()];
  mark.suppressed = state == TListState::kSuppressed;
  mark.elements = mark.suppressed ? ElementsOf(m, f) : std::vector<const void*>{};
  g_mark_entries.store(table.size(), std::memory_order_release);
}

void ForgetMarks(const TProtoMessage& m) {
  MutexLock lock(g_marks_mutex);
  MarkTable().erase(&m);
  g_mark_entries.store(MarkTable().size(), std::memory_order_release);
}

const FieldDescriptor* FieldOf(const TProtoMessage& m, int tag) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByNumber(tag);
  if (f == nullptr)
    throw std::invalid_argument(m.GetDescriptor()->name() + " has no field " + std::to_string(tag));
  return f;
}

const FieldDescriptor* MessageFieldOf(const TProtoMessage& m, int tag, bool repeated) {
  const FieldDescriptor* f = FieldOf(m, tag);
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_repeated() != repeated)
    throw std::invalid_argument(
        f->full_name() + (repeated ? " is not a list of messages" : " is not a sub-message"));
  return f;
}

bool IsPrototype(const TProtoMessage& child, const FieldDescriptor* f) {
  return &child == gp::MessageFactory::generated_factory()->GetPrototype(f->message_type());
}

void RewriteScalar(TProtoMessage& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(&m, f, r->GetInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(&m, f, r->GetInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(&m, f, r->GetUInt32(m, f));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(&m, f, r->GetUInt64(m, f));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(&m, f, r->GetDouble(m, f));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(&m, f, r->GetFloat(m, f));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(&m, f, r->GetBool(m, f));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(&m, f, r->GetEnumValue(m, f));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(&m, f, r->GetString(m, f));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
}

// ---- encoding ----

// On a private copy of `m`: drops unknown entries and the lists marked absent in the original.
void PruneForSaving(const TProtoMessage& m, TProtoMessage& copy, const TPlan& p) {
  const Reflection* r = m.GetReflection();
  if (!copy.GetReflection()->GetUnknownFields(copy).empty())
    copy.GetReflection()->MutableUnknownFields(&copy)->Clear();
  const std::uint64_t suppressed = ReadMarks(m).suppressed;
  for (const TSubField& s : p.subs) {
    if (s.repeated) {
      if (suppressed & Bit(s.field)) {
        r->ClearField(&copy, s.field);
        continue;
      }
      const int n = r->FieldSize(m, s.field);
      for (int i = 0; i < n; ++i)
        PruneForSaving(r->GetRepeatedMessage(m, s.field, i),
                       *r->MutableRepeatedMessage(&copy, s.field, i), *s.child);
    } else if (r->HasField(m, s.field)) {
      PruneForSaving(r->GetMessage(m, s.field), *r->MutableMessage(&copy, s.field), *s.child);
    }
  }
}

// ---- decoding ----

[[noreturn]] void FailLoading(const TPlan& p) {
  throw EProtoError("Loading " + p.name + ": not all required fields have been loaded");
}

[[noreturn]] void FailMalformed(const TPlan& p) {
  throw EProtoError("Loading " + p.name + ": malformed data");
}

// Fails naming the message a decoder meets first without its required tags: sub-messages end
// before their parent, so the innermost one.
void CheckLoaded(const TProtoMessage& m, const TPlan& p) {
  const Reflection* r = m.GetReflection();
  for (const TSubField& s : p.subs) {
    if (s.repeated) {
      const int n = r->FieldSize(m, s.field);
      for (int i = 0; i < n; ++i) CheckLoaded(r->GetRepeatedMessage(m, s.field, i), *s.child);
    } else if (r->HasField(m, s.field)) {
      CheckLoaded(r->GetMessage(m, s.field), *s.child);
    }
  }
  for (const FieldDescriptor* f : p.required)
    if (!r->HasField(m, f)) FailLoading(p);
}

bool ParseInto(TProtoMessage& m, std::string_view bytes) {
  return bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
         m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// Counts the entries of message-typed fields in the whole tree without building anything (capped
// lists count only the entries that will be read). False when there are more than `budget` left;
// bytes too broken to walk are left to the decoder to report.
bool WithinElementBudget(const TPlan& p, std::string_view bytes, std::size_t& budget) {
  if (p.subs.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return true;
  gp::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  std::vector<int> seen(p.subs.size(), 0);
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return true;
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    std::size_t i = 0;
    while (i < p.subs.size() && p.subs[i].field->number() != number) ++i;
    if (i == p.subs.size() ||
        WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::SkipField(&in, tag)) return true;
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return true;
    const auto at = static_cast<std::size_t>(in.CurrentPosition());
    if (length > bytes.size() - at || !in.Skip(static_cast<int>(length))) return true;
    const TSubField& s = p.subs[i];
    if (s.max_kept > 0 && seen[i] >= s.max_kept) continue;
    ++seen[i];
    if (budget == 0) return false;
    --budget;
    if (!WithinElementBudget(*s.child, bytes.substr(at, length), budget)) return false;
  }
}

void DecodeSlow(TProtoMessage& m, const TPlan& p, std::string_view bytes);

// `m` is clear. The library's parser first; only when it fails (a broken element somewhere, or a
// required field missing), or for a tree with a capped list, does the entry-by-entry decoding
// below run.
void DecodeInto(TProtoMessage& m, const TPlan& p, std::string_view bytes) {
  if (!p.has_capped) {
    if (ParseInto(m, bytes) && m.IsInitialized()) {
      p.walker->drop_unknown(m);
      return;
    }
    m.Clear();
  }
  DecodeSlow(m, p, bytes);
}

// An element of a tolerant list: false when it is broken. Without tolerant lists below it, the
// library's verdict is final, so nothing is thrown for the common broken element.
bool TryDecodeElement(TProtoMessage& m, const TPlan& p, std::string_view bytes) {
  if (!p.has_custom && !p.has_capped) {
    if (!ParseInto(m, bytes) || !m.IsInitialized()) return false;
    p.walker->drop_unknown(m);
    return true;
  }
  try {
    DecodeInto(m, p, bytes);
    return true;
  } catch (const EProtoError&) {
    return false;
  }
}

void DecodeSlow(TProtoMessage& m, const TPlan& p, std::string_view bytes) {
  if (!p.has_custom && !p.has_capped) {
    if (!ParseInto(m, bytes)) FailMalformed(p);
    p.walker->drop_unknown(m);
    CheckLoaded(m, p);
    return;
  }
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) FailMalformed(p);
  const Reflection* r = m.GetReflection();
  gp::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  // Entries of fields without tolerant lists below them go to the library's parser in one piece.
  std::string rest;
  std::uint64_t met = 0;
  std::vector<int> read(p.subs.size(), 0);
  for (;;) {
    const int start = in.CurrentPosition();
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    const TSubField* s =
        WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED
            ? p.FindCustom(WireFormatLite::GetTagFieldNumber(tag))
            : nullptr;
    if (s == nullptr) {
      if (!WireFormatLite::SkipField(&in, tag)) FailMalformed(p);
      rest.append(bytes.data() + start, static_cast<std::size_t>(in.CurrentPosition() - start));
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length)) FailMalformed(p);
    const auto at = static_cast<std::size_t>(in.CurrentPosition());
    if (length > bytes.size() - at || !in.Skip(static_cast<int>(length))) FailMalformed(p);
    const std::string_view entry = bytes.substr(at, length);
    int& count = read[static_cast<std::size_t>(s - p.subs.data())];
    const bool again = count++ > 0;
    if (!s->repeated) {
      TProtoMessage* sub = r->MutableMessage(&m, s->field);
      if (!again) {
        sub->Clear();
        DecodeInto(*sub, *s->child, entry);
        continue;
      }
      // A second entry of one sub-message merges into the first, as the library's parser does.
      std::unique_ptr<TProtoMessage> more(sub->New());
      DecodeInto(*more, *s->child, entry);
      const TMarks forced = ReadMarks(*more);
      sub->MergeFrom(*more);
      const Reflection* sr = sub->GetReflection();
      for (const TSubField& cs : s->child->subs)
        if ((forced.forced & Bit(cs.field)) && sr->FieldSize(*sub, cs.field) == 0)
          WriteMark(*sub, cs.field, TListState::kForced);
      s->child->walker->clear_all(*more);
      continue;
    }
    if (s->max_kept > 0 && count > s->max_kept) {
      met |= Bit(s->field);
      continue;
    }
    TProtoMessage* element = r->AddMessage(&m, s->field);
    if (!s->tolerant) {
      DecodeInto(*element, *s->child, entry);
      continue;
    }
    met |= Bit(s->field);
    if (!TryDecodeElement(*element, *s->child, entry)) {
      s->child->walker->clear_all(*element);
      r->RemoveLast(&m, s->field);
    }
  }
  if (!in.ConsumedEntireMessage()) FailMalformed(p);
  if (!rest.empty()) {
    gp::io::CodedInputStream rest_in(reinterpret_cast<const std::uint8_t*>(rest.data()),
                                     static_cast<int>(rest.size()));
    if (!m.MergePartialFromCodedStream(&rest_in) || !rest_in.ConsumedEntireMessage())
      FailMalformed(p);
  }
  // Unknown entries and unlisted enumeration numbers came in with `rest`.
  if (!r->GetUnknownFields(m).empty()) r->MutableUnknownFields(&m)->Clear();
  for (const TSubField& s : p.subs) {
    if (s.custom) continue;
    if (s.repeated) {
      const int n = r->FieldSize(m, s.field);
      for (int i = 0; i < n; ++i) {
        auto& e = const_cast<TProtoMessage&>(r->GetRepeatedMessage(m, s.field, i));
        s.child->walker->drop_unknown(e);
        CheckLoaded(e, *s.child);
      }
    } else if (r->HasField(m, s.field)) {
      auto& c = const_cast<TProtoMessage&>(r->GetMessage(m, s.field));
      s.child->walker->drop_unknown(c);
      CheckLoaded(c, *s.child);
    }
  }
  for (const FieldDescriptor* f : p.required)
    if (!r->HasField(m, f)) FailLoading(p);
  // A tolerant list whose entries were all dropped is still present.
  for (const TSubField& s : p.subs)
    if ((met & Bit(s.field)) && r->FieldSize(m, s.field) == 0)
      WriteMark(m, s.field, TListState::kForced);
}

void SwallowLog(gp::LogLevel, const char*, int, const std::string&) {}

[[maybe_unused]] const bool kLogSilenced = (SilenceProtobufLog(), true);

}  // namespace

namespace proto_walk {

void FailSaving(const char* message_name) {
  throw EProtoError(std::string("Saving ") + message_name +
                    ": not all required fields have been set");
}

bool AnyListMarks() noexcept {
  return g_mark_entries.load(std::memory_order_acquire) != 0;
}

std::uint64_t SuppressedMarks(const TProtoMessage& m) {
  return ReadMarks(m).suppressed;
}

void ForgetListMarks(const TProtoMessage& m) {
  ForgetMarks(m);
}

}  // namespace proto_walk

void SilenceProtobufLog() {
  static const bool installed = [] {
    gp::SetLogHandler(&SwallowLog);
    return true;
  }();
  (void)installed;
}

void ApplyCreationDefaults(TProtoMessage& m) {
  if (m.GetDescriptor() == proto::service::TServiceRequest::descriptor())
    static_cast<proto::service::TServiceRequest&>(m).set_get_reg_info(true);
}

TProtoMessage& FillMessage(TProtoMessage& parent, int tag) {
  const FieldDescriptor* f = MessageFieldOf(parent, tag, false);
  const Reflection* r = parent.GetReflection();
  const TProtoMessage& existing = r->GetMessage(parent, f);
  if (!IsPrototype(existing, f)) return const_cast<TProtoMessage&>(existing);
  // The library creates a sub-message only by marking it; clearing the mark keeps the object.
  r->MutableMessage(&parent, f);
  r->ClearField(&parent, f);
  auto& child = const_cast<TProtoMessage&>(r->GetMessage(parent, f));
  ApplyCreationDefaults(child);
  return child;
}

TProtoMessage& AddMessage(TProtoMessage& parent, int tag) {
  const FieldDescriptor* f = MessageFieldOf(parent, tag, true);
  const bool present = IsPresent(parent, tag);
  TProtoMessage* element = parent.GetReflection()->AddMessage(&parent, f);
  ApplyCreationDefaults(*element);
  // Kept out of the encoding until the building code marks the list.
  if (!present) WriteMark(parent, f, TListState::kSuppressed);
  return *element;
}

void MarkPresent(TProtoMessage& m, int tag, bool present) {
  const FieldDescriptor* f = FieldOf(m, tag);
  const Reflection* r = m.GetReflection();
  if (f->is_repeated()) {
    const bool empty = r->FieldSize(m, f) == 0;
    if (present)
      WriteMark(m, f, empty ? TListState::kForced : TListState::kNone);
    else
      WriteMark(m, f, empty ? TListState::kNone : TListState::kSuppressed);
    return;
  }
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    if (present && !r->HasField(m, f)) RewriteScalar(m, f);
    if (!present) r->ClearField(&m, f);
    return;
  }
  if (present) {
    if (r->HasField(m, f)) return;
    const bool created = IsPrototype(r->GetMessage(m, f), f);
    TProtoMessage* child = r->MutableMessage(&m, f);
    if (created) ApplyCreationDefaults(*child);
    return;
  }
  if (!r->HasField(m, f)) return;
  // The library's clear empties the sub-message; park the content and put it back.
  TProtoMessage* child = r->MutableMessage(&m, f);
  std::unique_ptr<TProtoMessage> parked(child->New());
  child->GetReflection()->Swap(child, parked.get());
  r->ClearField(&m, f);
  child->GetReflection()->Swap(child, parked.get());
}

bool IsPresent(const TProtoMessage& m, int tag) {
  const FieldDescriptor* f = FieldOf(m, tag);
  const Reflection* r = m.GetReflection();
  if (!f->is_repeated()) return r->HasField(m, f);
  const TMarks k = ReadMarks(m);
  if (k.suppressed & Bit(f)) return false;
  return (k.forced & Bit(f)) || r->FieldSize(m, f) > 0;
}

bool AllRequiredPresent(const TProtoMessage& m) {
  const Reflection* r = m.GetReflection();
  for (const FieldDescriptor* f : PlanOf(m).required)
    if (!r->HasField(m, f)) return false;
  return true;
}

void Encode(const TProtoMessage& m, std::string& out) {
  const TPlan& p = PlanOf(m);
  std::string bytes;
  bool ok = false;
  if (!p.walker->check_for_saving(m)) {
    ok = m.SerializePartialToString(&bytes);
  } else {
    std::unique_ptr<TProtoMessage> copy(m.New());
    copy->CopyFrom(m);
    PruneForSaving(m, *copy, p);
    ok = copy->SerializePartialToString(&bytes);
  }
  if (!ok) throw EProtoError("Saving " + p.name + ": message too large");
  out.swap(bytes);
}

std::string Encode(const TProtoMessage& m) {
  std::string out;
  Encode(m, out);
  return out;
}

void Decode(TProtoMessage& m, std::string_view bytes) {
  const TPlan& p = PlanOf(m);
  p.walker->clear_all(m);
  std::size_t budget = kMaxElements;
  if (!WithinElementBudget(p, bytes, budget))
    throw EProtoError("Loading " + p.name + ": too many elements");
  DecodeInto(m, p, bytes);
}

void Copy(TProtoMessage& dst, const TProtoMessage& src) {
  if (dst.GetDescriptor() != src.GetDescriptor())
    throw std::invalid_argument("Copy: " + src.GetDescriptor()->name() + " into " +
                                dst.GetDescriptor()->name());
  const std::string bytes = Encode(src);
  Decode(dst, bytes);
}

}  // namespace korvane
