// The directory of OFD servers the registers can talk to. Readers take a snapshot of the current
// list; a change installs a new list, so a walk in progress is never disturbed.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cashregister/ofd/ofd_record.h"
#include "foundation/core/thread_annotations.h"

namespace korvane {

using TOfdList = std::vector<TOfdRecord>;

class TOfdDirectory {
 public:
  TOfdDirectory() : list_(std::make_shared<const TOfdList>()) {}

  std::shared_ptr<const TOfdList> Snapshot() const;
  void Replace(TOfdList list);

  void ClearOFDList();
  // Host is given in plain text and stored as Base64; the proxy is stored as given.
  void AddOFD(const std::string& uid, const std::string& name, const std::string& host,
              std::uint16_t port, const std::string& vendorIdPrefix,
              const std::string& consumerAddress, const TProxyRecord& proxy);
  // Empty uid: the first entry. Otherwise the entry whose uid matches in any letter case.
  // Fails with 78 "invalid_ofd_uid".
  TOfdRecord GetOFDByUID(std::string_view uid) const;
  // The two built-in entries, their addresses taken from the KORVANE_OFD... settings.
  void SetDefaultOFDList();

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const TOfdList> list_ GUARDED_BY(mutex_);
};

}  // namespace korvane
