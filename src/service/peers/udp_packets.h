// The packets instances exchange over UDP: one compact JSON text per datagram.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cashregister/ofd/ofd_record.h"
#include "service/config/settings.h"

namespace korvane {

// Written as its number. Other numbers are read and ignored, so a newer peer's commands do no
// harm here.
enum TUDPCommandType : std::uint8_t {
  ctNotifyPacket = 0,    // body: JSON of TKKMStatusRecord
  ctMasterRequest = 1,   // body: empty
  ctMasterResponse = 2,  // body: EncryptStr(key text, JSON of TMasterHostResponse)
};

// The receiver id that stands for all hosts.
inline constexpr std::string_view kAllHostsGuid = "4C06BA61A05841B5B81ED5CEDD96E35B";

struct TUDPPacket {
  TUDPCommandType command_type = ctNotifyPacket;
  std::string guid_sender;
  std::string guid_receiver;
  std::string body;
};
BOOST_DESCRIBE_STRUCT(TUDPPacket, (), (command_type, guid_sender, guid_receiver, body))

// Status 0: free again; 1: taken by the sender; 255 with ofd_id 0: announce what you hold.
inline constexpr std::uint8_t kKKMFree = 0;
inline constexpr std::uint8_t kKKMBusy = 1;
inline constexpr std::uint8_t kKKMStatusRequest = 255;

struct TKKMStatusRecord {
  std::uint32_t ofd_id = 0;
  std::uint8_t status = 0;
};
BOOST_DESCRIBE_STRUCT(TKKMStatusRecord, (), (ofd_id, status))

struct TMasterHostResponse {
  TProductSettings Settings;
  std::vector<TOfdRecord> ofdList;  // Base64 fields as the directory holds them
};
BOOST_DESCRIBE_STRUCT(TMasterHostResponse, (), (Settings, ofdList))

}  // namespace korvane
