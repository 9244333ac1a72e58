// The head of a device's answer, apart from the socket that delivers it:
// the status line check and the header lines that carry a page's
// parameters. Pure functions over the received bytes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace Keystrand {

// Checks the status line at the start of `data` (up to its first line feed):
// a first word beginning with "HTTP/" and the status number 200. Throws
// std::runtime_error with "Invalid/unexpected http response type:" + word,
// or "Response returned with status code: " + number. Returns the length
// of the status line with its line feed.
std::size_t checkStatusLine(std::string_view data);

// Length of the header block at the start of `data`: through the line that
// is exactly CR (the empty line that ends the block), or all of `data` when
// it has none.
std::size_t headerBlockLength(std::string_view data);

// The header lines of `block` as parameters: each line trimmed, split at its
// first colon, name and value trimmed, the value percent-decoded;
// "Content-Type", "Content-Length" and "Connection" are not parameters,
// lines without a colon are skipped, and the first line with a name wins.
// Stops at the line that is exactly CR. Adds to `out`.
void parseHeaderLines(std::string_view block, std::map<std::string, std::string>& out);

}  // namespace Keystrand
