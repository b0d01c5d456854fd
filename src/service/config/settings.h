// The settings file "Korvane.conf": the JSON form of TProductSettings, keys in field order.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "foundation/core/logger.h"

namespace korvane {

enum TOfflineQueueUploadMethod : std::uint8_t { umAuto = 0, umAsync = 1, umSync = 2 };

struct TProductSettings {
  std::uint16_t http_port = 0;
  TLogLevel log_level_to_file = llNone;
  TLogLevel log_level_to_screen = llNone;
  TLogLevel log_level_to_graylog = llNone;
  std::string db_driver;
  std::string db_host;
  std::uint16_t db_port = 0;
  std::string db_username;
  std::string db_password;
  std::string db_name;
  std::string graylog_host;
  std::uint16_t graylog_port = 0;
  std::string graylog_stream_name;
  TOfflineQueueUploadMethod offline_queue_upload_method = umAuto;

  // False when the file is missing, unreadable or not a settings object; the record is then
  // left as it was. Otherwise the file's record replaces this one entirely.
  bool LoadFromFile(const std::string& file_name);
  // Writes the record as indented JSON, readable by the service's user only. The file is
  // replaced atomically, so a crash never leaves half a file behind.
  bool SaveToFile(const std::string& file_name) const;
  // The defaults of the server connection and levels; Graylog and the upload method stay.
  void SetDefaults();
};
BOOST_DESCRIBE_STRUCT(TProductSettings, (),
                      (http_port, log_level_to_file, log_level_to_screen, log_level_to_graylog,
                       db_driver, db_host, db_port, db_username, db_password, db_name, graylog_host,
                       graylog_port, graylog_stream_name, offline_queue_upload_method))

}  // namespace korvane
