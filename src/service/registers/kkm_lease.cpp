#include "service/registers/kkm_lease.h"

#include "foundation/db/db_helpers.h"

namespace korvane {

namespace {

// Milliseconds since 1970 by the database's clock.
std::string NowMs(TDBDriverID driver) {
  switch (driver) {
    case diSQLite:
      return "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)";
    case diPostgreSQL:
      return "CAST(EXTRACT(EPOCH FROM clock_timestamp()) * 1000 AS BIGINT)";
    default:
      return "CAST(UNIX_TIMESTAMP(NOW(3)) * 1000 AS SIGNED)";
  }
}

std::string Table() {
  return "`" + std::string(kKKMLeaseTable) + "`";
}

// On SQLite a lease is written without waiting for the disk: it guards the file against the
// other instances of this host, which a crash of the system ends together with its holder, so a
// lease lost that way belonged to a holder that is gone (two syncs less per take; the document
// commits that follow sync every lease change before them). A database server outlives its
// clients' hosts, so there a take or an extension is an ordinary commit.
std::int64_t WriteLease(TDBConnection& connection, std::string_view sql, const TDBParams& params) {
  const std::string text = TranslateQuotes(sql, connection.DriverID());
  return connection.DriverID() == diSQLite ? connection.ExecWithoutSync(text, params)
                                           : connection.Exec(text, params);
}

}  // namespace

bool CreateKKMLeaseTable(TDBConnection& connection) {
  try {
    QueryExecSQL(connection, "CREATE TABLE IF NOT EXISTS " + Table() +
                                 " (`ofd_id` BIGINT NOT NULL PRIMARY KEY, `holder` VARCHAR(96) "
                                 "NOT NULL, `expires_ms` BIGINT NOT NULL, `wanted_ms` BIGINT NOT "
                                 "NULL DEFAULT 0)");
  } catch (const std::exception&) {
    return false;
  }
  // A table an earlier version made has no mark yet; its statements name their columns, so the
  // default keeps them working beside this one.
  const auto has_mark = [&] {
    try {
      // Qualified: SQLite would read a quoted name it does not know as a text.
      QueryOpenSQL(connection,
                   "SELECT " + Table() + ".`wanted_ms` FROM " + Table() + " WHERE 1 = 0");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (has_mark()) return true;
  try {
    QueryExecSQL(connection,
                 "ALTER TABLE " + Table() + " ADD COLUMN `wanted_ms` BIGINT NOT NULL DEFAULT 0");
    return true;
  } catch (const std::exception&) {
    // Another instance starting at the same time may have added it first.
    return has_mark();
  }
}

bool TakeKKMLease(TDBConnection& connection, std::uint32_t ofd_id, const std::string& holder,
                  std::chrono::milliseconds ttl) {
  const TDBDriverID driver = connection.DriverID();
  const std::string now = NowMs(driver);
  const TDBParams params{{"id", ofd_id}, {"holder", holder}, {"ttl", ttl.count()}};
  const std::string insert = "INSERT INTO " + Table() +
                             " (`ofd_id`, `holder`, `expires_ms`) VALUES (:id, :holder, " + now +
                             " + :ttl)";
  if (driver == diMySQL) {
    // The holder is set first, from the old row; the expiry then follows the new holder. The
    // client counts matched rows, so whether the take succeeded is read back.
    QueryExecSQL(connection,
                 insert + " ON DUPLICATE KEY UPDATE `holder` = IF(`expires_ms` < " + now +
                     " OR `holder` = VALUES(`holder`), VALUES(`holder`), `holder`), "
                     "`expires_ms` = IF(`holder` = VALUES(`holder`), VALUES(`expires_ms`), "
                     "`expires_ms`), `wanted_ms` = IF(`holder` = VALUES(`holder`), 0, "
                     "`wanted_ms`)",
                 params);
    const TDBResult r = QueryOpenSQL(
        connection, "SELECT `holder` FROM " + Table() + " WHERE `ofd_id` = :id", {{"id", ofd_id}});
    return !r.Empty() && r.Row(0).AsString("holder") == holder;
  }
  if (driver == diSQLite) {
    // One statement holds the file's write lock from its test to its write (this SQLite has no
    // upsert): the row is replaced only when no live lease of someone else is there. The new row
    // starts without a mark.
    return WriteLease(
               connection,
               "INSERT OR REPLACE INTO " + Table() +
                   " (`ofd_id`, `holder`, `expires_ms`) SELECT :id, :holder, " + now +
                   " + :ttl WHERE NOT EXISTS (SELECT 1 FROM " + Table() +
                   " WHERE `ofd_id` = :id AND `holder` <> :holder AND `expires_ms` >= " + now + ")",
               params) > 0;
  }
  const std::string t = Table();
  return QueryExecSQL(connection,
                      insert +
                          " ON CONFLICT (`ofd_id`) DO UPDATE SET `holder` = excluded.`holder`, "
                          "`expires_ms` = excluded.`expires_ms`, `wanted_ms` = 0 WHERE " +
                          t + ".`expires_ms` < " + now + " OR " + t +
                          ".`holder` = excluded.`holder`",
                      params) > 0;
}

bool ExtendKKMLease(TDBConnection& connection, std::uint32_t ofd_id, const std::string& holder,
                    std::chrono::milliseconds ttl) {
  return WriteLease(connection,
                    "UPDATE " + Table() + " SET `expires_ms` = " + NowMs(connection.DriverID()) +
                        " + :ttl WHERE `ofd_id` = :id AND `holder` = :holder",
                    {{"id", ofd_id}, {"holder", holder}, {"ttl", ttl.count()}}) > 0;
}

// A release need not wait for the disk on any database: one that a crash loses leaves a row that
// still expires, which delays the next taker at most by the rest of its time and lets no two work.
void ReleaseKKMLease(TDBConnection& connection, std::uint32_t ofd_id, const std::string& holder) {
  connection.ExecWithoutSync(
      TranslateQuotes("DELETE FROM " + Table() + " WHERE `ofd_id` = :id AND `holder` = :holder",
                      connection.DriverID()),
      {{"id", ofd_id}, {"holder", holder}});
}

// Like a release, a mark need not wait for the disk: a lost one is renewed at the waiter's next
// look, and it only ever makes a holder give way sooner.
bool MarkKKMLeaseWanted(TDBConnection& connection, std::uint32_t ofd_id, const std::string& waiter,
                        std::chrono::milliseconds ttl) {
  return connection.ExecWithoutSync(
             TranslateQuotes("UPDATE " + Table() + " SET `wanted_ms` = " +
                                 NowMs(connection.DriverID()) +
                                 " + :ttl WHERE `ofd_id` = :id AND `holder` <> :waiter",
                             connection.DriverID()),
             {{"id", ofd_id}, {"waiter", waiter}, {"ttl", ttl.count()}}) > 0;
}

bool IsKKMLeaseWanted(TDBConnection& connection, std::uint32_t ofd_id, const std::string& holder) {
  return !QueryOpenSQL(connection,
                       "SELECT 1 FROM " + Table() +
                           " WHERE `ofd_id` = :id AND `holder` = :holder AND `wanted_ms` >= " +
                           NowMs(connection.DriverID()),
                       {{"id", ofd_id}, {"holder", holder}})
              .Empty();
}

std::string KKMLeaseHolder(TDBConnection& connection, std::uint32_t ofd_id) {
  const TDBResult r = QueryOpenSQL(
      connection, "SELECT `holder` FROM " + Table() + " WHERE `ofd_id` = :id", {{"id", ofd_id}});
  return r.Empty() ? std::string() : r.Row(0).AsString("holder");
}

}  // namespace korvane
