#pragma once

// The English plural of an identifier word, for generated API names (a table
// `movie` lists as `movies`).
//
// The rules, first match wins, are fixed so that generated names never change
// between versions:
//   * the last word of a camel-case identifier (`moviePerson` → `Person`) is
//     looked up in a small table of irregular plurals (person → people,
//     child → children, leaf → leaves, …) and of uncountable words (advice,
//     feedback, news, …), which come back unchanged;
//   * otherwise by the end of the text: a consonant (or "qu") and "y" →
//     "ies"; "sis" → "ses"; "s", "x", "z", "ch", "sh" → "es"; anything else
//     → "s".
// The letters added take the case of the word's last letter (MOVIE → MOVIES);
// an irregular replacement keeps the case of the word's first letter. Only
// ASCII letters are looked at.

#include <string>
#include <string_view>

namespace base {

// The plural of `word`; the word itself for uncountable words and for the
// empty text.
std::string Pluralize(std::string_view word);

}  // namespace base
