// The simulated network's control routes (demo mode and tests), under /api/sim/:
// act as the phones — scan QR codes, confirm pairing codes, post, change members,
// admins and address books, cause faults — and read the world and what the
// program did on it. They are not part of the product's route table: whoever
// made the network plugs them in (Panel::handleExtra), and without a simulated
// network they answer like any unknown API path. Phone numbers are digits
// without "+"; a group is named by its id ("120363…", with or without "@g.us") or
// its subject. All need a signed-in session; the handlers may run on many
// threads at once.
#pragma once

#include "account/accounts.hpp"
#include "wa/sim/network.hpp"
#include "web/panel.hpp"

namespace bw::web {

// REQUIRES: called before serving; `accounts` and `network` outlive the panel's serving.
void registerSimRoutes(Panel& panel, const Accounts& accounts, wa::sim::Network& network);

}  // namespace bw::web
