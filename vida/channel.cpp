// The management channel: creation with fixed parameters, the request/response exchange with its
// receive deadlines and waiting display, and recovery from channel resets.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/os.h"
#include "report/console.h"
#include "report/spinners.h"
#include "vida/channel.h"
#include "vida/commands.h"

namespace {

constexpr uint32_t kSendPackets = 3;
constexpr uint32_t kSendPacketSize = 4096;
constexpr uint32_t kRecvPackets = 3;
constexpr uint32_t kRecvPacketSize = 4096;
constexpr uint32_t kPriority = 0;

// Receive deadlines in milliseconds, chosen per request: a reset always gets 5000, a commit at
// least 125000 and any other request at least 45000. A larger caller timeout raises only the last
// two.
constexpr int32_t kResetDeadline = 5000;
constexpr int32_t kCommitDeadline = 125000;
constexpr int32_t kCommandDeadline = 45000;
// On Linux the first receive is granted 5000 for a reset and 10000 otherwise. Each later poll is
// granted 2000 until the deadline is used up.
constexpr uint32_t kFirstWaitReset = 5000;
constexpr uint32_t kFirstWait = 10000;
constexpr uint32_t kPollStep = 2000;
// On ESX there is no polling: the single receive is granted 10000 for a reset, 125000 for a commit
// and 45000 for anything else.
constexpr uint32_t kEsxWaitReset = 10000;
constexpr uint32_t kEsxWait = 45000;
constexpr uint32_t kEsxWaitCommit = 125000;

// Each re-creation attempt is granted 10000 against a budget of 60000. The budget only stops the
// loop once it goes negative, so a channel that never comes back gets seven attempts.
constexpr uint32_t kCreateWait = 10000;
constexpr int32_t kCreateBudget = 60000;

constexpr const char* kEsxDirectory = "/vmfs/devices/char/vmkdriver";

enum class Exchange { ordinary, reset, commit };

// Only a FLASH_CONTROL request of at least 12 bytes carries a subcommand at offset 8. Shorter
// requests and other commands are ordinary, so they never get the reset or commit deadlines.
Exchange classify(const uint8_t* request, uint16_t request_len) {
  if (request_len < 12 || vida_u16(request + 4) != VIDA_FLASH_CONTROL) return Exchange::ordinary;
  uint32_t sub = vida_u32(request + 8);
  if (sub == VIDA_MPX3_RESET) return Exchange::reset;
  if (sub == VIDA_MPX3_FLASH_COMMIT) return Exchange::commit;
  return Exchange::ordinary;
}

// For example, a reset asked with 200000 still gets 5000, a commit asked with 0 gets 125000, and
// an ordinary request asked with 60000 keeps 60000.
int32_t deadline_for(Exchange kind, int32_t timeout_ms) {
  switch (kind) {
    case Exchange::reset: return kResetDeadline;
    case Exchange::commit: return timeout_ms < kCommitDeadline ? kCommitDeadline : timeout_ms;
    case Exchange::ordinary: break;
  }
  return timeout_ms < kCommandDeadline ? kCommandDeadline : timeout_ms;
}

// On entry *reply_len is the space offered; on return it holds the count received, cut to 16 bits.
// The status comes back unchanged, an empty FIFO included, so the caller decides whether to
// re-create.
uint32_t receive_esx(Console& console, ZetCiHandle channel, Exchange kind, uint8_t* reply,
                     uint16_t* reply_len) {
  uint32_t wait = kind == Exchange::reset ? kEsxWaitReset : kEsxWait;
  if (kind == Exchange::commit) {
    console.debug("(VMWare4) Waiting for FLASH_COMMIT response!\n");
    console.flush_unless_silent();
    wait = kEsxWaitCommit;
  }
  uint32_t status = kCiStatusSuccess;
  uint32_t count = ZetCiIoctlRecv(channel, reply, *reply_len, &status, &wait);
  *reply_len = static_cast<uint16_t>(count);
  if (status != kCiStatusSuccess)
    console.transport("\nReceiving reply on VMWare ESX 4.x Failed(%d)!\n", static_cast<int>(status));
  return status;
}

// The deadline counts the wait granted to each receive call, never a clock: how long a call
// really blocks is up to the driver flavour.
uint32_t receive_linux(Console& console, ZetCiHandle channel, Exchange kind, int32_t deadline,
                       uint8_t* reply, uint16_t* reply_len) {
  // The offered size is kept apart because *reply_len is overwritten by every call's count, and
  // each later poll must offer the original space again.
  uint16_t offered = *reply_len;
  uint32_t waited = kind == Exchange::reset ? kFirstWaitReset : kFirstWait;
  uint32_t status = kCiStatusSuccess;
  uint32_t count = ZetCiRecv(channel, reply, offered, &status, &waited);
  *reply_len = static_cast<uint16_t>(count);
  // A reply or any failure other than an empty FIFO ends the wait at once. So does a deadline no
  // longer than the first wait, which means a reset (5000 against 5000) never polls.
  if (status != kCiStatusFifoEmpty || static_cast<uint32_t>(deadline) <= waited) return status;
  const uint32_t step = kPollStep;
  unsigned spin = 0;
  // Ordinary case: with waited still 10000 after the first call and a deadline of 45000, the loop
  // polls up to 18 times, stopping when waited reaches 46000. The spinner advances one mark per
  // empty poll and redraws in place.
  while (static_cast<uint32_t>(deadline) > waited) {
    count = ZetCiRecv(channel, reply, offered, &status, &step);
    *reply_len = static_cast<uint16_t>(count);
    if (status != kCiStatusFifoEmpty) break;
    waited += step;
    console.say("%c\r", kChannelSpinner[spin % kSpinnerMarks]);
    ++spin;
  }
  return status;
}

// Sends the request, re-creating the channel after each failure but a full FIFO; 0 when the
// request went out, else the last send status. A driver that takes every re-creation and fails
// every send would otherwise keep the run here for ever, hence the bound on attempts.
uint32_t send_request(Console& console, ZetCiHandle* channel, const uint8_t* request,
                      uint16_t request_len) {
  // A full FIFO ends the loop without a re-creation. Any other failure re-creates the channel and
  // sends again, up to kMaxSendAttempts sends in all.
  for (int attempt = 1;; ++attempt) {
    uint32_t status = kCiStatusSuccess;
    ZetCiSend(*channel, request, request_len, &status, nullptr);
    if (status == kCiStatusSuccess) return kCiStatusSuccess;
    console.transport("\nSending packet Failed(%d)!\n", static_cast<int>(status));
    if (status == kCiStatusFifoFull || attempt == kMaxSendAttempts) return status;
    console.transport("Channel reset on send (%d). Re-trying...", static_cast<int>(status));
    // The new handle is written through the pointer, so the caller's channel.handle follows it. A
    // failed re-creation returns the send status, not the create status.
    if (recreate_channel(channel) != 0) {
      console.transport(" Channel re-create Failed(1:%d)!\n", static_cast<int>(status));
      return status;
    }
    console.transport(" Succeeded!\n");
  }
}

}  // namespace

int is_esx_host(VidaChannel& channel) {
  // The cached -1 means the path is probed, and the host logged, only on the first call for this
  // channel.
  if (channel.esx_host < 0) {
    channel.esx_host = os::path_kind(kEsxDirectory) == 1 ? 1 : 0;
    if (channel.esx_host == 1) channel.console.debug("Running on VMWare ESX 4.x.\n");
  }
  return channel.esx_host;
}

int vida_open_channel(VidaChannel& channel) {
  // The library's initialization status is only shown; creation goes ahead whatever it returned.
  if (!channel.library_set_up) {
    channel.library_set_up = true;
    uint32_t init = ZetCiInitialize(0);
    channel.console.debug("ZetCiInitialize returns %d.\n", static_cast<int>(init));
  }
  return static_cast<int>(ZetCiCreate(nullptr, &channel.handle, kSendPackets, kSendPacketSize,
                                      kRecvPackets, kRecvPacketSize, kPriority, nullptr));
}

void vida_close_channel(VidaChannel& channel) {
  ZetCiClose(channel.handle);
  channel.handle = kNoChannel;
}

// The old handle is closed before any attempt, so on failure the pointer holds whatever the last
// create left in it.
int recreate_channel(ZetCiHandle* channel) {
  ZetCiClose(*channel);
  const uint32_t wait = kCreateWait;
  int32_t budget = kCreateBudget;
  uint32_t status = kCiStatusSuccess;
  do {
    status = ZetCiCreate(nullptr, channel, kSendPackets, kSendPacketSize, kRecvPackets,
                         kRecvPacketSize, kPriority, &wait);
    // The budget shrinks by the wait granted to each attempt, not by time actually spent.
    budget -= static_cast<int32_t>(wait);
  } while (status != kCiStatusSuccess && budget >= 0);
  return static_cast<int>(status);
}

int vida_transact(VidaChannel& channel, const uint8_t* request, uint16_t request_len,
                  uint8_t* reply, uint16_t* reply_len, int32_t timeout_ms) {
  Console& console = channel.console;
  // An empty request returns 0 with nothing sent, the reply untouched and *reply_len unchanged.
  if (request_len == 0) return 0;
  // Only the offered *reply_len bytes are filled; whatever was left beyond them stays in place.
  std::memset(reply, kResponseFill, *reply_len);
  Exchange kind = classify(request, request_len);
  int32_t deadline = deadline_for(kind, timeout_ms);

  // A failed send skips both the receive and the re-creation below, since send_request has already
  // re-created as far as it could.
  uint32_t result = send_request(console, &channel.handle, request, request_len);
  if (result == kCiStatusSuccess) {
    result = is_esx_host(channel) ? receive_esx(console, channel.handle, kind, reply, reply_len)
                                  : receive_linux(console, channel.handle, kind, deadline, reply, reply_len);
    // An empty FIFO, meaning no reply before the deadline, is returned without re-creating the
    // channel. The receive's status is returned even when the re-creation succeeds.
    if (result != kCiStatusSuccess && result != kCiStatusFifoEmpty) {
      // The request is not sent again: whether the processor acted on it is unknown.
      console.transport("Channel reset on receive (%d). Re-trying...", static_cast<int>(result));
      if (recreate_channel(&channel.handle) != 0)
        console.transport(" Channel re-create Failed(2:%d)!\n", static_cast<int>(result));
      else
        console.transport(" Succeeded!\n");
    }
  }
  if (result != kCiStatusSuccess)
    console.transport("\nChannel Interface transactions (%s) returns %d!\n",
                      is_esx_host(channel) ? "VMWare ESX 4.x" : "Linux", static_cast<int>(result));
  return static_cast<int>(result);
}
