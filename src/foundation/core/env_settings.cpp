/*
 * Keeps a fixed table of known environment settings, each with its default text and meaning, and
 * reads values through getenv. Every lookup first finds the name in the table, so an unknown name
 * throws before the environment is consulted. A variable that is set but empty counts as unset and
 * gives the default. The integer reader parses the chosen text and falls back to the table's
 * default whenever that text is not a whole number within the caller's range.
 */
#include "foundation/core/env_settings.h"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

namespace korvane {

namespace {

// EnvSettings hands out this table in this order. Find stops at the first match, so a second entry
// with a repeated name would never be read.
constexpr TEnvSetting kSettings[] = {
    {"KORVANE_DB_SALT", "Kv7#qZ",
     "salt from which, with the file name, the SQLite database password is derived; existing "
     "database files open only with the salt they were made with"},
    {"KORVANE_ADMIN_PIN", "5824",
     "access PIN of the default administrator, created at start when no administrator is stored; "
     "set a PIN of your own (4 to 8 digits) before the first start"},
    {"KORVANE_UDP_PORT", "1986", "UDP port of the exchange between instances"},
    {"KORVANE_UDP_BROADCAST", "255.255.255.255",
     "address the instance's notices and settings requests are sent to (tests use loopback)"},
    {"KORVANE_UDP_KEY", "",
     "key text of the settings hand-over between instances: 128 hexadecimal digits, the same on "
     "every instance of a network; unset, settings are neither handed to peers nor taken from "
     "them (busy notices work without it)"},
    {"KORVANE_TRUSTED_PROXIES", "",
     "reverse proxies (addresses or networks, e.g. \"127.0.0.1,10.0.0.0/8\") whose "
     "X-Forwarded-For names the address a request comes from, for the PIN penalty and the logs; "
     "from any other address the header is ignored"},
    {"KORVANE_PEER_WAIT_MS", "5000",
     "how long a start without a settings file waits for a peer's settings, in milliseconds"},
    {"KORVANE_LEASE_TTL_MS", "30000",
     "how long a register taken by an instance that died stays taken, in milliseconds (1000 to "
     "300000); every instance on one database should use the same value"},
    {"KORVANE_MALLOC_ARENAS", "0",
     "memory pools of the allocator the service's threads share (1 to 64; 0 keeps the C "
     "library's own choice of 8 per core, which serves many connection threads faster; the "
     "memory an idle service holds is given back either way)"},
    {"KORVANE_UPLOAD_PERIOD_S", "60",
     "seconds from the end of one background upload of the offline queues to the start of the "
     "next"},
    // The built-in OFD entries. The defaults point nowhere: a site supplies its operator's values.
    {"KORVANE_OFD1_HOST", "ofd.invalid", "address of the production OFD server (first entry)"},
    {"KORVANE_OFD1_PORT", "7777", "TCP port of the production OFD server"},
    {"KORVANE_OFD1_CONSUMER_ADDRESS", "http://consumer.ofd.invalid",
     "consumer site of the production OFD, where buyers check receipts"},
    {"KORVANE_OFD1_PROXY_HOST", "proxy.ofd.invalid",
     "SOCKS5 proxy on the way to the production OFD"},
    {"KORVANE_OFD1_PROXY_PORT", "7778", "port of that proxy"},
    {"KORVANE_OFD1_PROXY_USER", "", "user name for that proxy"},
    {"KORVANE_OFD1_PROXY_PASSWORD", "", "password for that proxy"},
    {"KORVANE_OFD2_HOST", "test.ofd.invalid", "address of the test OFD server (second entry)"},
    {"KORVANE_OFD2_PORT", "7777", "TCP port of the test OFD server"},
    {"KORVANE_OFD2_CONSUMER_ADDRESS", "http://consumer.test.ofd.invalid",
     "consumer site of the test OFD"},
};

// A linear scan over the table. It throws for a name the table lacks, which is how both readers
// reject a misspelt name.
const TEnvSetting& Find(std::string_view name) {
  for (const auto& s : kSettings)
    if (s.name == name) return s;
  throw std::invalid_argument("unknown setting " + std::string(name));
}

}  // namespace

std::span<const TEnvSetting> EnvSettings() {
  return kSettings;
}

std::string EnvSetting(std::string_view name) {
  const TEnvSetting& s = Find(name);
  // getenv needs a NUL-terminated string, so the view is copied into a std::string first.
  const char* value = std::getenv(std::string(name).c_str());
  // A variable that is present but set to "" is treated like one that is missing.
  if (value && *value) return value;
  return std::string(s.default_value);
}

std::int64_t EnvSettingInt(std::string_view name, std::int64_t min, std::int64_t max) {
  const std::string text = EnvSetting(name);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Accepts the value only if from_chars succeeds, the whole text is consumed and the number lies
  // in [min, max]. Trailing text as in "60s", a leading space or '+', and an out-of-range value
  // such as 70000 against a max of 65535 all fall through to the default.
  if (ec == std::errc() && p == text.data() + text.size() && v >= min && v <= max) return v;
  const std::string_view d = Find(name).default_value;
  // The default text is parsed as it stands, without the range check applied to the environment's
  // value.
  std::from_chars(d.data(), d.data() + d.size(), v);
  return v;
}

}  // namespace korvane
