// The program-wide data store: one current Global snapshot, loaded from
// "global.json" in the data folder at start and replaced only through
// updateGlobal, which copies, changes, normalises, saves and publishes, in that
// order. The AI service key is plain in memory and protected in the file; it is
// protected when it changes, and an unchanged key is written in the form it has.
//
// Thread safety: every member may be called from any thread. One lock (the global
// lock) guards the current snapshot and is held by updateGlobal across the file
// write, so changes never interleave; getGlobal takes it only to copy the
// reference and may wait for a write in progress. A published snapshot is never
// modified and may be read without the lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/secret_box.hpp"
#include "core/thread_annotations.hpp"
#include "global/global.hpp"

namespace bw {

class GlobalStore {
 public:
  using Change = std::function<Result<void>(Global&)>;

  // Starts with the values in force before any file is read (a default Global).
  // REQUIRES: `log` and `secrets` outlive the store.
  GlobalStore(std::filesystem::path dataDir, Log& log, SecretBox& secrets);

  GlobalStore(const GlobalStore&) = delete;
  GlobalStore& operator=(const GlobalStore&) = delete;

  // Reads "global.json" once at start. A missing or unreadable file leaves the
  // values in force silently; a corrupt one logs one line and leaves them too, the
  // file moved aside (keepDamagedFile). A stored key in the protected form that
  // cannot be turned back here is kept as stored, logged, and marked
  // aiKeyUnreadable; a key stored in the clear is taken as the key itself and
  // written protected at the next update (in the clear again when it cannot be).
  void loadGlobal();

  // The current snapshot.
  std::shared_ptr<const Global> getGlobal() const;

  // Runs `change` on a private copy of the current snapshot. An error from it is
  // returned and nothing changes. Otherwise the copy is normalised, written to
  // "global.json" and published; when protecting a changed key ("AI 密钥加密失败：…")
  // or writing fails, the error is returned and the old snapshot stays in force.
  [[nodiscard]] Result<std::shared_ptr<const Global>> updateGlobal(const Change& change);

 private:
  // The key as written in the file, and the key it stands for ("" when it could
  // not be turned back here).
  struct StoredKey {
    std::string plain;
    std::string stored;
    bool isProtected = false;
  };

  // Writes `g`; returns the stored form of its key.
  Result<StoredKey> save(const Global& g) BW_REQUIRES(mu_);

  const std::filesystem::path file_;
  Log& log_;
  SecretBox& secrets_;
  mutable Mutex mu_;  // the global lock
  std::shared_ptr<const Global> current_ BW_GUARDED_BY(mu_);
  StoredKey key_ BW_GUARDED_BY(mu_);
};

}  // namespace bw
