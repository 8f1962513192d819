// What a session store holds in memory of people: contacts by identity
// without device part, and which LID belongs to which phone number (one LID a
// phone number and one phone number a LID, as the stores' tables keep them).
// Both backends' stores answer their lookups from it.
//
// Keys are identities without device part, as texts. Not thread-safe: the
// store that holds it guards it with its own lock.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "wa/jid.hpp"
#include "wa/store.hpp"

namespace bw::wa {

class ContactCache {
 public:
  // The contact stored under `key`, or null.
  const ContactInfo* find(const std::string& key) const;
  // The contact stored under `key`, a blank one made when there is none.
  ContactInfo& entry(const std::string& key) { return contacts_[key]; }
  void forgetContacts() { contacts_.clear(); }
  void forgetAll();

  // The contact of `jid`; a LID's contact is its phone number's when only
  // that one is stored, and the reverse. `found` false when unknown.
  ContactInfo contact(const Jid& jid) const;
  std::vector<Contact> contacts() const;

  // An empty Jid when unknown.
  Jid phoneForLid(const Jid& lid) const;
  Jid lidForPhone(const Jid& phone) const;

  // Whether `lid` is mapped to `phone` already.
  bool maps(const std::string& lid, const std::string& phone) const;
  // Maps `lid` to `phone`, dropping what either was mapped to before.
  void keepLidMapping(const std::string& lid, const std::string& phone);

 private:
  std::unordered_map<std::string, ContactInfo> contacts_;
  std::unordered_map<std::string, std::string> phoneByLid_;
  std::unordered_map<std::string, std::string> lidByPhone_;
};

}  // namespace bw::wa
