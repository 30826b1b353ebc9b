// The check of the service's certificate against its host name that the SOAP runtime makes in its
// connect, for a connection that the runtime made to an address of that name (it checks against
// the host it was given, the address, only when told not to skip the check).
#pragma once

#include <openssl/ssl.h>

namespace Core {

// Null when the certificate the server presented on the connection names `host` as the runtime
// requires: a DNS or IP Address entry of its subject's alternative names, or else one of its
// subject's common names, that matches the host as the runtime matches a pattern (letter case
// aside, '*' any run of characters, '-' any one), a common name "*.<rest>" also any host whose
// part from its first dot matches ".<rest>". Otherwise the detail of the runtime's fault.
const char* CertificateHostFault(SSL* ssl, const char* host);

}  // namespace Core
