// A throw-away certificate authority for tests, the benchmarks and the demo.
//
// Makes a CA and one server certificate for "localhost" and 127.0.0.1
// (signed by the CA) and writes them as PEM files into a directory. Point the
// agent's SSL_CERT_FILE at caFile so it verifies the fake peers for real.
// Further server certificates from the same CA (another name, a validity
// in the past or the future) are made the same way, for tests of refusals,
// and self-signed ones as routers make for themselves.
#pragma once

#include <string>

namespace sim {

struct TestCertificates {
  std::string caFile;          // CA certificate (PEM)
  std::string serverCertFile;  // server certificate (PEM)
  std::string serverKeyFile;   // server private key (PEM)
  std::string caKeyFile;       // CA private key (PEM), to sign further certificates
};

struct ServerCertificateOptions {
  std::string commonName = "localhost";
  std::string subjectAltName = "DNS:localhost,IP:127.0.0.1,IP:::1";
  // Validity, from now; both in the past make an expired certificate.
  long notBeforeSeconds = -3600;
  long notAfterSeconds = 7L * 24 * 3600;
};

// Writes ca.pem, server.pem and server-key.pem into `directory` (which must
// exist). Throws std::runtime_error on failure.
TestCertificates makeTestCertificates(const std::string& directory,
                                      const std::string& caName = "nas-agent test CA");

// A further server certificate signed by `authority`'s CA, written as
// NAME.pem and NAME-key.pem into `directory`; caFile and caKeyFile stay
// those of `authority`. Throws std::runtime_error on failure.
TestCertificates makeServerCertificate(const TestCertificates& authority,
                                       const std::string& directory, const std::string& name,
                                       const ServerCertificateOptions& options);

// A self-signed server certificate, as a router makes one for itself (no
// CA behind it), written as NAME.pem and NAME-key.pem into `directory`; the
// result's caFile is the certificate itself, caKeyFile empty. Throws
// std::runtime_error on failure.
TestCertificates makeSelfSignedCertificate(const std::string& directory, const std::string& name,
                                           const ServerCertificateOptions& options);

}  // namespace sim
