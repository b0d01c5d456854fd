/*
 * Compares what the fake OFD received, what the service's database journalled and what callers
 * were answered after a run. ReadJournal maps each register's database ID to its ofd_id through
 * the JSON of TKKMObject, then reads every operations row in ID order and decodes its stored
 * request to get the drawer movement. Reconcile makes three passes: the OFD frames build keys by
 * register and request number and by register, shift and document number; journal rows are checked
 * against those keys; calls answered 200 are then looked up among journal documents and, failing
 * that, OFD numbering. Each database read opens and drops its own connection through
 * TServiceDatabase.
 */
#include "tests/e2e/reconcile.h"

#include <boost/json.hpp>
#include <cmath>
#include <set>

#include "cashregister/proto/proto_codec.h"
#include "cashregister/proto/proto_convert.h"
#include "foundation/db/db_helpers.h"

namespace korvane::e2e {

namespace json = boost::json;
using proto::message::TRequest;

namespace {

// Only these four commands count as documents; every other frame or row (registration exchanges,
// for one) is skipped by each pass of Reconcile.
bool IsDocument(int command) {
  return command == proto::message::COMMAND_TICKET ||
         command == proto::message::COMMAND_CLOSE_SHIFT ||
         command == proto::message::COMMAND_REPORT ||
         command == proto::message::COMMAND_MONEY_PLACEMENT;
}

// The shift and document number a request carries (0 for reports, which carry none).
std::pair<std::uint32_t, std::uint64_t> DocumentNumber(const TRequest& r) {
  switch (r.command()) {
    case proto::message::COMMAND_TICKET:
      return {r.ticket().fr_shift_number(), r.ticket().shift_document_number()};
    case proto::message::COMMAND_MONEY_PLACEMENT:
      return {r.money_placement().fr_shift_number(), r.money_placement().printed_document_number()};
    default:
      return {0, 0};
  }
}

// What a document does to the drawer, in the service's money units.
std::int64_t DrawerChange(const TRequest& r) {
  // A deposit adds its sum and any other placement operation takes it away.
  if (r.command() == proto::message::COMMAND_MONEY_PLACEMENT) {
    const std::int64_t sum = ProtoMoneyToCurrency(r.money_placement().sum()).value;
    return r.money_placement().operation() == proto::report::MONEY_PLACEMENT_DEPOSIT ? sum : -sum;
  }
  if (r.command() == proto::message::COMMAND_TICKET) {
    // Cash payments less the change handed back: paid 500.00 in cash with 200.00 change leaves
    // 300.00 in the drawer.
    std::int64_t cash = 0;
    for (const auto& p : r.ticket().payments())
      if (p.type() == proto::common::PAYMENT_CASH) cash += ProtoMoneyToCurrency(p.sum()).value;
    if (r.ticket().amounts().has_change())
      cash -= ProtoMoneyToCurrency(r.ticket().amounts().change()).value;
    const auto op = r.ticket().operation();
    // A sale or a refund of a purchase brings that cash in; every other operation gives it out, so
    // a refund of a sale for the same money gives -300.00.
    return op == proto::common::OPERATION_SELL || op == proto::common::OPERATION_BUY_RETURN ? cash
                                                                                            : -cash;
  }
  return 0;
}

// Key(700123, 5) gives "700123/5"; document keys append the document number, as "700123/6/3" for
// document 3 of shift 6.
std::string Key(std::uint32_t ofd_id, std::uint64_t n) {
  return std::to_string(ofd_id) + "/" + std::to_string(n);
}

// A connection to the service's database under a definition of its own, gone with the object.
struct TServiceDatabase {
  explicit TServiceDatabase(const TE2eService& service) {
    // Each object gets its own definition name, so objects alive at the same moment do not share
    // or remove each other's definition.
    static std::atomic<int> counter{0};
    def = "E2EJournal" + std::to_string(++counter);
    const TDatabase& db = service.Database();
    if (db.driver == "SQLite")
      AddSQLiteConnectionDef(service.SQLiteFile(), def, DBSaltSetting());
    else
      AddPGConnectionDef(db.name, def, db.host, db.port, db.user, db.password);
    connection = NewFDConnection(def);
  }
  // The connection is freed before the definition it was made from is removed.
  ~TServiceDatabase() {
    SafeFreeConnection(connection);
    RemoveConnectionDef(def);
  }
  std::string def;
  TDBConnectionPtr connection;
};

}  // namespace

std::size_t WaitingRows(const TE2eService& service) {
  TServiceDatabase db(service);
  const TDBResult r = QueryOpenSQL(*db.connection,
                                   "SELECT COUNT(*) AS `n` FROM `operations` WHERE "
                                   "`is_offline` = 1 AND `is_processed` = 0");
  // COUNT(*) always yields one row, so Row(0) exists even when nothing waits.
  return static_cast<std::size_t>(r.Row(0).AsInt64("n"));
}

TJournal ReadJournal(const TE2eService& service) {
  TServiceDatabase db(service);
  TDBConnection* c = db.connection.get();
  TJournal journal;
  std::map<std::int64_t, std::uint32_t> ofd_of;
  const TDBResult regs = QueryOpenSQL(*c, "SELECT `ID`, `Object` FROM `TKKMObject`");
  for (std::size_t i = 0; i < regs.RowCount(); ++i) {
    const json::value o = json::parse(regs.Row(i).AsString("Object"));
    const auto ofd_id = o.at("ofd_id").to_number<std::uint32_t>();
    ofd_of[regs.Row(i).AsInt64("ID")] = ofd_id;
    // The stored drawer is a decimal number; scaling by 10000 and rounding puts it in the units of
    // drawer_change, so 5000.5 becomes 50005000.
    journal.cash_sum[ofd_id] = std::llround(o.at("cash_sum").to_number<double>() * 10000.0);
  }
  const TDBResult ops = QueryOpenSQL(
      *c,
      "SELECT `ID`, `kkm_id`, `command`, `req_num`, `fr_shift_number`, `shift_document_number`, "
      "`is_offline`, `is_processed`, `request_data` FROM `operations` ORDER BY `ID`");
  for (std::size_t i = 0; i < ops.RowCount(); ++i) {
    const TDBRow row = ops.Row(i);
    TJournalRow r;
    r.id = row.AsInt64("ID");
    // A kkm_id with no register row makes operator[] insert and return 0, so such rows are
    // attributed to ofd_id 0.
    r.ofd_id = ofd_of[row.AsInt64("kkm_id")];
    r.command = static_cast<int>(row.AsInt64("command"));
    r.req_num = static_cast<std::uint16_t>(row.AsInt64("req_num"));
    r.fr_shift_number = static_cast<std::uint32_t>(row.AsInt64("fr_shift_number"));
    r.shift_document_number = static_cast<std::uint32_t>(row.AsInt64("shift_document_number"));
    r.is_offline = row.AsInt64("is_offline") != 0;
    r.is_processed = row.AsInt64("is_processed") != 0;
    // A row without request data keeps a drawer change of 0.
    if (!row.IsNull("request_data")) {
      TRequest request;
      Decode(request, row.AsBlob("request_data"));
      r.drawer_change = DrawerChange(request);
    }
    journal.rows.push_back(r);
  }
  return journal;
}

TReconciliation Reconcile(const std::vector<fakes::TReceivedFrame>& frames, const TJournal& journal,
                          const std::vector<TCall>& calls) {
  TReconciliation out;
  // Only the first 20 problem lines are kept; the counters still count every finding.
  auto problem = [&out](const std::string& line) {
    if (out.problems.size() < 20) out.problems.push_back(line);
  };

  // The OFD: one document per request number, one request number per document number.
  std::map<std::string, std::string> at_ofd;      // register/request number -> the document
  std::map<std::string, std::uint16_t> numbered;  // register/shift/document -> request number
  for (const auto& f : frames) {
    if (!f.decoded || !IsDocument(f.request.command())) continue;
    TRequest document = f.request;
    document.clear_service();  // an upload renews the offline period
    const std::string bytes = document.SerializeAsString();
    const std::string key = Key(f.header.id, f.header.ReqNum);
    // The first bytes seen under a key are kept; a later frame under that key counts only when its
    // bytes differ, so a resend of the same document passes.
    const auto [it, fresh] = at_ofd.emplace(key, bytes);
    if (!fresh && it->second != bytes) {
      ++out.doubled;
      problem("OFD: request number " + key + " serves two documents");
    }
    const auto [shift, doc] = DocumentNumber(f.request);
    // Close-shift and report frames get 0 from DocumentNumber and take part only in the
    // request-number check.
    if (doc == 0) continue;
    const std::string dkey = Key(f.header.id, shift) + "/" + std::to_string(doc);
    const auto [dit, dfresh] = numbered.emplace(dkey, f.header.ReqNum);
    if (!dfresh && dit->second != f.header.ReqNum) {
      ++out.doubled;
      problem("OFD: document " + dkey + " came under request numbers " +
              std::to_string(dit->second) + " and " + std::to_string(f.header.ReqNum));
    }
  }
  out.at_ofd = at_ofd.size();

  // The journal: the same uniqueness, and every row of a document at the OFD.
  std::set<std::string> journaled;
  std::set<std::string> documents;
  std::map<std::uint32_t, std::int64_t> drawer;
  for (const auto& r : journal.rows) {
    if (!IsDocument(r.command)) continue;
    ++out.journaled;
    drawer[r.ofd_id] += r.drawer_change;
    const std::string key = Key(r.ofd_id, r.req_num);
    // A key seen twice among document rows means two rows share one request number.
    if (!journaled.insert(key).second) {
      ++out.doubled;
      problem("journal: request number " + key + " on two rows");
    }
    // Only tickets and placements are keyed by document number here, matching the frames for which
    // DocumentNumber gives one.
    if (r.command == proto::message::COMMAND_TICKET ||
        r.command == proto::message::COMMAND_MONEY_PLACEMENT) {
      const std::string dkey =
          Key(r.ofd_id, r.fr_shift_number) + "/" + std::to_string(r.shift_document_number);
      if (!documents.insert(dkey).second) {
        ++out.doubled;
        problem("journal: document " + dkey + " on two rows");
      }
    }
    // A waiting row is listed as a problem but raises no counter.
    if (r.is_offline && !r.is_processed) problem("journal: row " + key + " still waits");
    if (!at_ofd.contains(key)) {
      ++out.queued;
      problem("journal row " + key + " never reached the OFD");
    }
  }
  for (const auto& [key, bytes] : at_ofd)
    if (!journaled.contains(key)) {
      ++out.unjournaled;
      problem("document " + key + " is at the OFD but not in the journal");
    }

  // Every document answered 200 is journalled; one that is on neither side is lost. X reports
  // carry the number of the document before them, so they are matched through their request
  // numbers above only.
  for (const auto& c : calls) {
    // Other failed answers are not expected anywhere; X reports are counted after this loop.
    if (c.status != 200 || c.kind == TDocKind::kXReport) continue;
    ++out.answered;
    const std::string dkey =
        Key(c.ofd_id, c.fr_shift_number) + "/" + std::to_string(c.shift_document_number);
    if (documents.contains(dkey)) continue;
    const std::string what = std::string(DocKindName(c.kind)) + " " + dkey + " was answered but ";
    // The OFD received this document number, so it was sent but has no journal row; otherwise it
    // exists nowhere.
    if (numbered.contains(dkey)) {
      ++out.unjournaled;
      problem(what + "not journalled");
    } else {
      ++out.lost;
      problem(what + "is neither journalled nor at the OFD");
    }
  }
  // Adds the X reports answered 200, so answered covers every 200 answer.
  for (const auto& c : calls) out.answered += c.status == 200 && c.kind == TDocKind::kXReport;

  // A register with no document rows reads a drawer of 0 here, so its stored cash must be 0 too; a
  // mismatch adds a problem line without a counter.
  for (const auto& [ofd_id, cash] : journal.cash_sum)
    if (drawer[ofd_id] != cash)
      problem("drawer of " + std::to_string(ofd_id) + ": stored " + std::to_string(cash) +
              ", the journal moved " + std::to_string(drawer[ofd_id]));
  return out;
}

}  // namespace korvane::e2e
