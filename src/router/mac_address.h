// Whether a text names one whole MAC address, as the kick's search needs:
// the router matches its keyword as a substring of every session's MAC (and
// of other columns), so an empty keyword finds every session and a partial
// one finds other devices' sessions too.
//
// A whole MAC address is 12 hexadecimal digits (either case), written
// without separators (001a2b3c4d5e), in six pairs joined by ":" or "-"
// (00:1a:2b:3c:4d:5e), or in three groups of four joined by "." or "-"
// (001a.2b3c.4d5e); one separator throughout.
//
// A pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nas {

bool isWholeMacAddress(std::string_view text);

// The 48 bits of a whole MAC address (letter case and separators aside);
// nothing for any other text.
std::optional<std::uint64_t> macAddressBits(std::string_view text);

// Whether two texts name the same device as the router's lists and the
// cloud's write them: as 48-bit addresses where both are whole MAC
// addresses (the router may write "aa-bb-..." where the cloud wrote
// "AA:BB:..."), else byte for byte.
bool sameMacAddress(std::string_view a, std::string_view b);

}  // namespace nas
