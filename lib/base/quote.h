#pragma once

// Go's strconv quoting.

#include <string>
#include <string_view>

namespace base {

// Go's strconv.Quote: a double-quoted literal with Go escapes; non-printable
// runes as \a \b \f \n \r \t \v, \xNN (bytes below 0x80 and invalid UTF-8),
// \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII: like Quote, and every non-ASCII rune escaped.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.QuoteRune (single quotes).
std::string QuoteRune(char32_t r);
// Go's strconv.CanBackquote: no back-quote, no control character but tab, valid
// UTF-8 and no U+FEFF.
bool CanBackquote(std::string_view s);
// The form of %#q: `s` when CanBackquote(s), else Quote(s).
std::string BackquoteOrQuote(std::string_view s);
// Go's strconv.Unquote for "...", '...' and `...` literals; false on bad input.
bool Unquote(std::string_view s, std::string* out);

}  // namespace base
