// SQL text handling shared by the drivers: finding the ":name" parameters outside literals,
// identifiers and comments, and rewriting them into the form a server's client library binds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/db.h"

namespace korvane::db_sql {

enum class TPlaceholderStyle {
  Dollar,    // PostgreSQL: $1, $2 ... one number per distinct name
  Question,  // MySQL: one "?" per occurrence
};

struct TRewrittenSql {
  std::string sql;
  // Dollar: names in the order of their numbers; Question: one name per "?" in order.
  std::vector<std::string> names;
};

// Drops trailing semicolons and white space: every driver runs one statement at a time.
std::string_view TrimStatement(std::string_view sql) noexcept;

// Rewrites ":name" placeholders (a colon followed by a letter or "_", not part of "::") that
// stand outside quotes and comments. Backslash escapes inside quotes count only for MySQL.
TRewrittenSql RewritePlaceholders(std::string_view sql, TPlaceholderStyle style);

// The values for a rewritten statement, in its order; raises EDBError for a name not given.
std::vector<const TDBValue*> BindOrder(const TRewrittenSql& sql, const TDBParams& params);

// Hex text of bytes and back (PostgreSQL's bytea output is "\x" followed by hex digits).
bool DecodeHex(std::string_view hex, std::string& out);

// A date-time in the text form every driver accepts: "YYYY-MM-DD hh:nn:ss.zzz".
std::string DateTimeText(TDateTime dt);

// Plain decimal text of a double that reads back as the same value.
std::string DoubleText(double v);

// True when an idle session's socket has something to read, has hung up or failed: between
// statements the server sends nothing, so anything there is its goodbye (a restart, an idle
// disconnect). One poll without waiting.
bool IdleSocketGone(int fd) noexcept;

}  // namespace korvane::db_sql
