/*
 * Simulates a router's web API behind two POST endpoints. A login checks the credentials, puts
 * fresh random keys into the cookie templates and remembers them as valid; a call must bring such
 * a key in its `sess_key` cookie before answerCall tries the forced answers and then the simulated
 * functions. Sessions sit in a list, with an index from MAC to list position beside it, and the
 * two must change together. One mutex guards this state: answerCall, the listings and the append
 * and erase helpers expect it held, while the waits run without it.
 */
#include "sim/fake_router.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "sim/digest.h"

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

constexpr int kLoginOk = 10000;
constexpr int kLoginRefused = 10001;
constexpr int kSessionExpired = 10014;
constexpr int kCallOk = 30000;
constexpr int kCallFailed = 30001;

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `resultJson` goes in as raw JSON, so a test can script a number, a text or null; only `message`
// is escaped.
std::string resultOnly(const std::string& resultJson, const std::string& message) {
  return "{\"Result\":" + resultJson + ",\"ErrMsg\":" + dump(Json(message)) + "}";
}

// `ok` is lowered on failure and never raised, so one flag can collect several lookups; the caller
// sets it to true first.
std::string textMember(const nlohmann::json& object, const char* name, bool& ok) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    ok = false;
    return {};
  }
  return found->get<std::string>();
}

// "192.168.1.20" -> 3232235796; 0 for anything else.
std::uint32_t ipToInt(const std::string& ip) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t pos = 0;
  while (parts < 4) {
    std::size_t end = ip.find('.', pos);
    const std::string part = ip.substr(pos, end == std::string::npos ? end : end - pos);
    // Three digits at most keep std::stoi from overflowing, and the digit test keeps it from
    // throwing.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) {
      return 0;
    }
    value = value * 256 + static_cast<std::uint32_t>(std::stoi(part) & 0xff);
    ++parts;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return parts == 4 ? value : 0;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Value of the first cookie with exactly this name, "" when there is none. Only the first "=" of a
// pair splits it, so the value may contain more of them.
std::string cookieValue(const std::string& header, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(pos, end - pos);
    // Browsers and clients separate pairs with "; ", so in "a=1; sess_key=xyz" the second pair
    // starts with a space that would spoil the name comparison.
    const auto first = pair.find_first_not_of(' ');
    pair = first == std::string::npos ? std::string() : pair.substr(first);
    const auto equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == name) {
      return pair.substr(equals + 1);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

FakeRouter::FakeRouter(RouterCredentials credentials, const TestCertificates* certificates,
                       PeerOptions options)
    : credentials_(std::move(credentials)),
      bootTime_(static_cast<std::int64_t>(std::time(nullptr))),
      peer_([&] {
        // Without certificates the options go on as the caller set them.
        if (certificates != nullptr) {
          options.certFile = certificates->serverCertFile;
          options.keyFile = certificates->serverKeyFile;
        }
        return options;
      }()) {
  peer_.server().Post("/Action/login", [this](const httplib::Request& req, httplib::Response& res) {
    handleLogin(req, res);
  });
  peer_.server().Post("/Action/call", [this](const httplib::Request& req, httplib::Response& res) {
    handleCall(req, res);
  });
  peer_.server().set_error_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.method != "POST" || (req.path != "/Action/login" && req.path != "/Action/call")) {
      stray_.add(ReceivedRequest::from(req));
    }
  });
  // Only after the routes and the error handler are in place, so that the first request already
  // finds them.
  peer_.start();
}

FakeRouter::~FakeRouter() { peer_.stop(); }

void FakeRouter::handleLogin(const httplib::Request& req, httplib::Response& res) {
  LoginRecord record;
  record.request = ReceivedRequest::from(req);
  // Parses without exceptions: a body that is not JSON gives a discarded value, which is no
  // object, and so the login is refused like one with wrong credentials.
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  bool ok = body.is_object();
  if (ok) {
    const std::string pass = textMember(body, "pass", ok);
    const std::string passwd = textMember(body, "passwd", ok);
    const std::string username = textMember(body, "username", ok);
    // The password has to arrive in both forms, as the MD5 hex digits and as Base64 of the prefix
    // and the password together; one right form is not enough.
    ok = ok && username == credentials_.username && passwd == md5Hex(credentials_.password) &&
         pass == base64(credentials_.loginPrefix + credentials_.password);
  }
  record.credentialsAccepted = ok;

  std::string answer;
  std::vector<std::string> cookies;
  {
    std::lock_guard lock(mutex_);
    if (ok) {
      for (const auto& value : loginCookies_) {
        std::string cookie = value;
        // Each "{key}" gets a key of its own, 16 random bytes as 32 hex digits, so
        // "sess_key={key}" ends up 41 characters long. The loop ends because hex digits cannot
        // form a new placeholder. Keys from earlier logins stay valid.
        while (cookie.find("{key}") != std::string::npos) {
          const std::string key = randomHex(16);
          validKeys_.insert(key);
          record.issuedKeys.push_back(key);
          cookie.replace(cookie.find("{key}"), 5, key);
        }
        cookies.push_back(std::move(cookie));
      }
    }
    // Scripting replaces only the answer's text. Whether keys are issued and cookies sent still
    // depends on the credentials alone, so a login can hand out a working key while reporting a
    // failure.
    if (loginRawBody_) {
      answer = *loginRawBody_;
    } else {
      const std::string result =
          loginResult_ ? *loginResult_ : std::to_string(ok ? kLoginOk : kLoginRefused);
      answer = resultOnly(result, ok ? "Success" : "Incorrect username or password");
    }
  }
  logins_.add(std::move(record));
  if (!peer_.awaitTurn("login") || peer_.answeredWithRedirect("login", res)) return;
  // In cpp-httplib set_header adds a line rather than replacing one, so several cookies each keep
  // their own header.
  for (const auto& cookie : cookies) res.set_header("Set-Cookie", cookie);
  peer_.send(res, 200, std::move(answer));
}

void FakeRouter::handleCall(const httplib::Request& req, httplib::Response& res) {
  CallRecord call;
  call.request = ReceivedRequest::from(req);
  call.cookie = req.get_header_value("Cookie");
  call.sessKey = cookieValue(call.cookie, "sess_key");
  const auto body = nlohmann::json::parse(req.body, nullptr, false);
  // A body that is no JSON object still goes on as a call, with `parsed` false and empty names, so
  // that it is recorded and answered.
  if (body.is_object()) {
    call.parsed = true;
    bool ok = true;
    call.funcName = textMember(body, "func_name", ok);
    call.action = textMember(body, "action", ok);
    auto param = body.find("param");
    if (param != body.end()) call.param = *param;
  }
  {
    std::lock_guard lock(mutex_);
    // Judged at arrival: a key that expires while the call waits still counts for it, though the
    // data in the answer is as of the end of the wait.
    call.keyAccepted = !alwaysExpired_ && validKeys_.count(call.sessKey) > 0;
    mostCallsAtOnce_ = std::max(mostCallsAtOnce_, ++callsUnderWay_);
  }
  calls_.add(call);
  // Counts the call as finished on every way out, the early return below included. Its destructor
  // locks mutex_, so the object must live outside the locked blocks.
  struct Answered {
    FakeRouter& router;
    ~Answered() {
      std::lock_guard lock(router.mutex_);
      --router.callsUnderWay_;
    }
  } answered{*this};
  // The answer reflects the state when it goes out, after any delay.
  if (!peer_.awaitTurn(call.exchange()) || peer_.answeredWithRedirect(call.exchange(), res)) return;
  std::string answer;
  {
    std::lock_guard lock(mutex_);
    answer = answerCall(call);
  }
  peer_.send(res, 200, std::move(answer));
}

// Caller holds mutex_. The order of the tests is the precedence: a refused key beats everything,
// then come the counted forced results, a forced whole body, a lasting forced result and last the
// simulated function.
std::string FakeRouter::answerCall(const CallRecord& call) {
  if (!call.keyAccepted) return resultOnly(std::to_string(kSessionExpired), "Login timeout");
  const std::string exchange = call.exchange();
  if (auto forced = forcedResultsLeft_.find(exchange);
      forced != forcedResultsLeft_.end() && forced->second.second > 0) {
    // Used up one per answer. At 0 the entry stays in the map but no longer matches, so the rules
    // below apply again. A call refused for its key does not use one up.
    --forced->second.second;
    return resultOnly(forced->second.first, "Forced");
  }
  if (auto forced = forcedAnswers_.find(exchange); forced != forcedAnswers_.end()) {
    return forced->second;
  }
  if (auto forced = forcedResults_.find(exchange); forced != forcedResults_.end()) {
    return resultOnly(forced->second, "Forced");
  }
  if (exchange == "monitor_lanip/show") return lanListing();
  if (exchange == "ppp_online/show") {
    // Stays empty when KEYWORDS is missing or not a text, and an empty keyword lists every
    // session.
    std::string keyword;
    if (call.param.is_object()) {
      auto found = call.param.find("KEYWORDS");
      if (found != call.param.end() && found->is_string()) keyword = found->get<std::string>();
    }
    return sessionListing(keyword);
  }
  if (exchange == "ppp_online/kick") {
    // The id must be a JSON integer: 5 is taken, the text "5" is refused.
    auto id = call.param.is_object() ? call.param.find("id") : call.param.end();
    if (!call.param.is_object() || id == call.param.end() || !id->is_number_integer()) {
      return resultOnly(std::to_string(kCallFailed), "Invalid parameter: id");
    }
    const auto wanted = id->get<std::int64_t>();
    for (auto session = sessions_.begin(); session != sessions_.end();) {
      // Taken before the erase, which invalidates `session`. The scan goes on after a match
      // because sessions can be scripted with equal ids.
      auto next = std::next(session);
      if (session->id == wanted) {
        // Called before the erase, while the session can still be read, and with mutex_ held, so a
        // slow observer holds up the router's other work.
        if (sessionObserver_) {
          sessionObserver_(*session,
                           kicksIgnored_ ? SessionChange::kKickIgnored : SessionChange::kKicked);
        }
        if (!kicksIgnored_) eraseSession(session);
      }
      session = next;
    }
    // Also the answer when no session had the id or when kicks are ignored; the caller can tell
    // only from a later listing.
    return resultOnly(std::to_string(kCallOk), "Success");
  }
  return resultOnly(std::to_string(kCallFailed), "Unknown function");
}

// Caller holds mutex_. The text is built once and reused until the devices change, so whatever
// modifies `devices_` must reset the cache, as both setters do.
std::string FakeRouter::lanListing() const {
  if (lanListingCache_) return *lanListingCache_;
  Json rows = Json::array();
  std::int64_t id = 1;
  for (const auto& device : devices_) {
    Json row;
    row["id"] = id;
    // A device without an address has no "ip_addr" member at all, but still an "ip_addr_int" of 0.
    if (device.ip) row["ip_addr"] = *device.ip;
    row["mac"] = device.mac;
    row["comment"] = "";
    row["hostname"] = device.hostname.empty() ? "device-" + std::to_string(id) : device.hostname;
    row["ip_addr_int"] = device.ip ? ipToInt(*device.ip) : 0;
    // These figures follow from the row's id alone, so a rebuilt listing repeats them: id 70 gives
    // 70 * 1307 = 91490, less 90000, a "downrate" of 1490.
    row["downrate"] = (id * 1307) % 90000;
    row["uprate"] = (id * 613) % 20000;
    row["total_down"] = id * 7340032;
    row["total_up"] = id * 1048576;
    row["client_type"] = id % 3 == 0 ? "PC" : "Mobile";
    row["client_device"] = "";
    row["connect_num"] = 3 + id % 40;
    row["auth_type"] = 0;
    row["username"] = "";
    row["online_time"] = 60 * (id % 600);
    row["timestamp"] = bootTime_;
    rows.push_back(std::move(row));
    ++id;
  }
  Json answer;
  answer["Result"] = kCallOk;
  answer["ErrMsg"] = "Success";
  answer["Data"]["data"] = std::move(rows);
  answer["Data"]["total"] = devices_.size();
  lanListingCache_ = dump(answer);
  return *lanListingCache_;
}

std::string FakeRouter::sessionListing(const std::string& keyword) const {
  // Written directly, in the form nlohmann's dump gives: a tree of 100,000
  // rows took the simulator about a second per listing, as long as the
  // agent's whole share of a check.
  const std::string wanted = lower(keyword);
  std::string rows;
  std::size_t count = 0;
  // Printable ASCII with nothing to escape is copied between quotes; other text goes through dump,
  // which escapes it. Bytes from 0x80 up fail the range test whether char is signed or not.
  auto text = [&rows](const std::string& value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
      return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (plain) {
      rows += '"';
      rows += value;
      rows += '"';
    } else {
      rows += dump(Json(value));
    }
  };
  for (const auto& session : sessions_) {
    // By case-insensitive substring of the MAC, the user name or the
    // address, as a router's search spans its columns: a search for a MAC
    // also finds a session whose user is named like it.
    if (!wanted.empty() && lower(session.mac).find(wanted) == std::string::npos &&
        lower(session.username).find(wanted) == std::string::npos &&
        lower(session.ip).find(wanted) == std::string::npos)
      continue;
    // One counter serves twice: it leaves out the comma before the first row and ends as the
    // number of rows listed.
    rows += count++ == 0 ? "{\"id\":" : ",{\"id\":";
    rows += std::to_string(session.id);
    rows += ",\"username\":";
    text(session.username);
    rows += ",\"name\":";
    text(session.username);
    rows += ",\"ip_addr\":";
    text(session.ip);
    rows += ",\"mac\":";
    text(session.mac);
    rows += R"(,"phone":"","comment":"","ppptype":"web","interface":"lan1","auth_time":)";
    // Spreads the logins over the 1000 seconds after the start: id 1234 gives the start plus 234.
    rows += std::to_string(bootTime_ + session.id % 1000);
    rows += R"(,"upload":0,"download":0,"timestamp":)";
    rows += std::to_string(bootTime_);
    rows += '}';
  }
  // "total" precedes the rows in the answer but is known only after filtering, which is why the
  // rows are collected in a text of their own.
  return R"({"Result":)" + std::to_string(kCallOk) + R"(,"ErrMsg":"Success","Data":{"total":)" +
         std::to_string(count) + R"(,"data":[)" + rows + "]}}";
}

void FakeRouter::setOnlineDevices(std::vector<LanDevice> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
  lanListingCache_.reset();
}

void FakeRouter::addOnlineDevice(LanDevice device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  lanListingCache_.reset();
}

std::vector<LanDevice> FakeRouter::onlineDevices() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

// Replaces all sessions without telling the observer. Several sessions for one MAC are kept,
// unlike in addSession.
void FakeRouter::setSessions(std::vector<AuthSession> sessions) {
  std::lock_guard lock(mutex_);
  sessions_.clear();
  sessionsByMac_.clear();
  for (auto& session : sessions) {
    if (session.id == 0) session.id = nextSessionId_++;
    // Keeps the counter above the ids seen so far, so that an assigned id does not repeat one
    // given earlier: with the counter at 3, a session given id 7 moves it to 8.
    nextSessionId_ = std::max(nextSessionId_, session.id + 1);
    appendSession(std::move(session));
  }
}

// Stores the session in place of those its MAC already had and returns its id, which is newly
// assigned if the caller passed 0.
std::int64_t FakeRouter::addSession(AuthSession session) {
  std::lock_guard lock(mutex_);
  if (session.id == 0) session.id = nextSessionId_++;
  nextSessionId_ = std::max(nextSessionId_, session.id + 1);
  const std::int64_t id = session.id;
  if (sessionObserver_) {
    // The observer hears of the new session first and then of each one it replaces, before the
    // list changes and with mutex_ held.
    sessionObserver_(session, SessionChange::kAdded);
    auto [first, last] = sessionsByMac_.equal_range(session.mac);
    for (auto entry = first; entry != last; ++entry)
      sessionObserver_(*entry->second, SessionChange::kReplaced);
  }
  // Has to precede the append, or the new session would be erased along with the old ones.
  eraseSessionsFor(session.mac);
  appendSession(std::move(session));
  return id;
}

// Works even while kicks are ignored, and does not tell the observer. The count is taken first
// because the erase empties the range.
std::size_t FakeRouter::endSessionsFor(const std::string& mac) {
  std::lock_guard lock(mutex_);
  const std::size_t ended = sessionsByMac_.count(mac);
  eraseSessionsFor(mac);
  return ended;
}

void FakeRouter::setSessionObserver(SessionObserver observer) {
  std::lock_guard lock(mutex_);
  sessionObserver_ = std::move(observer);
}

void FakeRouter::setKicksIgnored(bool on) {
  std::lock_guard lock(mutex_);
  kicksIgnored_ = on;
}

// Caller holds mutex_. The MAC is copied before the session is moved into the list. The index
// stores list iterators, so it relies on a container whose iterators survive inserts and erases
// elsewhere.
void FakeRouter::appendSession(AuthSession session) {
  std::string mac = session.mac;
  sessions_.push_back(std::move(session));
  sessionsByMac_.emplace(std::move(mac), std::prev(sessions_.end()));
}

// The list entries go first, as the index range is what leads to them.
void FakeRouter::eraseSessionsFor(const std::string& mac) {
  auto [first, last] = sessionsByMac_.equal_range(mac);
  for (auto entry = first; entry != last; ++entry) sessions_.erase(entry->second);
  sessionsByMac_.erase(first, last);
}

// Sessions may share a MAC, so the index entry is picked by its iterator, not by the key. The list
// entry goes last because the lookup reads its MAC.
void FakeRouter::eraseSession(SessionList::iterator session) {
  auto [first, last] = sessionsByMac_.equal_range(session->mac);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == session) {
      sessionsByMac_.erase(entry);
      break;
    }
  }
  sessions_.erase(session);
}

std::vector<AuthSession> FakeRouter::sessions() const {
  std::lock_guard lock(mutex_);
  return {sessions_.begin(), sessions_.end()};
}

bool FakeRouter::hasSessionFor(const std::string& mac) const {
  std::lock_guard lock(mutex_);
  return sessionsByMac_.count(mac) > 0;
}

// A text without "{key}" is sent as it stands and makes no key valid.
void FakeRouter::setLoginCookies(std::vector<std::string> setCookieValues) {
  std::lock_guard lock(mutex_);
  loginCookies_ = std::move(setCookieValues);
}

void FakeRouter::setLoginResult(std::optional<std::string> rawJson) {
  std::lock_guard lock(mutex_);
  loginResult_ = std::move(rawJson);
}

void FakeRouter::setLoginRawBody(std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  loginRawBody_ = std::move(body);
}

// Refuses the keys issued so far, but a new login gets a working one; setAlwaysExpired refuses
// that one too.
void FakeRouter::expireSession() {
  std::lock_guard lock(mutex_);
  validKeys_.clear();
}

// Leaves the stored keys alone, so they work again once this is switched off.
void FakeRouter::setAlwaysExpired(bool on) {
  std::lock_guard lock(mutex_);
  alwaysExpired_ = on;
}

std::vector<std::string> FakeRouter::validKeys() const {
  std::lock_guard lock(mutex_);
  return {validKeys_.begin(), validKeys_.end()};
}

void FakeRouter::forceResult(const std::string& exchange, std::optional<std::string> rawJson) {
  std::lock_guard lock(mutex_);
  if (rawJson) {
    forcedResults_[exchange] = *rawJson;
  } else {
    forcedResults_.erase(exchange);
  }
}

void FakeRouter::forceAnswer(const std::string& exchange, std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  if (body) {
    forcedAnswers_[exchange] = *body;
  } else {
    forcedAnswers_.erase(exchange);
  }
}

// Replaces what was left of an earlier count for this exchange. A lasting forceResult is untouched
// and takes over once the count is used up.
void FakeRouter::forceResultNext(const std::string& exchange, std::string rawJson, int times) {
  std::lock_guard lock(mutex_);
  forcedResultsLeft_[exchange] = {std::move(rawJson), times};
}

std::size_t FakeRouter::mostCallsAtOnce() const {
  std::lock_guard lock(mutex_);
  return mostCallsAtOnce_;
}

void FakeRouter::resetMostCallsAtOnce() {
  std::lock_guard lock(mutex_);
  // Restarts from the calls under way now rather than from 0, since they already overlap with
  // whatever arrives next.
  mostCallsAtOnce_ = callsUnderWay_;
}

std::vector<CallRecord> FakeRouter::callsTo(const std::string& exchange) const {
  std::vector<CallRecord> found;
  for (auto& call : calls_.snapshot()) {
    if (call.exchange() == exchange) found.push_back(std::move(call));
  }
  return found;
}

bool FakeRouter::waitForCallsTo(const std::string& exchange, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  // Counts over the whole record, so calls made before the wait began count too. Calls are
  // recorded on arrival, so this can return while their answers are still delayed.
  return calls_.waitFor(
      [&](const std::vector<CallRecord>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& c) {
                 return c.exchange() == exchange;
               })) >= count;
      },
      timeout);
}

}  // namespace sim
