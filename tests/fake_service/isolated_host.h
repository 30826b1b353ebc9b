// A private view of the host for end-to-end tests: a mount namespace of this process in
// which /tmp is a fresh tmpfs and /etc and /var are writable overlays, so a test can map
// host names, trust a test CA and write /etc/vexholm or /var/log without touching the host.
// A checkout, build tree or working folder below /tmp stays visible at its path.
#pragma once

#include <string>
#include <vector>

namespace ServiceTest {

// Call while the process has one thread; the children it starts later share the view.
// Returns an empty text, or why the view could not be made (no root, no namespaces).
std::string IsolateHost();

// Maps each name to the address (after any earlier line of it) in /etc/hosts.
void MapHostNames(const std::vector<std::string>& names, const std::string& address = "127.0.0.1");
// Adds a CA certificate to the system's bundle, /etc/ssl/certs/ca-certificates.crt.
void TrustCertificate(const std::string& pemFile);

}  // namespace ServiceTest
