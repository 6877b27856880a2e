#pragma once

// Case conversion of identifiers. Only the ASCII letters change case.

#include <string>
#include <string_view>

namespace base {

// Upper camel case: white space around the text is dropped; "_", "-", blanks,
// tabs and line breaks are delimiters and are dropped; the character after a
// delimiter is upper-cased; inside a word an upper-case letter keeps its case
// after a lower-case letter or when it starts a new word (followed by a
// lower-case letter), otherwise letters are lower-cased; a letter after a digit
// is lower-cased. movie_id → MovieId, getUserByID → GetUserById,
// SQLTable → SqlTable, user2Name → User2name.
std::string ToCamelCase(std::string_view s);
// The same with the first character lower-cased: movie_id → movieId.
std::string ToLowerCamelCase(std::string_view s);

// Snake case: white space around the text is dropped; a run of blanks, tabs,
// line breaks, "-" and "_" becomes one "_"; every ASCII capital is lower-cased
// with "_" before it when it follows a lower-case letter, or follows a capital
// and precedes a lower-case letter. OrderStatus → order_status,
// SQLQuery → sql_query, Version2Type → version2type.
std::string ToSnakeCase(std::string_view s);

}  // namespace base
