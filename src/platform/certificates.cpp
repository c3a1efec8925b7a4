/*
 * Parses certificates with OpenSSL and copies what is wanted into plain strings, so no OpenSSL
 * object outlives a call. The DER and PEM readers differ only in how they decode; both hand the
 * certificate to factsOf, which gathers the pin, subject, names, expiry and fingerprint.
 * isPublicKeyPin checks the same pin form that publicKeyPin writes, and certificateFileProblem
 * tests a file without keeping its content. Each parse is followed by clearing this thread's
 * OpenSSL error queue.
 */
#include "platform/certificates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/crypto.h"

namespace nas {
namespace {

struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using Cert = std::unique_ptr<X509, CertFree>;

constexpr std::size_t kPinDigestBytes = 32;
// A CA bundle is some hundreds of KiB; anything far beyond is no such file.
constexpr std::size_t kMostCertificateFileBytes = 16u << 20;

// Gives the raw digest bytes, not hex; an empty result means failure, which publicKeyPin notices
// by the size.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return std::string();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Encodes the key in two passes: the first call, without a buffer, only measures, and the second
// writes into a buffer of that size. Every failure gives an empty text, which factsOf takes as an
// unusable certificate.
std::string publicKeyPin(X509* cert) {
  X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  const int length = key != nullptr ? i2d_X509_PUBKEY(key, nullptr) : 0;
  if (length <= 0) return std::string();
  std::string der(static_cast<std::size_t>(length), '\0');
  // i2d_X509_PUBKEY moves this pointer past what it wrote, so it has to be a separate variable
  // from the start of the buffer.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_PUBKEY(key, &out) != length) return std::string();
  const std::string digest = sha256(der);
  if (digest.size() != kPinDigestBytes) return std::string();
  return std::string(kPinPrefix) + base64Encode(digest);
}

std::string subjectText(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0)
    return std::string();
  char* data = nullptr;
  // The data still belongs to the BIO, so it is copied into the string before the BIO is freed on
  // return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::vector<std::string> alternativeNames(X509* cert) {
  std::vector<std::string> found;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // A certificate without the extension, or with one that cannot be decoded, gives an empty list
  // rather than a failure.
  if (!names) return found;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    int type = 0;
    const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    if (value == nullptr) continue;
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const std::size_t length = static_cast<std::size_t>(ASN1_STRING_length(value));
    if (type == GEN_DNS) {
      found.push_back("DNS:" + std::string(bytes, length));
    } else if (type == GEN_IPADD && (length == 4 || length == 16)) {
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text) != nullptr)
        found.push_back(std::string("IP:") + text);
    } else if (type == GEN_EMAIL) {
      found.push_back("email:" + std::string(bytes, length));
    } else if (type == GEN_URI) {
      found.push_back("URI:" + std::string(bytes, length));
    }
  }
  return found;
}

std::string utcText(const ASN1_TIME* time) {
  std::tm parts{};
  // The null check matters because ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would then pass for the expiry.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::string();
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) return std::string();
  return text;
}

std::string fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return std::string();
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // Colons go between pairs only, so 32 bytes give 64 digits and 31 colons, 95 characters.
    if (i > 0) text.push_back(':');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

std::optional<CertificateFacts> factsOf(X509* cert) {
  if (cert == nullptr) return std::nullopt;
  CertificateFacts facts;
  facts.pin = publicKeyPin(cert);
  // The pin is the one fact that must be there; the others may stay empty without the certificate
  // being turned down.
  if (facts.pin.empty()) return std::nullopt;
  facts.subject = subjectText(cert);
  facts.names = alternativeNames(cert);
  facts.notAfter = utcText(X509_get0_notAfter(cert));
  // The comparison is negative when the time is not after now. It gives 0 for a time it cannot
  // read, which leaves expired false.
  facts.expired = X509_cmp_current_time(X509_get0_notAfter(cert)) < 0;
  facts.sha256Fingerprint = fingerprint(cert);
  return facts;
}

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::optional<CertificateFacts> certificateFactsFromDer(std::string_view der) {
  // d2i_X509 advances the pointer it is given, hence a local copy.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  Cert cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  ERR_clear_error();
  return factsOf(cert.get());
}

std::optional<CertificateFacts> certificateFactsFromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A failed read leaves its reasons queued on this thread, where the next
  // TLS call on it would find them.
  ERR_clear_error();
  return factsOf(cert.get());
}

bool isPublicKeyPin(std::string_view text) {
  if (!text.starts_with(kPinPrefix)) return false;
  text.remove_prefix(kPinPrefix.size());
  // 32 bytes: ten groups of four characters, then three and one "=".
  if (text.size() != 44 || text.back() != '=') return false;
  // Stops before the final "=", which is already checked and is not in the alphabet tested here.
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (!isBase64Character(text[i])) return false;
  // The last character before "=" carries two bits of padding, which must
  // be zero in the one encoding curl compares against.
  static const std::string_view kLastWithZeroBits = "AEIMQUYcgkosw048";
  // 43 characters carry 258 bits, two more than 32 bytes need. "A" is 000000 and "E" is 000100, so
  // both pass; "B" is 000001 and is refused.
  return kLastWithZeroBits.find(text[42]) != std::string_view::npos;
}

std::optional<std::string> certificateFileProblem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  struct stat status {};
  std::string content;
  // Problems are collected here instead of returned at once, so that every path after a successful
  // open reaches the close.
  std::optional<std::string> problem;
  if (::fstat(fd, &status) != 0) {
    problem = std::strerror(errno);
  } else if (S_ISDIR(status.st_mode)) {
    // A directory can be opened for reading but not read, so it is told apart here, before the
    // read loop.
    problem = "it is a directory";
  } else {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // A signal interrupted the read before any data came; it is simply tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        problem = std::strerror(errno);
        break;
      }
      if (got == 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
      // Checked after each chunk, so an endless source is cut off at most one buffer beyond the
      // limit. Content that passes is at most 16 MiB, which fits the int that BIO_new_mem_buf
      // takes.
      if (content.size() > kMostCertificateFileBytes) {
        problem = "it is larger than " + std::to_string(kMostCertificateFileBytes >> 20) + " MiB";
        break;
      }
    }
  }
  ::close(fd);
  if (problem) return problem;
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // The PEM reader passes over blocks of other kinds, so a private key ahead of the certificate
  // does no harm, while a file with a key alone yields nothing.
  Cert first(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!first) return std::string("it holds no PEM certificate");
  return std::nullopt;
}

}  // namespace nas
