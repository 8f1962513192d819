// The session store of one account: the linked device's identity, the contacts
// the phone shares with it, and what is known about which LID belongs to which
// phone number. Backends keep it in the account's session database.
//
// Every lookup carries a deadline and answers plain values. Thread-safe: any
// thread may call any function; lookups never wait for the client's event
// delivery.
#pragma once

#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "wa/jid.hpp"

namespace bw::wa {

// The stored device. A blank device (no `id`) has not been linked yet.
struct Device {
  Jid id;   // own identity with device number, phone-number form
  Jid lid;  // own LID with device number, when known
  std::string pushName;
  std::string businessName;
  std::string platform;

  bool paired() const { return !id.empty(); }
};

// What the store knows of a person. `fullName` (and `firstName`) come from the
// phone's address book, `pushName` is the name the person chose, `businessName`
// a business account's name.
struct ContactInfo {
  bool found = false;
  std::string firstName;
  std::string fullName;
  std::string pushName;
  std::string businessName;
};

struct Contact {
  Jid jid;
  ContactInfo info;
};

class Store {
 public:
  virtual ~Store() = default;

  // The stored device, or a blank one when none is stored. Fails only when the
  // database fails.
  [[nodiscard]] virtual Result<Device> device(const Deadline& deadline) = 0;

  // Deletes the stored device and what belongs to it (contacts). No device is
  // not an error.
  [[nodiscard]] virtual Result<void> deleteDevice(const Deadline& deadline) = 0;

  // One contact by identity (device part ignored); `found` false when unknown.
  [[nodiscard]] virtual Result<ContactInfo> contact(const Deadline& deadline, const Jid& jid) = 0;

  // Every known contact, in no particular order.
  [[nodiscard]] virtual Result<std::vector<Contact>> contacts(const Deadline& deadline) = 0;

  // The phone-number identity of a LID, or an empty Jid when unknown.
  [[nodiscard]] virtual Result<Jid> phoneForLid(const Deadline& deadline, const Jid& lid) = 0;

  // The LID of a phone-number identity, or an empty Jid when unknown.
  [[nodiscard]] virtual Result<Jid> lidForPhone(const Deadline& deadline, const Jid& phone) = 0;
};

}  // namespace bw::wa
