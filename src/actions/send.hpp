// Outgoing group messages: a text with CQ codes (cq.hpp) becomes a text message,
// a text with mentions, or media messages (images, MP4 videos, other files as
// documents) sent one second apart, the text as the first one's caption. Every
// send passes the account's send gate (pacing.hpp); group messages show the
// typing indicator first and withdraw it on every way out.
//
// Thread safety: any thread; many sends of one account may be asked for at once
// and go out one at a time through the gate (pacing.hpp). No account lock is
// held while sending, and no thread waits at the gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "account/send_governor.hpp"
#include "actions/cq.hpp"
#include "core/clock.hpp"
#include "core/completion.hpp"
#include "core/error.hpp"
#include "wa/client.hpp"
#include "wa/jid.hpp"
#include "wa/message.hpp"

namespace bw {

// Added to the caller's time limit for the deadline of one group message.
inline constexpr Duration kSendExtra = std::chrono::seconds(30);
// Between two media items of one message.
inline constexpr Duration kMediaGap = std::chrono::seconds(1);
// Withdrawing the typing indicator.
inline constexpr Duration kPausedLimit = std::chrono::seconds(10);

// Finds members of `group` for parseOut: `participant` (one forced refresh when
// not found), answering the identity the group lists the member by.
MemberLookup groupMembers(Account& account, std::int64_t group);

// The message of a parsed text's words: plain text, or extended text carrying
// the mentioned identities.
wa::Content textMessage(const ParsedOut& parsed);

// Sends a text with CQ codes to a group within `limit` plus 30 seconds: parse,
// pace, typing, then the media items in order one second apart (the text as the
// first one's caption, the mentions on each) or the text. Stops at the first
// failure; items already sent stay sent. Errors: "未连接", the group lookup's,
// the governor's at `priority` (admitSend), "消息为空", the media errors of
// sendMedia, explainSend of WhatsApp's, and those of pace().
[[nodiscard]] Result<void> sendGroupMsg(Account& account, std::int64_t group, std::string_view text,
                                        Duration limit, SendPriority priority);
// The same without waiting: the text is parsed now, the rest happens when the
// account's turn at the send gate comes, and the result arrives later.
[[nodiscard]] Future<Result<void>> queueGroupMsg(Account& account, std::int64_t group,
                                                 std::string_view text, const Deadline& deadline,
                                                 SendPriority priority);

// Sends one media item: an image (image/jpeg for .jpg and .jpeg, else
// image/png), an MP4 video (video/mp4), or any other file as a document.
// Errors: "读取附件失败：…", "上传图片失败：…", "上传视频失败：…", those of
// sendDocumentTo, explainSend of WhatsApp's.
[[nodiscard]] Result<void> sendMedia(const Deadline& deadline, wa::Client& client,
                                     std::string_view caption, const std::vector<wa::Jid>& mentions,
                                     const wa::Jid& group, const OutSeg& item);

// Sends a file to a group as a document named `name` (the file's own name when
// empty), through the send gate, without typing indicator. `file` may be a
// "file:///" URL. Errors: "未连接", the group lookup's, "读取附件失败：…", the
// governor's, those of sendDocumentTo and of pace().
[[nodiscard]] Result<void> sendDocument(Account& account, std::int64_t group, std::string_view file,
                                        std::string_view name, const Deadline& deadline,
                                        SendPriority priority);

// Uploads the file at `path` and sends it to `chat` as a document: MIME type by
// content sniffing of `head` (the file's first bytes), "video/webm" for a path
// ending in ".webm"; file name and title `name`, or the path's last element when
// empty; the caption when not empty. Errors: "上传文件失败：…", explainSend of
// WhatsApp's.
[[nodiscard]] Result<void> sendDocumentTo(const Deadline& deadline, wa::Client& client,
                                          std::string_view path, std::string_view head,
                                          const wa::Jid& chat, std::string_view name,
                                          std::string_view caption);

// The automation's way to post in a group: the action "send_group_msg" with a
// time limit of 180 s for a text with a video code, 60 s with an image code,
// else 20 s.
[[nodiscard]] Result<void> sendGroup(Account& account, std::int64_t group, std::string_view text);

}  // namespace bw
