// A WhatsApp client: one linked-device connection of one account. It is made by
// a Backend for a Store and reports what happens through the event handler it
// was made with (events.hpp: delivery thread and order).
//
// Requests carry a deadline; one that passes makes the request fail with an
// error containing "context deadline exceeded". Refusals of WhatsApp come back as
// errors whose text carries WhatsApp's code and condition, e.g. "info query
// returned status 403: not-authorized" or "... 404: item-not-found"; a request
// while not connected fails with "websocket not connected", one that needs a
// linked device without one with "the store doesn't contain a device JID".
//
// Thread-safe: any thread may call any function, also the event handler.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "wa/group.hpp"
#include "wa/jid.hpp"
#include "wa/media.hpp"
#include "wa/message.hpp"
#include "wa/qr_channel.hpp"
#include "wa/store.hpp"

namespace bw::wa {

enum class ChatPresence { Composing, Paused };
enum class PresenceMedia { Text, Audio };

// The kind of companion a phone pairing code registers (WhatsApp's numbering).
enum class PairClientType { Unknown = 0, Chrome = 1, Edge = 2, Firefox = 3, Safari = 6 };

struct PairPhoneRequest {
  std::string phone;  // digits with country code
  bool showPushNotification = true;
  PairClientType clientType = PairClientType::Chrome;
  std::string clientDisplayName;  // e.g. "Chrome (Windows)"
};

struct ClientOptions {
  bool autoReconnect = true;  // reconnect by itself after a lost connection
  // Accept contacts' new identity keys (a backend without such keys ignores it).
  bool autoTrustIdentity = true;
};

class Client {
 public:
  virtual ~Client() = default;

  // The session store this client works on.
  virtual std::shared_ptr<Store> store() const = 0;

  // The QR channel of an unlinked device. Must be asked for before connect();
  // fails when the device is linked already or the client is connected.
  [[nodiscard]] virtual Result<std::shared_ptr<QrChannel>> qrChannel() = 0;

  // Starts connecting and returns at once; Connected (or a refusal event)
  // follows through the handler. Fails when the connection cannot even start.
  [[nodiscard]] virtual Result<void> connect() = 0;

  // Closes the connection, ends a QR channel and stops reconnecting. No event.
  virtual void disconnect() = 0;

  // Whether the connection to WhatsApp is up (also while showing QR codes).
  virtual bool isConnected() const = 0;
  // Whether the connection is up and logged in as the linked device.
  virtual bool isLoggedIn() const = 0;

  // Asks for a phone pairing code ("ABCD-EFGH": eight letters and digits in two
  // groups of four) for an unlinked device while connected. The phone confirms
  // it; then the QR channel reports Success and the PairSuccess event follows.
  [[nodiscard]] virtual Result<std::string> pairPhone(const Deadline& deadline,
                                                      const PairPhoneRequest& request) = 0;

  // Tells WhatsApp to remove this linked device, deletes the stored device and
  // disconnects.
  [[nodiscard]] virtual Result<void> logout(const Deadline& deadline) = 0;

  // Sends a message (text, extended text, media from an upload, a revocation
  // built with buildRevoke, ...) to a group or user chat.
  [[nodiscard]] virtual Result<SendResult> sendMessage(const Deadline& deadline, const Jid& chat,
                                                       const Content& message) = 0;

  // Shows or withdraws the typing indicator in a chat.
  [[nodiscard]] virtual Result<void> sendChatPresence(const Deadline& deadline, const Jid& chat,
                                                      ChatPresence state, PresenceMedia media) = 0;

  // Encrypts and uploads the media in `file`, which the backend reads itself (so
  // nobody holds a video whole on the way); the answer goes into the media
  // message. A file that cannot be read fails with BadRequest.
  [[nodiscard]] virtual Result<UploadResult> upload(const Deadline& deadline,
                                                    const std::filesystem::path& file,
                                                    MediaKind kind) = 0;

  // Every group the account is a member of, in WhatsApp's order.
  [[nodiscard]] virtual Result<std::vector<GroupInfo>> joinedGroups(const Deadline& deadline) = 0;

  // One group's information; 404 item-not-found for an unknown group.
  [[nodiscard]] virtual Result<GroupInfo> groupInfo(const Deadline& deadline, const Jid& group) = 0;

  // Adds, removes, promotes or demotes members (by phone-number or LID identity).
  // A refusal of the whole request is an error (403 when the account is not an
  // admin); otherwise one answer per member with its `error` code (0 = done).
  [[nodiscard]] virtual Result<std::vector<GroupParticipant>> updateParticipants(
      const Deadline& deadline, const Jid& group, const std::vector<Jid>& members,
      ParticipantAction action) = 0;

  // The pending join requests of a group that needs approval, in WhatsApp's order.
  [[nodiscard]] virtual Result<std::vector<JoinRequest>> joinRequests(const Deadline& deadline,
                                                                      const Jid& group) = 0;

  // Approves or rejects pending join requests; one answer per requester as with
  // updateParticipants (404 for one that is not pending).
  [[nodiscard]] virtual Result<std::vector<GroupParticipant>> updateJoinRequests(
      const Deadline& deadline, const Jid& group, const std::vector<Jid>& requesters,
      JoinRequestAction action) = 0;

  // Switches "only admins may send messages" on or off.
  [[nodiscard]] virtual Result<void> setAnnounce(const Deadline& deadline, const Jid& group,
                                                 bool announce) = 0;

  // Replaces the group's description.
  [[nodiscard]] virtual Result<void> setTopic(const Deadline& deadline, const Jid& group,
                                              const TopicChange& change) = 0;
};

}  // namespace bw::wa
