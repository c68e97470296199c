// Go-style quoting of strings, shared by the configuration dump and the INI
// reader's error texts, so that both show text the way the Go toolchain's
// strconv.Quote would.
#pragma once

#include <string>
#include <string_view>

namespace robotagent::config {

// Returns `text` as a double-quoted literal: `"` and `\` are escaped, the
// usual control characters as \a \b \f \n \r \t \v, other control bytes as
// \xHH, invalid UTF-8 bytes as \xHH, and non-printable code points as \uHHHH
// or \UHHHHHHHH (lower-case hex). Printable UTF-8 is copied as it stands.
std::string GoQuote(std::string_view text);

}  // namespace robotagent::config
