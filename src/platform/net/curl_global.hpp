// libcurl's process-wide set-up, done once for every curl user of the service (the HTTP
// client, the mail client): curl_global_init is not safe to run while another thread uses
// curl, so it runs exactly once, before the first handle is made. Safe from any thread.
#pragma once

namespace kestrane::platform::net {

// Initialises libcurl the first time it is called; later calls return at once.
void curl_global_once();

}  // namespace kestrane::platform::net
