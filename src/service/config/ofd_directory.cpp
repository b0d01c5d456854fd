/*
 * Keeps the OFD list as an immutable vector behind a shared pointer guarded by a mutex. Readers
 * copy the pointer under the lock and then walk the list without it. Writers install a new vector,
 * so a snapshot held elsewhere never changes.
 */
#include "service/config/ofd_directory.h"

#include "foundation/core/env_settings.h"
#include "foundation/core/utils.h"

namespace korvane {

std::shared_ptr<const TOfdList> TOfdDirectory::Snapshot() const {
  MutexLock lock(mutex_);
  return list_;
}

void TOfdDirectory::Replace(TOfdList list) {
  // Built before locking, so readers wait only for the pointer swap.
  auto fresh = std::make_shared<const TOfdList>(std::move(list));
  MutexLock lock(mutex_);
  list_ = std::move(fresh);
}

void TOfdDirectory::ClearOFDList() {
  Replace({});
}

void TOfdDirectory::AddOFD(const std::string& uid, const std::string& name, const std::string& host,
                           std::uint16_t port, const std::string& vendorIdPrefix,
                           const std::string& consumerAddress, const TProxyRecord& proxy) {
  MutexLock lock(mutex_);
  // The copy is made while the lock is held, so two concurrent adds cannot both start from the
  // same old list and lose one entry.
  auto fresh = std::make_shared<TOfdList>(*list_);
  fresh->push_back({uid, name, Base64Encode(host), port, vendorIdPrefix, consumerAddress, proxy});
  list_ = std::move(fresh);
}

TOfdRecord TOfdDirectory::GetOFDByUID(std::string_view uid) const {
  const auto list = Snapshot();
  // An empty uid with an empty list falls through the loop and throws.
  if (uid.empty() && !list->empty()) return list->front();
  for (const auto& e : *list)
    if (EqualsIgnoreCase(e.uid, uid)) return e;
  throw CreateResultError(rc::invalid_ofd_uid);
}

void TOfdDirectory::SetDefaultOFDList() {
  auto port = [](const char* name) {
    // The bounds 1..65535 given to EnvSettingInt are the uint16_t port range.
    return static_cast<std::uint16_t>(EnvSettingInt(name, 1, 65535));
  };
  TProxyRecord proxy;
  // The proxy's host, user and password are stored Base64-encoded, like the OFD host.
  proxy.Create(Base64Encode(EnvSetting("KORVANE_OFD1_PROXY_HOST")), port("KORVANE_OFD1_PROXY_PORT"),
               Base64Encode(EnvSetting("KORVANE_OFD1_PROXY_USER")),
               Base64Encode(EnvSetting("KORVANE_OFD1_PROXY_PASSWORD")));
  TOfdList list;
  list.push_back({"76A41602F148468EA85FA0ECBA8B4BBB", "Telmarin",
                  Base64Encode(EnvSetting("KORVANE_OFD1_HOST")), port("KORVANE_OFD1_PORT"), "TLM",
                  EnvSetting("KORVANE_OFD1_CONSUMER_ADDRESS"), proxy});
  list.push_back({"4C49A0CB1DD4413387F6E6199CBB1B2A", "Telmarin - test",
                  Base64Encode(EnvSetting("KORVANE_OFD2_HOST")), port("KORVANE_OFD2_PORT"), "TLM",
                  EnvSetting("KORVANE_OFD2_CONSUMER_ADDRESS"), TProxyRecord{}});
  Replace(std::move(list));
}

}  // namespace korvane
