// The router's call envelope: a JSON POST to "/Action/call" that names a
// function and an action, carrying the session key as a cookie.
//
// A call answered 10014 (session key expired) clears the key, logs in afresh
// and is made again, at most four times in all: a router that keeps saying
// 10014 must not hold a caller (and the table it may hold) for ever.
//
// Free functions over a shared RouterSession; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "router/router_session.h"

namespace nas {

inline constexpr std::int64_t kCallSucceeded = 30000;
inline constexpr std::int64_t kSessionExpired = 10014;
inline constexpr int kMaxCallAttempts = 4;

struct CallAnswer {
  enum class Status {
    kSuccess,          // Result 30000; rows at Data.data of body
    kRefused,          // another Result, or none
    kTransportFailed,  // the call or the login failed on the wire
    kKeptExpiring,     // 10014 on every attempt
  };
  Status status = Status::kRefused;
  std::int64_t result = 0;     // the Result read, when an answer came
  bool resultPresent = false;  // the answer had a Result member at all
  std::string error;           // transport error text
  std::string body;            // the answer body
};

// {"action":...,"func_name":...,"param":<paramJson>}
std::string callBody(std::string_view action, std::string_view funcName,
                     std::string_view paramJson);

// Makes one call. Transport failures are written to standard error here;
// the 401 line is logged for each repeat after 10014. The answer is received
// into `bodyBuffer`'s memory (see HttpClient::perform).
CallAnswer callRouter(RouterSession& session, std::string_view action, std::string_view funcName,
                      std::string_view paramJson, std::string bodyBuffer = {});

// Why a call that did not succeed failed, for a plain line: the transport
// error, "session key kept expiring", "router answered Result N" or "router
// answered no Result".
std::string callFailure(const CallAnswer& answer);

// The param objects of the functions the agent uses, members in byte order.
std::string onlineDevicesParam();
std::string authUsersParam(std::string_view keywords);  // all users when empty
std::string kickParam(std::int64_t sessionId);

}  // namespace nas
