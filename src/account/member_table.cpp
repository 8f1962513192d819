#include "account/member_table.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>

namespace bw {

namespace {

constexpr std::size_t kMaxPlainDigits = 18;  // below 2^63, so the text bit stays free

// The value of a plain decimal number: digits only, no leading zero, at most 18.
std::optional<std::uint64_t> plainNumber(std::string_view text) {
  if (text.empty() || text.size() > kMaxPlainDigits || text.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Whether a user part names `number` (its decimal text is `digits`), as the
// text itself or with leading zeros.
bool namesNumber(std::string_view part, std::string_view digits, std::int64_t number) {
  if (part == digits) return true;
  if (part.size() < 2 || part.front() != '0') return false;
  std::int64_t n = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return false;
    n = n * 10 + d;
  }
  return n == number;
}

template <class T>
std::string_view bytesOf(const std::vector<T>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}

}  // namespace

MemberTable::MemberTable(const std::vector<wa::GroupParticipant>& members) {
  static_assert(std::has_unique_object_representations_v<Member>,
                "members are compared and hashed by their bytes");
  servers_.emplace_back();
  members_.reserve(members.size());
  byUser_.reserve(members.size() * 2);
  for (const auto& p : members) {
    Member m{};
    const wa::Jid* ids[3] = {&p.jid, &p.phoneNumber, &p.lid};
    for (int w = 0; w < 3; ++w) {
      m.user[w] = packUser(ids[w]->user);
      m.server[w] = packServer(ids[w]->server);
      m.device[w] = ids[w]->device;
      m.agent[w] = ids[w]->agent;
    }
    m.flags =
        static_cast<std::uint8_t>((p.isAdmin ? kAdmin : 0) | (p.isSuperAdmin ? kSuperAdmin : 0));
    m.nameAt = static_cast<std::uint32_t>(text_.size());
    m.nameSize = static_cast<std::uint32_t>(p.displayName.size());
    text_ += p.displayName;

    auto entry = static_cast<std::uint32_t>(members_.size() << 2);
    byUser_.push_back(entry | kListed);
    if (!p.lid.user.empty() && p.lid.user != p.jid.user) byUser_.push_back(entry | kLid);
    if (!p.phoneNumber.user.empty() && p.phoneNumber.user != p.jid.user &&
        p.phoneNumber.user != p.lid.user) {
      byUser_.push_back(entry | kPhone);
    }
    members_.push_back(m);
  }
  auto userOf = [this](std::uint32_t entry) { return members_[entry >> 2].user[entry & 3]; };
  std::ranges::sort(byUser_, [&](std::uint32_t a, std::uint32_t b) {
    std::uint64_t ua = userOf(a);
    std::uint64_t ub = userOf(b);
    int order = compareUser(ua, ub, text(ub));
    return order != 0 ? order < 0 : a < b;
  });
  std::hash<std::string_view> h;
  hash_ = h(bytesOf(members_)) ^ (h(text_) * 31);
  for (const auto& s : servers_) hash_ = hash_ * 131 + h(s);
}

std::uint64_t MemberTable::packUser(std::string_view user) {
  if (auto n = plainNumber(user)) return *n;
  std::uint64_t at = text_.size();
  text_ += user;
  return kText | (std::uint64_t{user.size()} << 32) | at;
}

std::uint16_t MemberTable::packServer(std::string_view server) {
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i] == server) return static_cast<std::uint16_t>(i);
  }
  servers_.emplace_back(server);
  return static_cast<std::uint16_t>(servers_.size() - 1);
}

std::string_view MemberTable::text(std::uint64_t packed) const {
  if ((packed & kText) == 0) return {};
  std::size_t size = (packed & ~kText) >> 32;
  std::size_t at = packed & 0xffffffffu;
  return std::string_view(text_).substr(at, size);
}

int MemberTable::compareUser(std::uint64_t packed, std::uint64_t wanted,
                             std::string_view wantedText) const {
  bool packedText = (packed & kText) != 0;
  bool wantedIsText = (wanted & kText) != 0;
  if (packedText != wantedIsText) return packedText ? 1 : -1;
  if (!packedText) return packed < wanted ? -1 : packed > wanted ? 1 : 0;
  return text(packed).compare(wantedText);
}

wa::Jid MemberTable::identity(const Member& m, Which which) const {
  std::uint64_t user = m.user[which];
  return wa::Jid{(user & kText) != 0 ? std::string(text(user)) : std::to_string(user),
                 m.agent[which], m.device[which], servers_[m.server[which]]};
}

wa::GroupParticipant MemberTable::operator[](std::size_t i) const {
  const Member& m = members_[i];
  wa::GroupParticipant p;
  p.jid = identity(m, kListed);
  p.phoneNumber = identity(m, kPhone);
  p.lid = identity(m, kLid);
  p.isAdmin = (m.flags & kAdmin) != 0;
  p.isSuperAdmin = (m.flags & kSuperAdmin) != 0;
  p.displayName = text_.substr(m.nameAt, m.nameSize);
  return p;
}

std::optional<std::size_t> MemberTable::findUser(std::string_view user) const {
  auto number = plainNumber(user);
  std::uint64_t wanted = number ? *number : kText;
  auto userOf = [this](std::uint32_t entry) { return members_[entry >> 2].user[entry & 3]; };
  auto it = std::ranges::lower_bound(byUser_, 0, {}, [&](std::uint32_t entry) {
    return compareUser(userOf(entry), wanted, user);
  });
  if (it == byUser_.end() || compareUser(userOf(*it), wanted, user) != 0) return std::nullopt;
  return *it >> 2;
}

std::optional<std::size_t> MemberTable::findNumber(std::int64_t number) const {
  const std::string digits = std::to_string(number);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    for (std::uint64_t user : members_[i].user) {
      bool names = (user & kText) != 0 ? namesNumber(text(user), digits, number)
                                       : number > 0 && user == static_cast<std::uint64_t>(number);
      if (names) return i;
    }
  }
  return std::nullopt;
}

bool operator==(const MemberTable& a, const MemberTable& b) {
  return a.hash_ == b.hash_ && bytesOf(a.members_) == bytesOf(b.members_) && a.text_ == b.text_ &&
         a.servers_ == b.servers_;
}

std::shared_ptr<const MemberTable> MemberTables::intern(MemberTable table) {
  const std::size_t hash = table.hash();
  MutexLock g(mu_);
  auto [first, last] = byHash_.equal_range(hash);
  for (auto it = first; it != last; ++it) {
    if (auto held = it->second.lock(); held && *held == table) return held;
  }
  if (byHash_.size() >= sweepAt_) {
    std::erase_if(byHash_, [](const auto& entry) { return entry.second.expired(); });
    sweepAt_ = std::max<std::size_t>(64, byHash_.size() * 2);
  }
  auto made = std::make_shared<const MemberTable>(std::move(table));
  byHash_.emplace(hash, made);
  return made;
}

std::size_t MemberTables::size() const {
  MutexLock g(mu_);
  return byHash_.size();
}

}  // namespace bw
