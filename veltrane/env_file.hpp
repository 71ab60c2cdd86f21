#pragma once
// The reading of a credentials folder's .env text.

#include <map>
#include <string>
#include <string_view>

namespace veltrane {

// The KEY=value lines of the text: LF, CR LF and CR end lines; blank lines, lines starting
// with "#" and lines without "=" are skipped; key and value are stripped of blanks; a later
// line wins. Throws std::runtime_error for text that is not valid UTF-8.
std::map<std::string, std::string> parse_env_text(std::string_view text);

}  // namespace veltrane
