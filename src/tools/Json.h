// JSON output of the operator tools.
#pragma once

#include <string>
#include <string_view>

namespace orbitrace::tools {

// `text` as a JSON string literal, quotes included. Quotes, backslashes and control characters
// are escaped; well-formed UTF-8 is kept as it is. Text that is not well-formed UTF-8 (a reply
// from the network, a file name in another encoding) has each byte above 0x7F written as the
// code point of the same value, so that the output is always valid JSON.
std::string JsonString(std::string_view text);

// `value` with `decimals` digits after the point ("12.500"), as the reports print figures.
std::string FixedNumber(double value, int decimals);

}  // namespace orbitrace::tools
