#include "sim/fake_portal.h"

#include "sim/fake_router.h"

namespace sim {
namespace {

const char kContentType[] = "application/xhtml+xml; charset=utf-8";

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
    PortalRequest record;
    record.request = ReceivedRequest::from(req);
    record.params.insert(req.params.begin(), req.params.end());
    const std::string user = record.param("usrname");
    const std::string mac = record.param("usrmac");
    FakeRouter* router = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto account = accounts_.find(user);
      record.accepted = !user.empty() && !mac.empty() &&
                        (accounts_.empty() ||
                         (account != accounts_.end() && account->second == record.param("passwd")));
      router = router_;
    }
    const bool accepted = record.accepted;
    AuthSession session{0, mac, user, record.param("usrip")};
    requests_.add(std::move(record));
    if (!peer_.awaitTurn("webradius")) return;
    if (accepted && router != nullptr) router->addSession(session);
    peer_.send(res, 200, page(accepted ? "Authentication succeeded" : "Authentication failed"),
               kContentType);
  });
  // The page the agent names as its success and failure redirect.
  peer_.server().Get("/done", [this](const httplib::Request&, httplib::Response& res) {
    peer_.send(res, 200, page("Welcome"), kContentType);
  });
  peer_.server().set_error_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.method != "GET" || (req.path != "/webradius" && req.path != "/done")) stray_.add(ReceivedRequest::from(req));
  });
  peer_.start();
}

FakePortal::~FakePortal() { peer_.stop(); }

void FakePortal::linkRouter(FakeRouter* router) {
  std::lock_guard lock(mutex_);
  router_ = router;
}

void FakePortal::setAccounts(std::map<std::string, std::string> userToPassword) {
  std::lock_guard lock(mutex_);
  accounts_ = std::move(userToPassword);
}

void FakePortal::addAccount(const std::string& user, const std::string& password) {
  std::lock_guard lock(mutex_);
  accounts_[user] = password;
}

}  // namespace sim
