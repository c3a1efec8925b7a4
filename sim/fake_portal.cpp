/*
 * Plays the portal's side of a web login: a query is decoded, judged against the accounts and
 * recorded, then, after any delay, turned into a session at the linked router before the result
 * page goes out. The verdict and the router pointer are fixed at arrival, so later changes do not
 * touch a waiting request. Success and failure both answer 200 and differ only in the page text.
 * One mutex guards accounts, router pointer and in-flight counts, and it is released before the
 * router is called.
 */
#include "sim/fake_portal.h"

#include "sim/fake_router.h"

namespace sim {
namespace {

const char kContentType[] = "application/xhtml+xml; charset=utf-8";

// -1 for anything but a hex digit, which lets formDecode tell a bad escape from the digit 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a malformed escape stays as
// it is.
std::string formDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, the letter "J".
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      // A "%" without two hex digits lands here alone, and what follows it is decoded as usual:
      // "%2+" becomes "%2 ".
      out += text[i];
    }
  }
  return out;
}

// Splits on the raw "&" and "=" before decoding, so that an escaped "%26" or "%3D" stays inside
// its value. "a=1&&b" gives a = "1" and b = "", and a repeated name keeps each of its values.
std::multimap<std::string, std::string> formParams(const std::string& query) {
  std::multimap<std::string, std::string> params;
  std::size_t pos = 0;
  while (pos < query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(pos, end - pos);
    if (!pair.empty()) {
      const auto equals = pair.find('=');
      params.emplace(formDecode(pair.substr(0, equals)), equals == std::string::npos
                                                             ? std::string()
                                                             : formDecode(pair.substr(equals + 1)));
    }
    pos = end + 1;
  }
  return params;
}

std::string page(const std::string& text) {
  return "<html><head><title>Portal</title></head><body><p>" + text + "</p></body></html>";
}

}  // namespace

FakePortal::FakePortal(const TestCertificates& certificates, PeerOptions options)
    : peer_([&] {
        options.certFile = certificates.serverCertFile;
        options.keyFile = certificates.serverKeyFile;
        return options;
      }()) {
  peer_.server().Get("/webradius", [this](const httplib::Request& req, httplib::Response& res) {
    // Comes first so that the wait below counts as under way; the destructor counts down on the
    // early return too.
    InFlight underWay(*this);
    PortalRequest record;
    record.request = ReceivedRequest::from(req);
    // Decoded here: the server's own parsing leaves "+" as it is.
    record.params = formParams(record.request.rawQuery);
    const std::string user = record.param("usrname");
    const std::string mac = record.param("usrmac");
    FakeRouter* router = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto account = accounts_.find(user);
      // The MAC is required as well as the user name, even with no accounts set; in that mode the
      // password is not looked at.
      record.accepted = !user.empty() && !mac.empty() &&
                        (accounts_.empty() ||
                         (account != accounts_.end() && account->second == record.param("passwd")));
      router = router_;
    }
    const bool accepted = record.accepted;
    // Built before `record` is moved away. The id 0 asks the router to assign one.
    AuthSession session{0, mac, user, record.param("usrip")};
    requests_.add(std::move(record));
    if (!peer_.awaitTurn("webradius") || peer_.answeredWithRedirect("webradius", res)) return;
    // After the wait, so that a redirected request adds no session, and before the send, so that
    // the session is there once the client reads of its success.
    if (accepted && router != nullptr) router->addSession(session);
    peer_.send(res, 200, page(accepted ? "Authentication succeeded" : "Authentication failed"),
               kContentType);
  });
  // The page the agent names as its success and failure redirect.
  peer_.server().Get("/done", [this](const httplib::Request&, httplib::Response& res) {
    peer_.send(res, 200, page("Welcome"), kContentType);
  });
  peer_.server().set_error_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.method != "GET" || (req.path != "/webradius" && req.path != "/done"))
      stray_.add(ReceivedRequest::from(req));
  });
  peer_.start();
}

FakePortal::~FakePortal() { peer_.stop(); }

FakePortal::InFlight::InFlight(FakePortal& portal) : portal_(portal) {
  std::lock_guard lock(portal_.mutex_);
  // Count and peak change under one lock, so no overlap of requests is missed.
  if (++portal_.inFlight_ > portal_.mostInFlight_) portal_.mostInFlight_ = portal_.inFlight_;
}

FakePortal::InFlight::~InFlight() {
  std::lock_guard lock(portal_.mutex_);
  --portal_.inFlight_;
}

std::size_t FakePortal::inFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

std::size_t FakePortal::mostInFlight() const {
  std::lock_guard lock(mutex_);
  return mostInFlight_;
}

// A null pointer unlinks: accepted requests then get the page but add no session.
void FakePortal::linkRouter(FakeRouter* router) {
  std::lock_guard lock(mutex_);
  router_ = router;
}

void FakePortal::setAccounts(std::map<std::string, std::string> userToPassword) {
  std::lock_guard lock(mutex_);
  accounts_ = std::move(userToPassword);
}

// The first account added ends the mode that accepts every user; adding a known user replaces the
// password.
void FakePortal::addAccount(const std::string& user, const std::string& password) {
  std::lock_guard lock(mutex_);
  accounts_[user] = password;
}

}  // namespace sim
