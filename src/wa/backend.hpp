// A WhatsApp backend: opens the session store of an account and makes clients
// on it. The program holds one backend for the whole process and knows it only
// through this interface. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "wa/client.hpp"
#include "wa/events.hpp"
#include "wa/store.hpp"

namespace bw::wa {

// What every linked device registers itself as (set once, before connecting).
struct DeviceProps {
  std::string osName;    // shown on the phone, e.g. "Brasswick"
  int platformType = 7;  // WhatsApp's companion platform type; 7 = DESKTOP
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual void setDeviceProps(const DeviceProps& props) = 0;

  // Opens the session store of account `accountId` in its session database
  // (<data>/wa-<accountId>.db, see session_db.hpp) and brings the backend's
  // tables up to date. Fails for an id outside A-Z a-z 0-9 _ - or when the
  // database cannot be opened or upgraded. The store closes its database when
  // its last holder lets go of it.
  [[nodiscard]] virtual Result<std::shared_ptr<Store>> openStore(std::string_view accountId) = 0;

  // Makes a client on a store opened by this backend; `handler` receives the
  // client's events. Fails for a store of another backend.
  [[nodiscard]] virtual Result<std::shared_ptr<Client>> newClient(std::shared_ptr<Store> store,
                                                                  EventHandler handler,
                                                                  ClientOptions options) = 0;
};

}  // namespace bw::wa
