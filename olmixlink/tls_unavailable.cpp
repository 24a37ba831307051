// SPDX-License-Identifier: MIT
// A link library built without TLS: "tls:" addresses are refused by name.
#include "tls.h"

namespace olmixlink {

uint16_t make_tls_client(const OlmixLinkTls*, std::shared_ptr<const TlsClient>&, std::string& why) {
    why = "TLS is not built into this link library";
    return OLMIX_LINK_TLS_UNAVAILABLE;
}

}  // namespace olmixlink
