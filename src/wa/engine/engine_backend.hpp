// The real WhatsApp network, through the engine process (engine_link.hpp): a
// wa::Backend whose stores are EngineStores in the accounts' session databases
// and whose clients forward every request to the engine with its deadline.
// Events reach each client's handler on the link's delivery thread, in the
// order the engine reported them. When the engine dies, every client that was
// connected reports Disconnected; once the engine runs again, each client that
// was asked to connect (and has not been disconnected or logged out since)
// connects again from its stored credentials, so linked accounts resume
// without a new scan.
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/thread_annotations.hpp"
#include "wa/backend.hpp"
#include "wa/engine/engine_link.hpp"

namespace bw::wa::engine {

class EngineBackend final : public Backend {
 public:
  // REQUIRES: `clock` and `log` outlive the backend and its clients' requests.
  EngineBackend(Clock& clock, Log& log, std::filesystem::path dataDir, EngineCommand command,
                StartEngine start);
  ~EngineBackend() override;

  void setDeviceProps(const DeviceProps& props) override;
  Result<std::shared_ptr<Store>> openStore(std::string_view accountId) override;
  Result<std::shared_ptr<Client>> newClient(std::shared_ptr<Store> store, EventHandler handler,
                                            ClientOptions options) override;

  EngineLink& link() { return *link_; }

 private:
  Clock& clock_;
  Log& log_;
  const std::filesystem::path dataDir_;
  // Shared with the clients, which hold it weakly: a client that outlives the
  // backend fails its requests instead of reaching a link that is gone.
  std::shared_ptr<EngineLink> link_;
  Mutex mu_;
  DeviceProps props_ BW_GUARDED_BY(mu_);
};

}  // namespace bw::wa::engine
