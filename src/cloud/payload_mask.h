// The received-message line's view of an event payload, with passwords
// masked. Events arrive over a clear-text broker connection from a peer the
// agent does not control, so the mask cannot rely on the payload being
// well-formed: every "password" member is masked at any depth, and in a
// payload that cannot be read as JSON whatever follows a "password" key up
// to the next "," or "}" is masked as well (a text there is passed over
// whole first).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nas {

inline constexpr std::string_view kPasswordMask = "\"********\"";

// The payload as the received-message line shows it: the payload read as
// text (for an object or array, from its opening bracket to the end), every
// password in it replaced by kPasswordMask.
std::string maskedPayloadText(std::string_view payload);

// `text` with every password in it masked, by the rules above.
std::string maskPasswords(std::string_view text);

}  // namespace nas
