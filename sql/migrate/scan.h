#pragma once

// Splitting a text of several SQL statements into statements, each with its
// position and the comments written directly above it. Quoted and dollar-quoted
// strings, parentheses and comments never end a statement; a client-side
// DELIMITER command (or a "-- kelvo:delimiter" first line) changes the
// delimiter; BEGIN ATOMIC ... END bodies and BEGIN ... END blocks, which hold
// delimiters of their own, stay inside one statement when asked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace tessaro::sqlmigrate {

struct Stmt {
  // Byte offset of the first character (after a leading delimiter directive
  // line, counted from the line after it).
  int64_t Pos = 0;
  // The statement without surrounding white space; the default delimiter ";"
  // stays part of it, any other delimiter is cut off.
  std::string Text;
  // The comments directly above the statement, with their marks.
  std::vector<std::string> Comments;

  // The arguments of every directive `name` in the comments, in order.
  std::vector<std::string> Directive(std::string_view name) const;
};

class Scanner {
 public:
  // Keep BEGIN ... END blocks inside one statement.
  bool BeginBlocks = false;
  // Keep BEGIN ATOMIC ... END bodies inside one statement.
  bool AtomicBodies = false;
  // Recognise dollar-quoted strings.
  bool DollarQuotes = false;

  // The statements of `text`; any error ends the scan and no statement is
  // returned with it.
  base::Result<std::vector<Stmt>> Scan(std::string_view text);

 private:
  base::Error init(std::string_view text);
  // Scans one statement; `done` when the text is used up.
  base::Error stmt(std::vector<Stmt>* out, bool* done);
  // The next character (or -1 at the end of rest).
  int32_t next();
  void skipSpaces();
  base::Error skipQuote(char32_t q);
  bool skipDollarQuote();
  void comment(std::string_view open, std::string_view close);
  base::Error delimiterCommand();
  base::Error setDelim(std::string_view d);
  bool skipBody(bool atomic, size_t from);
  void emit(std::string_view text, std::vector<Stmt>* out);
  base::Error error(size_t pos, std::string msg) const;

  std::string_view text_;
  std::string_view rest_;
  size_t offset_ = 0;
  size_t consumed_ = 0;
  size_t lastWidth_ = 0;
  std::string delimiter_ = ";";
  std::vector<std::string> pendingComments_;
};

}  // namespace tessaro::sqlmigrate
