// The product's panel API: plugs every area's routes into the App's panel, each
// area given the parts of the App it works on. The App does this once, while it
// is built; the simulated network's control routes are not among them (whoever
// makes that network plugs them in, see web/routes_sim.hpp).
#pragma once

namespace bw {

class App;

// REQUIRES: called once, before serving.
void registerRoutes(App& app);

}  // namespace bw
