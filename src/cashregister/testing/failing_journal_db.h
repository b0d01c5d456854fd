// A journal database that fails on purpose: the test's connection definition is registered again
// with sessions that pass every statement to SQLite but refuse the chosen one (the journal
// insert, the register save, the commit of a document's transaction, the request number's own
// commit, a read of the journal, a refused row's deletion) a given number of times, and report each
// step to a hook (the crash tests end the process there).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cashregister/journal/cash_register.h"
#include "foundation/db/db.h"

namespace korvane::kkm_test {

enum class TDBFault {
  kNone,
  kJournalInsert,
  kRegisterSave,
  kCommit,
  kNumberStore,
  kJournalRead,
  kAnswerStore,    // a journal row cannot be rewritten with the OFD's answer
  kJournalDelete,  // a refused document's journal row cannot be deleted
};

// Steps reported to the hook.
enum class TDBStep {
  kJournalInsert,     // a journal row is about to be inserted
  kJournalCommitted,  // a transaction holding a journal row (or a stored response) committed
  kNumberCommitted,   // a transaction holding only the register's row committed
  kResponseUpdate,    // a row's answer (a sent document's, an uploaded row's) is about to be stored
};

struct TDBFaultPlan {
  std::atomic<TDBFault> fault{TDBFault::kNone};
  std::atomic<int> remaining{0};  // failures still to give
  std::function<void(TDBStep)> hook;

  void Set(TDBFault f, int times) {
    remaining = times;
    fault = f;
  }
  bool Take(TDBFault f) {
    if (fault != f) return false;
    if (remaining.fetch_sub(1) <= 0) return false;
    return true;
  }
};

class TFaultySession final : public IDBSession {
 public:
  TFaultySession(std::unique_ptr<IDBSession> inner, std::shared_ptr<TDBFaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  TDBDriverID Driver() const noexcept override { return inner_->Driver(); }
  std::int64_t Exec(std::string_view sql, const TDBParams& params) override {
    if (IsWrite(sql, "UPDATE", CashRegisterOperationsTableName.Get())) {
      Step(TDBStep::kResponseUpdate);
      if (plan_->Take(TDBFault::kAnswerStore)) throw EDBError("journal update refused");
      journal_in_tx_ = true;
    }
    if (IsWrite(sql, "DELETE", CashRegisterOperationsTableName.Get())) {
      if (plan_->Take(TDBFault::kJournalDelete)) throw EDBError("journal delete refused");
      journal_in_tx_ = true;
    }
    if (IsWrite(sql, "UPDATE", CashRegisterTableName.Get())) RegisterWrite();
    return inner_->Exec(sql, params);
  }
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    if (sql.find("\"" + CashRegisterOperationsTableName.Get() + "\"") != sql.npos &&
        plan_->Take(TDBFault::kJournalRead))
      throw EDBError("journal read refused");
    return inner_->Query(sql, params);
  }
  std::int64_t Insert(std::string_view sql, const TDBParams& params,
                      std::string_view id_column) override {
    if (IsWrite(sql, "INSERT", CashRegisterOperationsTableName.Get())) {
      Step(TDBStep::kJournalInsert);
      if (plan_->Take(TDBFault::kJournalInsert)) throw EDBError("journal insert refused");
      journal_in_tx_ = true;
    }
    if (IsWrite(sql, "INSERT", CashRegisterTableName.Get())) RegisterWrite();
    return inner_->Insert(sql, params, id_column);
  }
  void Begin() override {
    journal_in_tx_ = false;
    inner_->Begin();
  }
  void Commit() override {
    if (journal_in_tx_ && plan_->Take(TDBFault::kCommit)) throw EDBError("commit refused");
    inner_->Commit();
    Step(journal_in_tx_ ? TDBStep::kJournalCommitted : TDBStep::kNumberCommitted);
    journal_in_tx_ = false;
  }
  void Rollback() override {
    journal_in_tx_ = false;
    inner_->Rollback();
  }
  bool Broken() const noexcept override { return inner_->Broken(); }

 private:
  static bool IsWrite(std::string_view sql, std::string_view verb, const std::string& table) {
    return sql.substr(0, verb.size()) == verb && sql.find("\"" + table + "\"") != sql.npos;
  }
  void RegisterWrite() {
    const TDBFault f = journal_in_tx_ ? TDBFault::kRegisterSave : TDBFault::kNumberStore;
    if (plan_->Take(f)) throw EDBError("register save refused");
  }
  void Step(TDBStep step) {
    if (plan_->hook) plan_->hook(step);
  }
  std::unique_ptr<IDBSession> inner_;
  std::shared_ptr<TDBFaultPlan> plan_;
  bool journal_in_tx_ = false;
};

// Registers the definition of that name again (a fresh pool) with faulty sessions.
inline std::shared_ptr<TDBFaultPlan> InstallDBFaults(const std::string& def_name) {
  auto plan = std::make_shared<TDBFaultPlan>();
  TDBConnectionDef def = FindConnectionDefPool(def_name)->Def();
  RegisterConnectionDef(def, [plan](const TDBConnectionDef& d) -> std::unique_ptr<IDBSession> {
    return std::make_unique<TFaultySession>(OpenSQLiteSession(d), plan);
  });
  return plan;
}

}  // namespace korvane::kkm_test
