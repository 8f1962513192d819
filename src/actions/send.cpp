#include "actions/send.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "actions/dispatcher.hpp"
#include "actions/explain.hpp"
#include "actions/mime_sniff.hpp"
#include "actions/pacing.hpp"
#include "connection/directory.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace bw {

namespace {

using namespace std::chrono_literals;

// The path's last element: after the last "/" or "\".
std::string_view lastElement(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The lower-cased extension of the path's last element (with its dot), or "".
std::string extension(std::string_view path) {
  // Taking the last element first keeps a dot in a folder name out of it: "v1.2/readme" gives "",
  // and "a.tar.GZ" gives ".gz".
  std::string_view name = lastElement(path);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : toLowerAscii(name.substr(dot));
}

Result<void> sent(const Result<wa::SendResult>& result) {
  if (!result) return std::unexpected(explainSend(result.error()));
  return {};
}

// The bytes content sniffing looks at.
constexpr std::size_t kSniffBytes = 512;

// Withdraws the typing indicator when the message is done, however it ends.
class TypingGuard {
 public:
  TypingGuard(const Account& account, wa::Client& client, const wa::Jid& chat)
      : account_(account), client_(client), chat_(chat) {}
  // A copy would withdraw the indicator a second time when destroyed.
  TypingGuard(const TypingGuard&) = delete;
  TypingGuard& operator=(const TypingGuard&) = delete;
  // Uses a deadline of its own, so the indicator is withdrawn even when the message has used up
  // its time.
  ~TypingGuard() {
    (void)client_.sendChatPresence(account_.deadline(kPausedLimit), chat_, wa::ChatPresence::Paused,
                                   wa::PresenceMedia::Text);
  }

 private:
  // The guard only refers to these three, so they must outlive it; in queueGroupMsg() the job's
  // captures do.
  const Account& account_;
  wa::Client& client_;
  const wa::Jid& chat_;
};

}  // namespace

MemberLookup groupMembers(Account& account, std::int64_t group) {
  // The lookup keeps a reference to the account and must not outlive it. A user who is not found
  // gives an empty result, not an error.
  return [&account, group](std::int64_t user) -> std::optional<wa::Jid> {
    if (auto member = participant(account, group, user)) return member->jid;
    return std::nullopt;
  };
}

wa::Content textMessage(const ParsedOut& parsed) {
  // Mentions need the extended form, because it has the context that lists the mentioned members.
  if (parsed.mentions.empty()) return wa::TextContent{parsed.text};
  wa::ExtendedTextContent message;
  message.text = parsed.text;
  message.context.mentioned = parsed.mentions;
  return message;
}

Future<Result<void>> queueGroupMsg(Account& account, std::int64_t group, std::string_view text,
                                   const Deadline& deadline, SendPriority priority) {
  auto cli = client(account);
  if (!cli) return sendResult(fail("未连接"));
  auto chat = groupJID(account, group);
  if (!chat) return sendResult(std::unexpected(chat.error()));
  if (auto admitted = admitSend(account, priority, SendChannel::Group); !admitted) {
    return sendResult(std::move(admitted));
  }
  ParsedOut parsed = parseOut(text, groupMembers(account, group));
  return pace(
      account, deadline,
      [&account, cli, chat = *chat, parsed = std::move(parsed), deadline]() -> Result<void> {
        typing(account, deadline, *cli, chat);
        TypingGuard paused(account, *cli, chat);
        if (parsed.media.empty()) {
          if (parsed.text.empty()) return fail("消息为空");
          return sent(cli->sendMessage(deadline, chat, textMessage(parsed)));
        }
        for (std::size_t i = 0; i < parsed.media.size(); ++i) {
          if (i > 0 && !account.clock().sleepFor(kMediaGap, deadline.stop(), "media gap")) {
            return fail(std::string(kQuitting));
          }
          auto done =
              sendMedia(deadline, *cli, i == 0 ? std::string_view(parsed.text) : std::string_view(),
                        parsed.mentions, chat, parsed.media[i]);
          if (!done) return done;
        }
        return {};
      });
}

Result<void> sendGroupMsg(Account& account, std::int64_t group, std::string_view text,
                          Duration limit, SendPriority priority) {
  Deadline deadline = account.deadline(limit + kSendExtra);
  return awaitSend(account, queueGroupMsg(account, group, text, deadline, priority), deadline);
}

Result<void> sendMedia(const Deadline& deadline, wa::Client& client, std::string_view caption,
                       const std::vector<wa::Jid>& mentions, const wa::Jid& group,
                       const OutSeg& item) {
  // The head tells a document's type and shows the file can be read; the
  // backend reads the whole file when it uploads.
  auto head = readFileHead(item.path, kSniffBytes);
  if (!head) return failf("读取附件失败：{}", head.error().text);
  std::string ext = extension(item.path);

  wa::MediaKind kind;
  std::string mime;
  if (item.kind == "image") {
    kind = wa::MediaKind::Image;
    mime = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg" : "image/png";
  } else if (item.kind == "video" && ext == ".mp4") {
    kind = wa::MediaKind::Video;
    mime = "video/mp4";
  } else {
    // A video that is not .mp4 goes out as a document, with the caption but without the mentions.
    // The empty name makes the file's own name the title.
    return sendDocumentTo(deadline, client, item.path, *head, group, {}, caption);
  }

  auto upload = client.upload(deadline, item.path, kind);
  if (!upload) {
    return failf("{}：{}", kind == wa::MediaKind::Image ? "上传图片失败" : "上传视频失败",
                 upload.error().text);
  }
  wa::MediaContent message = wa::mediaFromUpload(kind, *upload);
  message.mimeType = std::move(mime);
  message.caption = std::string(caption);
  message.context.mentioned = mentions;
  return sent(client.sendMessage(deadline, group, message));
}

Result<void> sendDocument(Account& account, std::int64_t group, std::string_view file,
                          std::string_view name, const Deadline& deadline, SendPriority priority) {
  auto cli = client(account);
  if (!cli) return fail("未连接");
  auto chat = groupJID(account, group);
  if (!chat) return std::unexpected(chat.error());
  if (file.starts_with("file:///")) file.remove_prefix(8);
  auto head = readFileHead(file, kSniffBytes);
  if (!head) return failf("读取附件失败：{}", head.error().text);
  if (auto admitted = admitSend(account, priority, SendChannel::Group); !admitted) return admitted;
  return awaitSend(account,
                   pace(account, deadline,
                        [deadline, cli, chat = *chat, path = std::string(file),
                         head = std::move(*head), name = std::string(name)] {
                          return sendDocumentTo(deadline, *cli, path, head, chat, name, {});
                        }),
                   deadline);
}

Result<void> sendDocumentTo(const Deadline& deadline, wa::Client& client, std::string_view path,
                            std::string_view head, const wa::Jid& chat, std::string_view name,
                            std::string_view caption) {
  std::string title(name.empty() ? lastElement(path) : name);
  auto upload = client.upload(deadline, std::filesystem::path(path), wa::MediaKind::Document);
  if (!upload) return failf("上传文件失败：{}", upload.error().text);
  wa::MediaContent message = wa::mediaFromUpload(wa::MediaKind::Document, *upload);
  // For .webm the extension decides and the content is not sniffed; other files are labelled by
  // their first bytes.
  message.mimeType = extension(path) == ".webm" ? "video/webm" : sniffContentType(head);
  // The title is copied here and moved on the next line, so the order of these two matters.
  message.fileName = title;
  message.title = std::move(title);
  message.caption = std::string(caption);
  return sent(client.sendMessage(deadline, chat, message));
}

Result<void> sendGroup(Account& account, std::int64_t group, std::string_view text) {
  // The video test comes first, so a text with both an image and a video gets 180 s.
  // sendGroupMsg() adds its extra time on top.
  Duration limit = text.find("[CQ:video") != std::string_view::npos   ? 180s
                   : text.find("[CQ:image") != std::string_view::npos ? 60s
                                                                      : 20s;
  auto answer = call(account, "send_group_msg",
                     Params{{"group_id", group}, {"message", std::string(text)}}, limit);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace bw
