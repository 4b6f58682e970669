// The routes of the cloud stand-in: the signed cloud API under /api and the test routes under
// /sim (see nimbo-sim --help).
#pragma once

#include <httplib.h>

#include "nimboStore.h"

namespace nimbo {

// Serves every GET and POST of server from store.
void installRoutes(httplib::Server& server, Store& store);

}  // namespace nimbo
