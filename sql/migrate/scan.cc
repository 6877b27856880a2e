/*
 * Splits SQL text into statements by walking it character by character. Scan resets the state with
 * init and calls stmt until the text is used up; stmt steps over quotes, comments and bodies and
 * hands each finished statement to emit. rest_ is a view that starts at the current statement and
 * offset_ is the read position inside it, while consumed_ counts the bytes passed so far and gives
 * statement positions. Helpers that jump ahead must move offset_ and consumed_ by the same amount,
 * or later positions drift.
 */
#include "sql/migrate/scan.h"

#include "lib/base/strings.h"
#include "lib/base/unicode.h"
#include "sql/migrate/migrate.h"

namespace tessaro::sqlmigrate {

namespace {

// The number of bytes of white space at the start of `s`.
size_t SpaceLen(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t w = 0;
    char32_t r = base::utf8::Decode(s.substr(i), &w);
    if (!base::unicode::IsSpace(r)) break;
    i += w;
  }
  return i;
}

std::string_view TrimSpaces(std::string_view s) {
  s.remove_prefix(SpaceLen(s));
  while (!s.empty()) {
    // Walk back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t w = 0;
    char32_t r = base::utf8::Decode(s.substr(start), &w);
    // Malformed bytes at the end can decode to fewer bytes than the walk back covered; trimming
    // stops there instead of cutting into them.
    if (start + w != s.size() || !base::unicode::IsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

bool HasFoldPrefix(std::string_view s, std::string_view word) {
  return s.size() >= word.size() && base::EqualFold(s.substr(0, word.size()), word);
}

// Matches `word` (any letter case) followed by at least one white-space
// character at the start of `s`; gives the length through that white space.
size_t KeywordThenSpace(std::string_view s, std::string_view word) {
  if (!HasFoldPrefix(s, word)) return 0;
  size_t sp = SpaceLen(s.substr(word.size()));
  // 0 stands for no match, so "BEGIN;" gives 0 while "BEGIN  x" gives 7.
  return sp == 0 ? 0 : word.size() + sp;
}

// Digits are left out here and allowed from the second character on, so that a parameter such as
// $1 is not read as a tag.
bool DollarNameStart(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_' || (r >= 0xC8 && r <= 0xFF);
}
bool DollarNameChar(char32_t r) { return DollarNameStart(r) || (r >= '0' && r <= '9'); }

// How Go's %q prints a rune.
std::string QuoteRune(char32_t q) {
  if (q == '\'') return "'\\''";
  return "'" + base::utf8::Encode(q) + "'";
}

}  // namespace

std::vector<std::string> Stmt::Directive(std::string_view name) const {
  std::vector<std::string> found;
  for (const std::string& c : Comments) {
    if (c.starts_with("/*") && c.find('\n') == std::string::npos) {
      std::string_view text = c;
      if (text.ends_with("*/")) text.remove_suffix(2);
      if (auto [args, ok] = directive(text, name, "/*"); ok) found.push_back(args);
      continue;
    }
    // Prefixes have to fit exactly, so "--" and "-- " are separate entries, and "# kelvo:x" with a
    // space after the mark is not found.
    for (std::string_view prefix : {"#", "--", "-- "}) {
      if (auto [args, ok] = directive(c, name, prefix); ok) found.push_back(args);
    }
  }
  return found;
}

base::Result<std::vector<Stmt>> Scanner::Scan(std::string_view text) {
  BASE_RETURN_IF_ERROR(init(text));
  std::vector<Stmt> out;
  for (;;) {
    bool done = false;
    BASE_RETURN_IF_ERROR(stmt(&out, &done));
    if (done) return out;
  }
}

base::Error Scanner::init(std::string_view text) {
  text_ = rest_ = text;
  offset_ = consumed_ = lastWidth_ = 0;
  pendingComments_.clear();
  delimiter_ = ";";
  size_t nl = text.find('\n');
  auto [arg, found] = directive(text.substr(0, nl), "delimiter", "-- ");
  if (!found) return {};
  BASE_RETURN_IF_ERROR(setDelim(arg));
  if (nl == std::string_view::npos) return error(0, base::Sprintf("no input found after delimiter %q", delimiter_));
  // text_ keeps the directive line, so error positions count it, while consumed_ starts at 0 on
  // the line after it.
  rest_ = text.substr(nl + 1);
  return {};
}

int32_t Scanner::next() {
  if (offset_ >= rest_.size()) {
    // Zero width at the end keeps offset_ - lastWidth_ in stmt equal to offset_.
    lastWidth_ = 0;
    return -1;
  }
  size_t w = 0;
  char32_t r = base::utf8::Decode(rest_.substr(offset_), &w);
  offset_ += w;
  consumed_ += w;
  lastWidth_ = w;
  return static_cast<int32_t>(r);
}

// Call with offset_ at 0, because moving the start of rest_ shifts what offset_ refers to.
void Scanner::skipSpaces() {
  size_t n = SpaceLen(rest_);
  rest_.remove_prefix(n);
  consumed_ += n;
}

base::Error Scanner::stmt(std::vector<Stmt>* out, bool* done) {
  skipSpaces();
  int depth = 0;
  size_t group = 0;
  for (;;) {
    int32_t r = next();
    size_t cur = offset_ - lastWidth_;
    if (r == '"' || r == '\'' || r == '`') {
      BASE_RETURN_IF_ERROR(skipQuote(static_cast<char32_t>(r)));
      continue;
    }
    if (r == '(') {
      if (depth == 0) group = offset_;
      ++depth;
      continue;
    }
    if (r == ')') {
      if (depth == 0) return error(offset_, "unexpected ')'");
      --depth;
      continue;
    }
    if (r == -1) {
      if (depth > 0) return error(group, "unclosed '('");
      if (offset_ == 0) {
        *done = true;
        return {};
      }
      emit(rest_, out);
      return {};
    }
    // offset_ == 1 means the first character of a statement was just read. The size test guards
    // rest_[9], the space after the nine letters.
    if (offset_ == 1 && rest_.size() > 9 && HasFoldPrefix(rest_, "delimiter") && rest_[9] == ' ') {
      BASE_RETURN_IF_ERROR(delimiterCommand());
      skipSpaces();
      continue;
    }
    std::string_view here = rest_.substr(cur);
    if (depth == 0 && here.starts_with(delimiter_)) {
      // next() has already counted the current character, so "//" adds 2 - 1 = 1.
      consumed_ += delimiter_.size() - lastWidth_;
      offset_ = cur + delimiter_.size();
      emit(rest_.substr(0, offset_), out);
      return {};
    }
    if (DollarQuotes && r == '$' && skipDollarQuote()) continue;
    if (depth == 0 && r == '#') {
      comment("#", "\n");
      continue;
    }
    if (r == '-' && offset_ < rest_.size() && rest_[offset_] == '-') {
      next();
      comment("--", "\n");
      continue;
    }
    if (r == '/' && offset_ < rest_.size() && rest_[offset_] == '*') {
      next();
      comment("/*", "*/");
      continue;
    }
    if (AtomicBodies && delimiter_ == ";") {
      // When the space in " BEGIN ATOMIC\n  SELECT 1;" is read, lead is 1, begin 6 and atomic 9,
      // so the body starts 16 bytes after cur.
      size_t lead = SpaceLen(here);
      size_t begin = KeywordThenSpace(here.substr(lead), "BEGIN");
      size_t atomic = begin == 0 ? 0 : KeywordThenSpace(here.substr(lead + begin), "ATOMIC");
      if (atomic != 0 && skipBody(true, cur + lead + begin + atomic)) {
        emit(rest_.substr(0, offset_), out);
        return {};
      }
    }
    if (BeginBlocks && delimiter_ == ";") {
      size_t begin = KeywordThenSpace(here, "BEGIN");
      bool word_start = cur == 0;
      if (!word_start) {
        // The character before the current one.
        size_t start = cur - 1;
        while (start > 0 && (static_cast<unsigned char>(rest_[start]) & 0xC0) == 0x80) --start;
        size_t w = 0;
        word_start = base::unicode::IsSpace(base::utf8::Decode(rest_.substr(start, cur - start), &w));
      }
      // A BEGIN without its END, as in "BEGIN WORK;", makes skipBody fail without moving this
      // scanner, and the scan goes on as usual.
      if (begin != 0 && word_start && skipBody(false, cur + begin)) {
        emit(rest_.substr(0, offset_), out);
        return {};
      }
    }
  }
}

// A doubled quote such as 'it''s' needs no case of its own: it reads as one string ending and the
// next beginning.
base::Error Scanner::skipQuote(char32_t q) {
  size_t start = offset_;
  for (;;) {
    int32_t r = next();
    if (r == -1) return error(start, base::Sprintf("unclosed quote %s", QuoteRune(q)));
    if (r == '\\') {
      next();
      continue;
    }
    if (static_cast<char32_t>(r) == q) return {};
  }
}

bool Scanner::skipDollarQuote() {
  size_t start = offset_ - lastWidth_;
  size_t i = offset_;
  bool first = true;
  for (;;) {
    if (i >= rest_.size()) return false;
    size_t w = 0;
    char32_t r = base::utf8::Decode(rest_.substr(i), &w);
    if (r == '$') {
      i += w;
      break;
    }
    if (first ? !DollarNameStart(r) : !DollarNameChar(r)) return false;
    first = false;
    i += w;
  }
  // The tag keeps both "$" signs, so "$$" inside $x$ ... $x$ does not close it. Without a closing
  // tag the string runs to the end of the text.
  std::string_view tag = rest_.substr(start, i - start);
  size_t close = rest_.find(tag, i);
  size_t end = close == std::string_view::npos ? rest_.size() : close + tag.size();
  consumed_ += end - offset_;
  offset_ = end;
  return true;
}

void Scanner::comment(std::string_view open, std::string_view close) {
  size_t open_at = offset_ - open.size();
  size_t at = rest_.find(close, offset_);
  // Without its end mark the comment is read on as plain statement text, quotes included.
  if (at == std::string_view::npos) return;
  size_t end = at + close.size();
  consumed_ += end - offset_;
  offset_ = end;
  if (open_at != 0) return;
  pendingComments_.emplace_back(rest_.substr(0, end));
  rest_.remove_prefix(end);
  offset_ = 0;
  // A blank line cuts the tie to the next statement. A line comment has already taken its own line
  // break, so one more is enough.
  if (rest_.starts_with("\n\n") || (close == "\n" && rest_.starts_with("\n"))) pendingComments_.clear();
  skipSpaces();
}

base::Error Scanner::delimiterCommand() {
  size_t nl = rest_.find('\n', 9);
  size_t end = nl == std::string_view::npos ? rest_.size() : nl + 1;
  std::string arg(TrimSpaces(rest_.substr(9, end - 9)));
  if (arg.size() >= 2 && arg.front() == '\'' && arg.back() == '\'') {
    arg = base::ReplaceAll(std::string_view(arg).substr(1, arg.size() - 2), "''", "'");
  }
  BASE_RETURN_IF_ERROR(setDelim(arg));
  // stmt has read one character already, so "DELIMITER //\n" adds 13 - 1 = 12.
  consumed_ += end - offset_;
  rest_.remove_prefix(end);
  offset_ = 0;
  pendingComments_.clear();
  return {};
}

base::Error Scanner::setDelim(std::string_view d) {
  // An empty delimiter would match at once, and stmt would emit empty statements without moving
  // on.
  if (d.empty()) return base::New("empty delimiter");
  std::string s = base::ReplaceAll(d, "\\n", "\n");
  s = base::ReplaceAll(s, "\\r", "\r");
  delimiter_ = base::ReplaceAll(s, "\\t", "\t");
  return {};
}

bool Scanner::skipBody(bool atomic, size_t from) {
  // The body is split by a scanner of its own with the same switches, so nested blocks recurse. On
  // failure the outer scanner is left as it was.
  Scanner inner;
  inner.BeginBlocks = BeginBlocks;
  inner.AtomicBodies = AtomicBodies;
  inner.DollarQuotes = DollarQuotes;
  if (inner.init(rest_.substr(from))) return false;
  for (;;) {
    std::vector<Stmt> stmts;
    bool done = false;
    if (inner.stmt(&stmts, &done) || done) return false;
    std::string_view t = stmts.back().Text;
    bool end = false;
    if (atomic) {
      end = HasFoldPrefix(TrimSpaces(t), "END");
    } else if (HasFoldPrefix(t, "END")) {
      std::string_view after = TrimSpaces(t.substr(3));
      end = after.empty() || after == ";";
    }
    if (end) break;
  }
  // Both views lie in the same buffer, so the pointer difference is the part of the body already
  // dropped from inner.rest_.
  size_t used = static_cast<size_t>(inner.rest_.data() - inner.text_.data()) + inner.offset_;
  size_t end = from + used;
  consumed_ += end - offset_;
  offset_ = end;
  return true;
}

void Scanner::emit(std::string_view text, std::vector<Stmt>* out) {
  Stmt s;
  // consumed_ stands at the end of `text` here, so stepping back by its length gives the start: 21
  // - 10 = 11 for the second statement of "SELECT 1//\nSELECT 2//".
  s.Pos = static_cast<int64_t>(consumed_) - static_cast<int64_t>(text.size());
  s.Comments = std::move(pendingComments_);
  pendingComments_.clear();
  std::string_view t = text;
  rest_.remove_prefix(offset_);
  offset_ = 0;
  if (delimiter_ != ";" && t.ends_with(delimiter_)) t.remove_suffix(delimiter_.size());
  s.Text = std::string(TrimSpaces(t));
  out->push_back(std::move(s));
}

base::Error Scanner::error(size_t pos, std::string msg) const {
  size_t abs = static_cast<size_t>(rest_.data() - text_.data()) + pos;
  std::string_view before = text_.substr(0, abs);
  int line = 1;
  for (char c : before) line += c == '\n';
  size_t nl = before.rfind('\n');
  // Callers that point at a character pass the offset just after it, so this zero-based column
  // reads as the character's one-based column: the "(" of "SELECT (1" gives 8.
  size_t col = nl == std::string_view::npos ? abs : abs - nl - 1;
  return base::Errorf("%d:%d: %s", line, static_cast<int64_t>(col), msg);
}

}  // namespace tessaro::sqlmigrate
