// Test support for the simulated WhatsApp network: an event recorder for a
// client's handler and a fixture with a temporary data folder, a manual clock
// and a network, plus helpers that open and link accounts.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mutex.hpp"
#include "support/manual_clock.hpp"
#include "support/sandbox.hpp"
#include "wa/sim/network.hpp"

namespace bw::test {

// The name of an event's type: "Connected", "IncomingMessage", ...
std::string eventName(const wa::Event& event);

// Collects the events a client delivers. Thread-safe.
class EventRecorder {
 public:
  void add(const wa::Event& event);

  // Waits (in real time) for the next event of type T after those already
  // taken by next(); fails the test when none comes.
  template <class T>
  T next() {
    T out{};
    bool found = waitFor([&] {
      MutexLock g(mu_);
      for (std::size_t i = cursor_; i < events_.size(); ++i) {
        if (const T* e = std::get_if<T>(&events_[i])) {
          out = *e;
          cursor_ = i + 1;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(found) << "no event of the wanted type; got " << summary();
    return out;
  }

  // Names of all events so far, in order.
  std::vector<std::string> names() const;
  std::string summary() const;
  std::size_t size() const;

 private:
  mutable Mutex mu_;
  std::vector<wa::Event> events_ BW_GUARDED_BY(mu_);
  std::size_t cursor_ BW_GUARDED_BY(mu_) = 0;
};

struct SimAccount {
  std::string id;
  std::shared_ptr<wa::Store> store;
  std::shared_ptr<wa::Client> client;
  std::shared_ptr<EventRecorder> events;
};

class SimFixture : public ::testing::Test {
 protected:
  SimFixture();

  // Opens the account's store and makes a client with a recorder.
  SimAccount open(const std::string& id);
  // Opens, links by QR scan from phone `number` and waits until connected.
  SimAccount linked(const std::string& id, const std::string& number);
  // Adds a phone (with a LID unless hidden/noLid say otherwise).
  void phone(const std::string& number, const std::string& pushName = {}, bool hidden = false,
             const std::string& account = {});
  // Reopens the network on the same folder (a program restart).
  void restart();

  Deadline deadline(std::chrono::seconds limit = std::chrono::seconds(20)) const {
    return Deadline(clock, limit);
  }

  TempDir dir;
  ManualClock clock;
  LogCapture logs;
  Log log;
  std::unique_ptr<wa::sim::Network> net;
  std::shared_ptr<void> idleProbe;  // the network's delivery, for the clock
};

}  // namespace bw::test
