// The seam's values in the engine's JSON shapes (engine/src/translate.js and
// outgoing.js write and read the other side): message contents and infos,
// groups, participants and the events of a client. Reading is lenient: a
// missing or mistyped field gives its empty value, an unknown content kind an
// OtherContent, an identity that does not parse an empty Jid; nothing the
// engine sends can make these functions fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "wa/events.hpp"
#include "wa/group.hpp"
#include "wa/media.hpp"
#include "wa/message.hpp"

namespace bw::wa::engine {

std::string base64Encode(std::string_view bytes);
// Characters outside the alphabet are skipped; padding is optional.
std::string base64Decode(std::string_view text);

Json contentToWire(const Content& content);
Content contentFromWire(const Json& content);

MessageInfo infoFromWire(const Json& info);
GroupInfo groupFromWire(const Json& group);
std::vector<GroupParticipant> participantsFromWire(const Json& list);
UploadResult uploadFromWire(const Json& upload);

// The seam event of an engine event; nothing for the engine's own events
// ("qr", "qrEnd") and for names this program does not know.
std::optional<Event> eventFromWire(const Json& event);

std::string_view participantActionName(ParticipantAction action);

// The text at `key` of an object; empty when missing or not a text.
std::string str(const Json& j, const char* key);
// Identities in their standard text form.
Json jidsToWire(const std::vector<Jid>& list);

}  // namespace bw::wa::engine
