// The one check every outgoing request passes before it is built.
//
// Callable from any thread: each thread keeps its own memory of the last URL
// it found good.
#pragma once

#include <string>

namespace nas {

// Ends the process with "[local][500]Init Request Error" and exit status 1
// when no request can be built for `url` (not an absolute http(s) URL): the
// agent cannot work with such an endpoint.
void requireBuildableUrl(const std::string& url);

}  // namespace nas
