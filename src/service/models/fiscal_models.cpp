/*
 * Defines the four JSON methods of the three answer classes through one macro. Each method hands
 * its work to the JSON mapper, which walks the class's described field list. A derived class
 * therefore reads and writes its base's fields together with its own.
 */
#include "service/models/fiscal_models.h"

namespace korvane {

// The same four operations for each answer class, each over its own (derived) field list.
#define KORVANE_ANSWER_JSON_FORM(T)                           \
  std::string T::AsJSON(bool indent) const {                  \
    return ToJson(*this, indent);                             \
  }                                                           \
  boost::json::object T::AsJSONObject() const {               \
    return ToJsonValue(*this).as_object();                    \
  }                                                           \
  void T::AssignFromJSON(std::string_view text) {             \
    *this = FromJson<T>(text);                                \
  }                                                           \
  void T::AssignFromJSON(const boost::json::object& object) { \
    T read{};                                                 \
    FromJsonValue(boost::json::value(object), read);          \
    *this = std::move(read);                                  \
  }

// The object overload reads into a fresh T and assigns only after the read succeeds, so a read
// that throws leaves *this unchanged. The text overload likewise assigns only a returned result.
KORVANE_ANSWER_JSON_FORM(TExtendedResponse)
KORVANE_ANSWER_JSON_FORM(TExtendedTicketResponse)
KORVANE_ANSWER_JSON_FORM(TExtendedReportResponse)

#undef KORVANE_ANSWER_JSON_FORM

}  // namespace korvane
