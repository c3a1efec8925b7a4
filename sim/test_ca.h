// A throw-away certificate authority for tests, the benchmarks and the demo.
//
// Makes a CA and one server certificate for "localhost" and 127.0.0.1
// (signed by the CA) and writes them as PEM files into a directory. Point the
// agent's SSL_CERT_FILE at caFile so it verifies the fake peers for real.
#pragma once

#include <string>

namespace sim {

struct TestCertificates {
  std::string caFile;          // CA certificate (PEM)
  std::string serverCertFile;  // server certificate (PEM)
  std::string serverKeyFile;   // server private key (PEM)
};

// Writes ca.pem, server.pem and server-key.pem into `directory` (which must
// exist). Throws std::runtime_error on failure.
TestCertificates makeTestCertificates(const std::string& directory);

}  // namespace sim
