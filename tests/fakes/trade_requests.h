// The TradeOperation body that the end-to-end tests and benchmarks send again and again: one
// cash sale of one loaf at 250.00 on the named register.
#pragma once

#include <boost/json.hpp>
#include <cstdint>

namespace korvane::fakes {

inline boost::json::object CashSaleBody(std::uint32_t ofd_id) {
  namespace json = boost::json;
  return {{"kkm_ofd_id", ofd_id},
          {"operation", 2},
          {"items", json::array{json::object{{"type", 1},
                                             {"commodity",
                                              {{"name", "Bread"},
                                               {"section_code", "1"},
                                               {"measure_unit_code", "796"},
                                               {"quantity", 1},
                                               {"price", 250},
                                               {"sum", 250}}}}}},
          {"payments", json::array{json::object{{"type", 0}, {"sum", 250}}}}};
}

}  // namespace korvane::fakes
