// Offline mode: the 72-hour limits and the upload of a register's offline queue (its journal rows
// completed offline and still waiting), oldest first, each with the request number it consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>

#include "cashregister/journal/cash_register.h"
#include "foundation/core/datetime.h"

namespace korvane {

// 72 hours, the longest a register may stay offline or out of contact.
inline constexpr std::int64_t kOfflineLimitSeconds = 259200;

// Waiting rows the upload of an offline queue holds in memory at once.
inline constexpr std::size_t kOfflineUploadPageRows = 100;

// How the register's blocked_info begins while its offline queue waits on a document the OFD
// refused at upload (the register itself is not blocked); the note goes once a row is uploaded.
inline constexpr std::string_view kRefusedQueueNote =
    "Offline queue waits on a document the OFD refused: ";

// Whole seconds between two moments, either order.
std::int64_t SecondsBetween(TDateTime a, TDateTime b) noexcept;

// Raises 18 (kkm_in_offline_mode_too_long) when the register has been offline for 72 hours or
// more; every new fiscal document checks this first.
void doCheckOfflineQueueDuration(const TCashRegister& reg);

// More than 72 hours since the last answer of the OFD (false while that moment is unknown).
bool isLongTimeDisconnected(const TCashRegister& reg);

// Uploads the offline queue of an offline register with a valid token, in order, stopping at the
// first row that fails (the rest stay queued for the next upload) or, with OneTransaction, after
// one uploaded row. Never raises: the outcome shows in is_offline. `stop` is the calling thread's
// stop request, checked before each row; after each uploaded row, a `give_way` that answers true
// ends the upload there too (the rest stays queued, the register offline).
void CheckOfflineQueue(TCashRegister& reg, bool OneTransaction, std::stop_token stop = {},
                       const std::function<bool()>& give_way = {});

// When offline rows wait, the register is offline; an unknown start of the offline period is
// taken from the oldest waiting row (a crash between journal and register save leaves it 0).
// Returns is_offline. Raises 19, leaving is_offline as it was, when the journal cannot be read.
bool TakeOfflineStateFromJournal(TCashRegister& reg, std::string_view from);

}  // namespace korvane
