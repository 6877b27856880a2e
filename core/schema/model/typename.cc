// The grammar a declared column type (@col(dataType:)) must follow. The text
// goes into the DDL as written, so only what reads as a PostgreSQL type name
// passes:
//
//   type     := name (" " name)* [modifier (" " word)*] ("[" [digits] "]")*
//   name     := ident ("." ident)*
//   ident    := word | quoted
//   word     := [A-Za-z_][A-Za-z0-9_$]*, not a keyword of a column definition
//   quoted   := '"' (any character but '"' and NUL, or '""')+ '"'
//   modifier := "(" digits ["," digits] ")"
//
// Blanks may surround the punctuation. So text, varchar(36), "char",
// public.citext, numeric(10, 2), double precision, timestamp(3) with time
// zone, vector(768) and integer[] pass; text DEFAULT 'x', int NOT NULL and
// text; DROP … do not.

#include <cctype>
#include <set>
#include <string>

#include "core/schema/model/model.h"

namespace tessaro::model {
namespace {

// Words that would go on to constrain or alter the column instead of naming
// its type.
bool IsColumnKeyword(std::string word) {
  static const std::set<std::string> kWords = {
      "always",  "as",         "check",    "collate",   "compression", "constraint", "default", "deferrable",
      "exclude", "generated",  "identity", "initially", "key",         "not",        "null",    "on",
      "primary", "references", "storage",  "stored",    "unique",      "using",
  };
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kWords.contains(word);
}

class TypeNameScanner {
 public:
  explicit TypeNameScanner(std::string_view text) : s_(text) {}

  bool Type() {
    Blanks();
    if (!Name()) return false;
    while (true) {
      size_t mark = i_;
      if (!Blanks() || !Name()) {
        i_ = mark;
        break;
      }
    }
    Blanks();
    if (Peek('(')) {
      if (!Modifier()) return false;
      while (true) {
        size_t mark = i_;
        if (!Blanks() || !Word()) {
          i_ = mark;
          break;
        }
      }
    }
    Blanks();
    while (Peek('[')) {
      ++i_;
      Blanks();
      Digits();
      Blanks();
      if (!Eat(']')) return false;
      Blanks();
    }
    return i_ == s_.size();
  }

 private:
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++i_;
    return true;
  }
  bool Blanks() {
    size_t start = i_;
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    return i_ > start;
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start && i_ - start <= 10;
  }
  bool Word() {
    size_t start = i_;
    if (i_ >= s_.size() || !(std::isalpha(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) return false;
    ++i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '$')) ++i_;
    if (IsColumnKeyword(std::string(s_.substr(start, i_ - start)))) {
      i_ = start;
      return false;
    }
    return true;
  }
  bool Quoted() {
    if (!Eat('"')) return false;
    size_t start = i_;
    while (i_ < s_.size()) {
      if (s_[i_] == '\0') return false;
      if (s_[i_] == '"') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
          i_ += 2;
          continue;
        }
        break;
      }
      ++i_;
    }
    if (i_ == start) return false;
    return Eat('"');
  }
  bool Ident() {
    if (Peek('"')) return Quoted();
    return Word();
  }
  bool Name() {
    size_t start = i_;
    if (!Ident()) {
      i_ = start;
      return false;
    }
    while (Peek('.')) {
      ++i_;
      if (!Ident()) {
        i_ = start;
        return false;
      }
    }
    return true;
  }
  bool Modifier() {
    if (!Eat('(')) return false;
    Blanks();
    if (!Digits()) return false;
    Blanks();
    if (Eat(',')) {
      Blanks();
      if (!Digits()) return false;
      Blanks();
    }
    return Eat(')');
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsTypeName(std::string_view text) { return TypeNameScanner(text).Type(); }

}  // namespace tessaro::model
