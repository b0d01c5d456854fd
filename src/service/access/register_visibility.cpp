/*
 * Reads the keys that decide a stored register's visibility by streaming its JSON text through a
 * SAX handler, without building a document. ReadRegisterVisibilityKeys clears the result, points
 * the handler at it and parses the whole text in one call. The handler counts nesting depth, so it
 * takes only top-level keys and the integers directly inside a top-level bindings array.
 * ObjectText supplies the text, and VisibleTo tests the keys against an operator.
 */
#include "service/access/register_visibility.h"

#include <boost/json/basic_parser_impl.hpp>
#include <string>

#include "foundation/core/json_sax.h"
#include "foundation/core/utils.h"

namespace korvane {

namespace {

struct TVisibilityHandler : TJsonSaxIgnore {
  enum TKey { kOther, kOfdId, kOwnerId, kBindings };

  TRegisterVisibilityKeys* out = nullptr;
  // 1 means inside the top-level object; 2 means directly inside one of its values.
  int depth = 0;  // objects and arrays open
  bool top_is_object = false;
  bool in_bindings = false;
  // Changed only by keys at depth 1, so a nested "owner_id" (say inside "printer") leaves it
  // alone, and Value's depth test ignores its number.
  TKey key = kOther;
  std::string key_text;  // a key that arrives in parts

  bool Value(std::int64_t v) {
    if (depth == 1 && key == kOfdId) out->ofd_id = v;
    if (depth == 1 && key == kOwnerId) out->owner_id = v;
    // Only direct elements count. In [[1],2] only 2 is taken, because the inner 1 arrives at depth
    // 3.
    if (depth == 2 && in_bindings) out->bindings.push_back(v);
    return true;
  }
  bool on_object_begin(ec_t&) {
    if (depth == 0) top_is_object = true;
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_array_begin(ec_t&) {
    // Clearing at each new top-level "bindings" array makes the last repeated key win. An object
    // value opens no array at depth 1, so it binds nobody.
    if (depth == 1 && key == kBindings) {
      in_bindings = true;
      out->bindings.clear();
    }
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    // Closing the bindings array brings depth back to 1; inner arrays end at depth 2 or deeper and
    // keep the flag.
    if (--depth == 1) in_bindings = false;
    return true;
  }
  bool on_key_part(sv part, std::size_t, ec_t&) {
    key_text.append(part.data(), part.size());
    return true;
  }
  bool on_key(sv part, std::size_t, ec_t&) {
    key_text.append(part.data(), part.size());
    // A key split into parts is whole only here, after on_key_part has gathered the earlier
    // pieces.
    if (depth == 1) {
      if (EqualsIgnoreCase(key_text, "ofd_id"))
        key = kOfdId;
      else if (EqualsIgnoreCase(key_text, "owner_id"))
        key = kOwnerId;
      else if (EqualsIgnoreCase(key_text, "bindings"))
        key = kBindings;
      else
        key = kOther;
    }
    key_text.clear();
    return true;
  }
  bool on_int64(std::int64_t v, sv, ec_t&) { return Value(v); }
  bool on_uint64(std::uint64_t v, sv, ec_t&) {
    // Beyond the signed range it names no register and no operator.
    return Value(v > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(v));
  }
};

}  // namespace

bool ReadRegisterVisibilityKeys(std::string_view text, TRegisterVisibilityKeys& out) {
  // Reset first, so absent keys read as 0 and an empty list. On failure, out may still hold what
  // was read before the error.
  out = {};
  boost::json::parse_options options;
  options.max_depth = 512;
  // Only numbers are taken from the text; a row that is listed is parsed again in full.
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<TVisibilityHandler> parser(options);
  parser.handler().out = &out;
  boost::system::error_code ec;
  const std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // Rejects a parse error, unread trailing bytes (as in "{} {}"), an unfinished text, and a
  // top-level value that is not an object ("[1]", "5").
  return !ec && n == text.size() && parser.done() && parser.handler().top_is_object;
}

std::string_view ObjectText(const TDBRow& row, std::string& copy) {
  // The view points into the row, or into copy when the value had to be converted; it is valid
  // only while that one lives.
  if (const auto* text = std::get_if<std::string>(&row.Value("Object").Get())) return *text;
  copy = row.AsString("Object");
  return copy;
}

// Example with op.id 5 and op.bindings {40}: row 1 owned by 5 matches; row 1 listing 5 matches;
// row 40 matches through the operator's list; row 41 owned by 2 and listing 6 does not.
bool VisibleTo(std::int64_t id, const TRegisterVisibilityKeys& keys,
               const TCashRegisterOperator& op) {
  return keys.owner_id == op.id || ContainsInt64(op.id, keys.bindings) ||
         ContainsInt64(id, op.bindings);
}

}  // namespace korvane
