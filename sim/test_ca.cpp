/*
 * Creates P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files for test
 * servers and their clients. One entry point makes a CA with a first server certificate, another
 * loads that CA back from its files to sign a further one, and the third makes a certificate that
 * signs itself. They share makeCert() for building and signing, and check() turns a failed step
 * into a std::runtime_error.
 */
#include "sim/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace sim {
namespace {

// With this and the next deleter, keys and certificates are freed on each way out, including when
// check() throws halfway.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from the certificates in this context: "hash" digests the subject's
  // public key, so that key must be set before the extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate stores its own copy (-1 appends it), so the extension made here still has to
  // be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer and issuerKey, passed together, make the certificate self-signed. The order of
// steps matters: the subject before the issuer name, the public key before the extensions, and the
// signature last.
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
              bool isCa, const ServerCertificateOptions& options = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both limits are offsets in seconds from the current time; a negative value lies in the past,
  // so a notAfter below zero gives an expired certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), options.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.notAfterSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // When self-signed, the issuer name is copied from this certificate's own subject, which is why
  // the subject is filled in first.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCa) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    // Takes OpenSSL's notation, such as "DNS:localhost". Text that OpenSSL cannot parse makes
    // addExtension() throw.
    addExtension(cert.get(), signer, NID_subject_alt_name, options.subjectAltName.c_str());
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // The signature covers everything set above, so later changes would invalidate it. X509_sign
  // returns the signature's size, hence the test for more than zero.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// Writes the certificate if there is one, otherwise the key; given both, it ignores the key. No
// cipher is passed, so readPem() can load the key without a passphrase. An existing file is
// overwritten.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "cannot write PEM file");
  bool ok = cert ? PEM_write_X509(file, cert) == 1
                 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before the check, so a throw does not leak the handle.
  std::fclose(file);
  check(ok, "PEM write");
}

// Works for certificates and keys alike because OpenSSL's PEM readers take the same four
// arguments. The returned T owns the object that was read.
template <typename T, typename Read>
T readPem(const std::string& path, Read read) {
  FILE* file = std::fopen(path.c_str(), "r");
  check(file != nullptr, "cannot read PEM file");
  T value(read(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  check(value != nullptr, "PEM read");
  return value;
}

}  // namespace

// The directory must already exist, since opening a file does not create it. The serials 1 and 2
// are fixed here; later certificates draw theirs from the counter below.
TestCertificates makeTestCertificates(const std::string& directory, const std::string& caName) {
  Key caKey = makeKey();
  Cert ca = makeCert(caKey.get(), caName.c_str(), nullptr, nullptr, 1, true);
  Key serverKey = makeKey();
  Cert server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), 2, false);
  TestCertificates files{directory + "/ca.pem", directory + "/server.pem",
                         directory + "/server-key.pem", directory + "/ca-key.pem"};
  writePem(files.caFile, ca.get(), nullptr);
  writePem(files.caKeyFile, nullptr, caKey.get());
  writePem(files.serverCertFile, server.get(), nullptr);
  writePem(files.serverKeyFile, nullptr, serverKey.get());
  return files;
}

// Incremented before use, so the first certificate gets 101, clear of the fixed 1 and 2. It is
// atomic so that parallel callers get different serials, but it starts over in each process.
static std::atomic<long> serial{100};

TestCertificates makeServerCertificate(const TestCertificates& authority,
                                       const std::string& directory, const std::string& name,
                                       const ServerCertificateOptions& options) {
  Cert ca = readPem<Cert>(authority.caFile, PEM_read_X509);
  Key caKey = readPem<Key>(authority.caKeyFile, PEM_read_PrivateKey);
  Key serverKey = makeKey();

  Cert server = makeCert(serverKey.get(), options.commonName.c_str(), ca.get(), caKey.get(),
                         ++serial, false, options);
  // Starts from the authority's paths, so the result still names the same CA files, and replaces
  // just the server pair. The name "b" gives b.pem and b-key.pem; "server" or "ca" in the
  // authority's own directory would overwrite its files.
  TestCertificates files = authority;
  files.serverCertFile = directory + "/" + name + ".pem";
  files.serverKeyFile = directory + "/" + name + "-key.pem";
  writePem(files.serverCertFile, server.get(), nullptr);
  writePem(files.serverKeyFile, nullptr, serverKey.get());
  return files;
}

TestCertificates makeSelfSignedCertificate(const std::string& directory, const std::string& name,
                                           const ServerCertificateOptions& options) {
  Key key = makeKey();
  Cert cert =
      makeCert(key.get(), options.commonName.c_str(), nullptr, nullptr, ++serial, false, options);
  TestCertificates files;
  files.serverCertFile = directory + "/" + name + ".pem";
  files.serverKeyFile = directory + "/" + name + "-key.pem";
  // The certificate is its own issuer, so a client that should accept it has to be given this same
  // file as its CA. There is no separate CA key, and caKeyFile is not set.
  files.caFile = files.serverCertFile;
  writePem(files.serverCertFile, cert.get(), nullptr);
  writePem(files.serverKeyFile, nullptr, key.get());
  return files;
}

}  // namespace sim
