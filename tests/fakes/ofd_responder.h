// An OFD that answers like one: registration data for COMMAND_INFO, a fiscal number and a
// receipt-check link for a ticket, the report back for an X report or a shift close, a plain
// acceptance for everything else; every answer hands the register a new token. It follows each
// register's shifts from the closes and tickets it sees, so a later COMMAND_INFO reports the
// shift that was closed last. Thread-safe; used by TFakeOfdServer::SetResponder and by the
// korvane-fake-ofd program.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fake_ofd_server.h"

namespace korvane::fakes {

class TOfdResponder {
 public:
  struct TOptions {
    // Shown in the receipt-check links of ticket answers.
    std::string consumer_address = "http://consumer.test.ofd.invalid";
    // Factory number of every register: the built-in entries' prefix "TLMS", then 13 digits.
    std::string serial_number = "TLMS1000000000042";
    // The shift a register reports before any close was seen: closed, this number.
    std::uint32_t closed_shift = 5;
    // First token handed to a register; each answer hands out the next one.
    std::uint32_t first_token = 1000;
  };

  TOfdResponder() = default;
  explicit TOfdResponder(TOptions options) : options_(std::move(options)) {}

  TOfdScript Answer(const TReceivedFrame& frame);

  // The token the last answer gave the register (0 before any).
  std::uint32_t TokenOf(std::uint32_t ofd_id) const;
  // Fiscal numbers given so far, all registers together.
  std::uint64_t TicketsAnswered() const;

 private:
  struct TRegisterState {
    std::uint32_t token = 0;
    std::uint32_t closed_shift = 0;
    bool shift_open = false;
  };
  TRegisterState& State(std::uint32_t ofd_id);

  TOptions options_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, TRegisterState> registers_;
  std::uint64_t next_ticket_ = 100000000001;
  std::uint64_t tickets_ = 0;
};

}  // namespace korvane::fakes
