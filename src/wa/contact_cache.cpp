/*
 * Answers lookups of people from hash maps: one holds the contacts, the other two hold the mapping
 * of LID and phone number, one for each direction. Lookups by Jid drop the device part first,
 * since the keys carry none.
 */
#include "wa/contact_cache.hpp"

namespace bw::wa {

namespace {

Jid jidOr(const std::string& text) {
  auto parsed = parseJid(text);
  return parsed ? *parsed : Jid{};
}

}  // namespace

const ContactInfo* ContactCache::find(const std::string& key) const {
  auto it = contacts_.find(key);
  return it == contacts_.end() ? nullptr : &it->second;
}

void ContactCache::forgetAll() {
  contacts_.clear();
  phoneByLid_.clear();
  lidByPhone_.clear();
}

ContactInfo ContactCache::contact(const Jid& jid) const {
  std::string key = jid.withoutDevice().str();
  if (const ContactInfo* known = find(key)) return *known;
  // Nothing is stored under the jid's own key, so its other identity is tried: a LID goes through
  // phoneByLid_, anything else through lidByPhone_.
  const auto& other = jid.isLid() ? phoneByLid_ : lidByPhone_;
  if (auto o = other.find(key); o != other.end()) {
    if (const ContactInfo* known = find(o->second)) return *known;
  }
  return ContactInfo{};
}

std::vector<Contact> ContactCache::contacts() const {
  std::vector<Contact> out;
  out.reserve(contacts_.size());
  for (const auto& [key, info] : contacts_) out.push_back(Contact{jidOr(key), info});
  return out;
}

Jid ContactCache::phoneForLid(const Jid& lid) const {
  auto it = phoneByLid_.find(lid.withoutDevice().str());
  return it == phoneByLid_.end() ? Jid{} : jidOr(it->second);
}

Jid ContactCache::lidForPhone(const Jid& phone) const {
  auto it = lidByPhone_.find(phone.withoutDevice().str());
  return it == lidByPhone_.end() ? Jid{} : jidOr(it->second);
}

bool ContactCache::maps(const std::string& lid, const std::string& phone) const {
  auto known = phoneByLid_.find(lid);
  return known != phoneByLid_.end() && known->second == phone;
}

void ContactCache::keepLidMapping(const std::string& lid, const std::string& phone) {
  // The two maps must stay mirror images. With L1 and P1 mapped, keeping L1 with P2 erases P1 from
  // lidByPhone_ before the writes; otherwise P1 would still lead to L1.
  if (auto old = lidByPhone_.find(phone); old != lidByPhone_.end() && old->second != lid) {
    phoneByLid_.erase(old->second);
  }
  if (auto old = phoneByLid_.find(lid); old != phoneByLid_.end() && old->second != phone) {
    lidByPhone_.erase(old->second);
  }
  phoneByLid_[lid] = phone;
  lidByPhone_[phone] = lid;
}

}  // namespace bw::wa
