// A session that passes every call on to another; test wrappers derive from it and override only
// the calls they watch or break.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/db/db.h"

namespace korvane {

class TForwardingSession : public IDBSession {
 public:
  explicit TForwardingSession(std::unique_ptr<IDBSession> inner) : inner_(std::move(inner)) {}
  TDBDriverID Driver() const noexcept override { return inner_->Driver(); }
  std::int64_t Exec(std::string_view sql, const TDBParams& params) override {
    return inner_->Exec(sql, params);
  }
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    return inner_->Query(sql, params);
  }
  std::vector<TDBResult> QueryAll(std::span<const TDBQuery> queries) override {
    return inner_->QueryAll(queries);
  }
  std::int64_t Insert(std::string_view sql, const TDBParams& params,
                      std::string_view id_column) override {
    return inner_->Insert(sql, params, id_column);
  }
  std::int64_t ExecWithoutSync(std::string_view sql, const TDBParams& params) override {
    return inner_->ExecWithoutSync(sql, params);
  }
  void Begin() override { inner_->Begin(); }
  void Commit() override { inner_->Commit(); }
  void Rollback() override { inner_->Rollback(); }
  bool Broken() const noexcept override { return inner_->Broken(); }

 protected:
  IDBSession& Inner() { return *inner_; }

 private:
  std::unique_ptr<IDBSession> inner_;
};

// Passes every statement on and counts the rows the reads that name a table gave, in all.
class TRowTotalSession final : public TForwardingSession {
 public:
  TRowTotalSession(std::unique_ptr<IDBSession> inner, std::string table,
                   std::shared_ptr<std::atomic<std::size_t>> total)
      : TForwardingSession(std::move(inner)), table_(std::move(table)), total_(std::move(total)) {}
  TDBResult Query(std::string_view sql, const TDBParams& params) override {
    TDBResult r = TForwardingSession::Query(sql, params);
    if (sql.find(table_) != sql.npos) *total_ += r.RowCount();
    return r;
  }

 private:
  std::string table_;
  std::shared_ptr<std::atomic<std::size_t>> total_;
};

// From now on the definition's new sessions count the rows their reads of the table give.
inline std::shared_ptr<std::atomic<std::size_t>> CountRowsRead(std::string_view def_name,
                                                               const std::string& table) {
  auto total = std::make_shared<std::atomic<std::size_t>>(0);
  RegisterConnectionDef(FindConnectionDefPool(def_name)->Def(),
                        [total, table](const TDBConnectionDef& d) -> std::unique_ptr<IDBSession> {
                          return std::make_unique<TRowTotalSession>(OpenDBSession(d), table,
                                                                    total);
                        });
  return total;
}

}  // namespace korvane
