// SPDX-License-Identifier: MIT
// A frame server built without TLS: TLS options are refused by name.
#include "tls_server.h"

namespace olmixsim::server {

std::unique_ptr<TlsServer> make_tls_server(const std::string&, const std::string&, const std::string&,
                                           std::string& why) {
    why = "TLS is not built into this program";
    return nullptr;
}

}  // namespace olmixsim::server
