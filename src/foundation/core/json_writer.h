// Our own JSON writer, compact or indented. Numbers are written in plain decimal (1500.5, never
// 1.5005E3); text that is not valid UTF-8 is written with each bad sequence replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace korvane {

class TJsonWriter {
 public:
  explicit TJsonWriter(bool indent = false) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view text);
  void Int(std::int64_t v);
  void UInt(std::uint64_t v);
  void Double(double v);
  void Bool(bool v);
  void Null();
  // A number already in JSON form, written as it stands (exact money amounts).
  void RawNumber(std::string_view number);
  // A DOM value, written with this writer's rules.
  void Value(const boost::json::value& v);
  // A valid JSON text, written token by token (numbers keep their exact digits); re-indented when
  // this writer indents. The caller checks validity first.
  void RawJson(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The text so far, the writer left where it is: what it writes next continues that text.
  std::string TakePart() {
    std::string part = std::move(out_);
    out_.clear();
    return part;
  }
  // Drops the text so far (once it is sent), the writer left where it is; the buffer is kept
  // for the next part, so that parts of a long text do not each grow one anew.
  void DropText() { out_.clear(); }

 private:
  void BeforeValue();
  void NewLine();
  bool indent_;
  std::string out_;
  // Per open container: whether it has an element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Writes text as a JSON string literal (quotes included) into out.
void AppendJsonString(std::string& out, std::string_view text);
// Plain decimal form of a double: shortest text that reads back as the same value.
std::string FormatJsonDouble(double v);
// Money held as ten-thousandths, written exactly: 15005000 -> "1500.5", 1 -> "0.0001".
std::string FormatMoney(std::int64_t ten_thousandths);

// Writes a DOM value with our rules.
std::string WriteJson(const boost::json::value& v, bool indent = false);
// Re-writes a valid JSON text compact or indented without touching its number digits.
std::string ReformatJson(std::string_view json, bool indent);

// Parses without throwing; nullopt when the text is not one valid JSON value. A number whose
// digits a double cannot carry (a fraction or exponent with more than 15 significant digits, such
// as a large money amount) is kept as its own text: ExactNumberText finds it, money reads it
// exactly and WriteJson writes it back as the number it was. In the DOM it is a string behind a
// byte that no parsed string can begin with (parsed strings are valid UTF-8).
std::optional<boost::json::value> TryParseJson(std::string_view text);
// The number text TryParseJson kept for such a number; nullopt for any other value.
std::optional<std::string_view> ExactNumberText(const boost::json::value& v) noexcept;

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string SanitizeUtf8(std::string_view text);

}  // namespace korvane
