// Build tool: writes the typed walkers of proto_walkers.h for every message of the protocol, read
// from the descriptors compiled into this program. Usage: proto_walkgen <output.cpp>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cashregister/proto/message.pb.h"

namespace {

namespace gp = google::protobuf;

// protoc's accessor name: the field name in lower case, "_" appended to a C++ keyword.
std::string Accessor(const gp::FieldDescriptor* f) {
  static const std::set<std::string> keywords = {"alignas",       "alignof",     "and",
                                                 "and_eq",        "asm",         "auto",
                                                 "bitand",        "bitor",       "bool",
                                                 "break",         "case",        "catch",
                                                 "char",          "char8_t",     "char16_t",
                                                 "char32_t",      "class",       "compl",
                                                 "concept",       "const",       "consteval",
                                                 "constexpr",     "constinit",   "const_cast",
                                                 "continue",      "co_await",    "co_return",
                                                 "co_yield",      "decltype",    "default",
                                                 "delete",        "do",          "double",
                                                 "dynamic_cast",  "else",        "enum",
                                                 "explicit",      "export",      "extern",
                                                 "false",         "float",       "for",
                                                 "friend",        "goto",        "if",
                                                 "inline",        "int",         "long",
                                                 "mutable",       "namespace",   "new",
                                                 "noexcept",      "not",         "not_eq",
                                                 "nullptr",       "operator",    "or",
                                                 "or_eq",         "private",     "protected",
                                                 "public",        "register",    "reinterpret_cast",
                                                 "requires",      "return",      "short",
                                                 "signed",        "sizeof",      "static",
                                                 "static_assert", "static_cast", "struct",
                                                 "switch",        "template",    "this",
                                                 "thread_local",  "throw",       "true",
                                                 "try",           "typedef",     "typeid",
                                                 "typename",      "union",       "unsigned",
                                                 "using",         "virtual",     "void",
                                                 "volatile",      "wchar_t",     "while",
                                                 "xor",           "xor_eq"};
  std::string name = f->name();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (keywords.count(name)) name += '_';
  return name;
}

std::string CppClass(const gp::Descriptor* d) {
  std::string name = "::" + d->full_name();
  for (std::size_t p = 0; (p = name.find('.', p)) != std::string::npos;) name.replace(p, 1, "::");
  return name;
}

std::string Id(const gp::Descriptor* d) {
  std::string id = d->full_name();
  std::replace(id.begin(), id.end(), '.', '_');
  return id;
}

std::vector<const gp::FieldDescriptor*> ByTag(const gp::Descriptor* d) {
  std::vector<const gp::FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  return fields;
}

bool IsMessage(const gp::FieldDescriptor* f) {
  return f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE;
}

void Collect(const gp::FileDescriptor* file, std::set<const gp::FileDescriptor*>& seen,
             std::vector<const gp::Descriptor*>& out) {
  if (!seen.insert(file).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) Collect(file->dependency(i), seen, out);
  for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
}

void WriteWalkers(std::ostream& o, const gp::Descriptor* d) {
  const std::string cls = CppClass(d), id = Id(d);
  const auto fields = ByTag(d);
  std::vector<const gp::FieldDescriptor*> required, subs;
  for (auto* f : fields) {
    if (f->is_required()) required.push_back(f);
    if (IsMessage(f)) subs.push_back(f);
  }
  bool has_lists = false;
  for (auto* f : subs) has_lists = has_lists || f->is_repeated();

  o << "bool Check_" << id << "(const " << cls << "& m) {\n";
  if (!required.empty()) {
    o << "  if (";
    for (std::size_t i = 0; i < required.size(); ++i)
      o << (i ? " || " : "") << "!m.has_" << Accessor(required[i]) << "()";
    o << ") FailSaving(\"" << d->name() << "\");\n";
  }
  o << "  bool marked = !m.unknown_fields().empty();\n";
  if (has_lists) {
    o << "  const std::uint64_t suppressed = AnyListMarks() ? SuppressedMarks(m) : 0;\n"
      << "  marked = marked || suppressed != 0;\n";
  }
  for (auto* f : subs) {
    const std::string a = Accessor(f), child = Id(f->message_type());
    if (f->is_repeated()) {
      o << "  if (!(suppressed & (std::uint64_t{1} << " << f->index() << ")))\n"
        << "    for (const auto& e : m." << a << "()) marked = Check_" << child
        << "(e) || marked;\n";
    } else {
      o << "  if (m.has_" << a << "()) marked = Check_" << child << "(m." << a
        << "()) || marked;\n";
    }
  }
  o << "  return marked;\n}\n\n";

  o << "void Drop_" << id << "(" << cls << "& m) {\n"
    << "  if (!m.unknown_fields().empty()) m.mutable_unknown_fields()->Clear();\n";
  for (auto* f : subs) {
    const std::string a = Accessor(f), child = Id(f->message_type());
    if (f->is_repeated())
      o << "  for (auto& e : *m.mutable_" << a << "()) Drop_" << child << "(e);\n";
    else
      o << "  if (m.has_" << a << "()) Drop_" << child << "(*m.mutable_" << a << "());\n";
  }
  o << "}\n\n";

  o << "void Clear_" << id << "(" << cls << "& m) {\n";
  if (has_lists) o << "  if (AnyListMarks()) ForgetListMarks(m);\n";
  for (auto* f : subs) {
    const std::string a = Accessor(f), child = Id(f->message_type());
    if (f->is_repeated())
      o << "  for (auto& e : *m.mutable_" << a << "()) Clear_" << child << "(e);\n";
    else
      o << "  if (&m." << a << "() != &" << CppClass(f->message_type())
        << "::default_instance()) Clear_" << child << "(const_cast<" << CppClass(f->message_type())
        << "&>(m." << a << "()));\n";
  }
  o << "  m.Clear();\n}\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  std::set<const gp::FileDescriptor*> seen;
  std::vector<const gp::Descriptor*> messages;
  Collect(proto::message::TRequest::descriptor()->file(), seen, messages);

  std::ostringstream o;
  o << "// Generated by proto_walkgen from the protocol schemas. Do not edit.\n"
    << "#include \"cashregister/proto/proto_walkers.h\"\n\n";
  for (auto* file : seen) {
    std::string header = file->name();
    header.replace(header.rfind(".proto"), 6, ".pb.h");
    o << "#include \"" << header << "\"\n";
  }
  o << "\nnamespace korvane::proto_walk {\nnamespace {\n\n";
  for (auto* d : messages) {
    const std::string cls = CppClass(d), id = Id(d);
    o << "bool Check_" << id << "(const " << cls << "& m);\n"
      << "void Drop_" << id << "(" << cls << "& m);\n"
      << "void Clear_" << id << "(" << cls << "& m);\n";
  }
  o << "\n";
  for (auto* d : messages) WriteWalkers(o, d);
  for (auto* d : messages) {
    const std::string cls = CppClass(d), id = Id(d);
    o << "bool CheckAny_" << id << "(const google::protobuf::Message& m) { return Check_" << id
      << "(static_cast<const " << cls << "&>(m)); }\n"
      << "void DropAny_" << id << "(google::protobuf::Message& m) { Drop_" << id << "(static_cast<"
      << cls << "&>(m)); }\n"
      << "void ClearAny_" << id << "(google::protobuf::Message& m) { Clear_" << id
      << "(static_cast<" << cls << "&>(m)); }\n";
  }
  o << "\n}  // namespace\n\nconst TWalker kWalkers[] = {\n";
  for (auto* d : messages) {
    const std::string id = Id(d);
    o << "    {\"" << d->full_name() << "\", &CheckAny_" << id << ", &DropAny_" << id
      << ", &ClearAny_" << id << "},\n";
  }
  o << "};\nconst std::size_t kWalkerCount = sizeof(kWalkers) / sizeof(kWalkers[0]);\n\n"
    << "}  // namespace korvane::proto_walk\n";

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << o.str();
  return out ? 0 : 1;
}
