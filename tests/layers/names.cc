#include "tests/layers/names.h"

#include <cctype>
#include <map>
#include <set>

namespace tessaro::layers {
namespace {

struct Token {
  enum Kind { kIdent, kPunct, kLiteral } kind;
  std::string_view text;
  int line;
};

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The tokens of a source text without comments, preprocessor lines and the
// contents of string and character literals (each literal is one token).
// `::` is one token; every other punctuation character is its own.
std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  int line = 1;
  bool line_start = true;  // only blanks so far on this line
  size_t i = 0;
  auto count_lines = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < s.size(); ++k) line += s[k] == '\n';
  };
  // Skips a quoted literal opening at s[i] (the quote); escapes honoured.
  auto skip_quoted = [&](char quote) {
    size_t j = i + 1;
    while (j < s.size() && s[j] != quote && s[j] != '\n') j += s[j] == '\\' ? 2 : 1;
    i = std::min(j + 1, s.size());
  };
  // Skips a comment opening at s[i], a line comment up to its newline.
  auto skip_comment = [&] {
    if (s.substr(i, 2) == "//") {
      while (i < s.size() && s[i] != '\n') ++i;
      return true;
    }
    if (s.substr(i, 2) != "/*") return false;
    auto end = s.find("*/", i + 2);
    end = end == std::string_view::npos ? s.size() : end + 2;
    count_lines(i, end);
    i = end;
    return true;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '#' && line_start) {  // a directive, with its continuation lines
      while (i < s.size() && s[i] != '\n') {
        if (skip_comment()) continue;
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
          ++line;
          i += 2;
          continue;
        }
        ++i;
      }
      continue;
    }
    line_start = false;
    if (skip_comment()) continue;
    if (IdentStart(c)) {
      size_t j = i;
      while (j < s.size() && IdentChar(s[j])) ++j;
      std::string_view word = s.substr(i, j - i);
      bool quote_follows = j < s.size() && (s[j] == '"' || s[j] == '\'');
      if (quote_follows && s[j] == '"' &&
          (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
        // R"delim( … )delim"
        auto open = s.find('(', j);
        size_t delim = open == std::string_view::npos ? 0 : open - j - 1;
        std::string close = ")" + std::string(s.substr(j + 1, delim)) + "\"";
        auto end = open == std::string_view::npos ? std::string_view::npos : s.find(close, open);
        end = end == std::string_view::npos ? s.size() : end + close.size();
        out.push_back({Token::kLiteral, s.substr(i, 0), line});
        count_lines(i, end);
        i = end;
        continue;
      }
      if (quote_follows && (word == "u8" || word == "u" || word == "U" || word == "L")) {
        out.push_back({Token::kLiteral, s.substr(i, 0), line});
        i = j;
        skip_quoted(s[j]);
        continue;
      }
      out.push_back({Token::kIdent, word, line});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      // A number, digit separators and exponent signs included.
      size_t j = i + 1;
      while (j < s.size()) {
        char d = s[j];
        char before = static_cast<char>(std::tolower(static_cast<unsigned char>(s[j - 1])));
        bool sign = (d == '+' || d == '-') && (before == 'e' || before == 'p');
        if (!IdentChar(d) && d != '.' && d != '\'' && !sign) break;
        ++j;
      }
      out.push_back({Token::kLiteral, s.substr(i, 0), line});
      i = j;
      continue;
    }
    if (c == '"' || c == '\'') {
      out.push_back({Token::kLiteral, s.substr(i, 0), line});
      skip_quoted(c);
      continue;
    }
    if (s.substr(i, 2) == "::") {
      out.push_back({Token::kPunct, s.substr(i, 2), line});
      i += 2;
      continue;
    }
    out.push_back({Token::kPunct, s.substr(i, 1), line});
    ++i;
  }
  return out;
}

// Words that are followed by `(` in a class body without naming a method.
const std::set<std::string_view>& NotMethods() {
  static const std::set<std::string_view> words = {
      "alignas", "alignof", "bool", "char", "decltype", "double", "explicit", "float", "int",
      "long", "noexcept", "operator", "requires", "short", "signed", "sizeof", "static_assert",
      "unsigned", "void", "throw", "typeid", "auto", "const", "volatile", "override", "final"};
  return words;
}

// Member type names that the standard library's protocols require in lower
// case (iterators, containers, allocators, transparent comparators, traits).
const std::set<std::string_view>& StandardMemberTypes() {
  static const std::set<std::string_view> names = {
      "value_type",     "difference_type", "iterator_category", "iterator_concept",
      "pointer",        "reference",       "const_pointer",     "const_reference",
      "iterator",       "const_iterator",  "reverse_iterator",  "const_reverse_iterator",
      "size_type",      "key_type",        "mapped_type",       "element_type",
      "allocator_type", "is_transparent",  "hasher",            "key_equal",
      "key_compare",    "char_type",       "traits_type",       "int_type",
      "pos_type",       "off_type",        "result_type",       "type",
      "first_type",     "second_type",     "is_always_equal",   "propagate_on_container_move_assignment"};
  return names;
}

class Scanner {
 public:
  explicit Scanner(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  std::vector<NameProblem> Run() {
    scopes_.push_back({});
    while (i_ < t_.size()) Step();
    while (scopes_.size() > 1) Close();  // unbalanced text: report what was seen
    return std::move(problems_);
  }

 private:
  struct Method {
    std::string_view name;
    int line;
  };
  struct Scope {
    bool is_class = false;
    std::string_view name;  // of a class
    std::vector<Method> methods;
  };

  bool Is(size_t k, std::string_view text) const {
    return k < t_.size() && t_[k].kind != Token::kLiteral && t_[k].text == text;
  }
  bool IsIdent(size_t k) const { return k < t_.size() && t_[k].kind == Token::kIdent; }

  // The index after the group opening at `k` (one of ( [ { <), nested
  // brackets of the other kinds balanced too; for `<` only parentheses nest.
  size_t SkipGroup(size_t k) const {
    std::string_view open = t_[k].text;
    std::string_view close = open == "(" ? ")" : open == "[" ? "]" : open == "{" ? "}" : ">";
    int depth = 0, parens = 0;
    for (; k < t_.size(); ++k) {
      if (t_[k].kind == Token::kLiteral) continue;
      std::string_view x = t_[k].text;
      if (open == "<") {
        if (x == "(" || x == "[" || x == "{") ++parens;
        else if (x == ")" || x == "]" || x == "}") --parens;
        if (parens > 0) continue;
        if (x == ";" || parens < 0) return k;  // not a template list after all
      }
      if (x == open) ++depth;
      else if (x == close && --depth == 0) return k + 1;
      else if (open != "<" && (x == "(" || x == "[" || x == "{")) k = SkipGroup(k) - 1;
    }
    return k;
  }

  // The index of the next `;` at this bracket depth (or of an unmatched
  // closing brace), brackets between skipped.
  size_t SkipStatement(size_t k) const {
    while (k < t_.size() && !Is(k, ";") && !Is(k, "}")) {
      if (Is(k, "(") || Is(k, "[") || Is(k, "{")) k = SkipGroup(k);
      else ++k;
    }
    return k;
  }

  void LowerType(std::string_view name, int line, std::string_view what) {
    if (name.empty() || !std::islower(static_cast<unsigned char>(name[0]))) return;
    problems_.push_back({line, std::string(name),
                         std::string(what) + " `" + std::string(name) + "` starts in lower case"});
  }

  void Close() {
    Scope s = std::move(scopes_.back());
    scopes_.pop_back();
    if (!s.is_class) return;
    std::map<std::string, std::vector<Method>> folded;
    for (const Method& m : s.methods) {
      std::string key(m.name);
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto& same = folded[key];
      bool known = false;
      for (const Method& o : same) known |= o.name == m.name;
      if (known) continue;  // an overload
      for (const Method& o : same) {
        problems_.push_back({m.line, std::string(o.name) + "/" + std::string(m.name),
                             "methods `" + std::string(o.name) + "` (line " + std::to_string(o.line) +
                                 ") and `" + std::string(m.name) + "` of one class differ only by case"});
      }
      same.push_back(m);
    }
  }

  // At `class`/`struct`/`union`/`enum`: checks a definition's name and opens
  // its body; anything else (a forward declaration, an elaborated type) is
  // passed over.
  void TypeHead() {
    bool is_enum = t_[i_].text == "enum";
    std::string_view what = t_[i_].text;
    size_t k = i_ + 1;
    if (is_enum && (Is(k, "class") || Is(k, "struct"))) ++k;
    std::string_view name;
    int line = t_[i_].line;
    bool specialization = false;
    while (k < t_.size()) {
      if (Is(k, "[") && Is(k + 1, "[")) {
        k = SkipGroup(k);
      } else if (Is(k, "alignas") && Is(k + 1, "(")) {
        k = SkipGroup(k + 1);
      } else if (Is(k, "<")) {
        specialization = true;
        k = SkipGroup(k);
      } else if (Is(k, "::")) {
        ++k;
      } else if (IsIdent(k)) {
        if (t_[k].text != "final") {
          name = t_[k].text;
          line = t_[k].line;
        }
        ++k;
      } else {
        break;
      }
    }
    bool definition = Is(k, "{") || Is(k, ":");
    if (!definition) {
      i_ = i_ + 1;
      return;
    }
    if (!specialization) LowerType(name, line, is_enum ? "enum" : what);
    while (k < t_.size() && !Is(k, "{") && !Is(k, ";")) {  // the base clause
      k = Is(k, "<") || Is(k, "(") ? SkipGroup(k) : k + 1;
    }
    if (!Is(k, "{")) {
      i_ = k;
      return;
    }
    if (is_enum) {
      i_ = SkipGroup(k);
      return;
    }
    scopes_.push_back({.is_class = true, .name = name});
    i_ = k + 1;
  }

  // After a method's parameter list in a class body: its qualifiers, and a
  // constructor's member initializers up to its body.
  void AfterParameters() {
    while (i_ < t_.size()) {
      if (Is(i_, "(")) {
        i_ = SkipGroup(i_);
      } else if (Is(i_, ":")) {
        ++i_;
        while (i_ < t_.size() && !Is(i_, ";")) {
          if (Is(i_, "{") && !(IsIdent(i_ - 1) || Is(i_ - 1, ">"))) return;  // the body
          if (Is(i_, "(") || Is(i_, "{") || Is(i_, "<")) i_ = SkipGroup(i_);
          else ++i_;
        }
        return;
      } else if (IsIdent(i_) && (t_[i_].text == "const" || t_[i_].text == "noexcept" || t_[i_].text == "override" ||
                                 t_[i_].text == "final" || t_[i_].text == "volatile" ||
                                 std::isupper(static_cast<unsigned char>(t_[i_].text[0])))) {
        ++i_;  // qualifiers, and annotation macros (ABSL_LOCKS_EXCLUDED(mu_))
      } else {
        return;
      }
    }
  }

  void Step() {
    const Token& tok = t_[i_];
    Scope& scope = scopes_.back();
    if (tok.kind == Token::kLiteral) {
      ++i_;
      return;
    }
    std::string_view x = tok.text;
    if (x == ";" || x == "{" || x == "}") static_ = false;
    if (x == "{") {
      scopes_.push_back({});
      ++i_;
      return;
    }
    if (x == "}") {
      if (scopes_.size() > 1) Close();
      ++i_;
      return;
    }
    if (x == "template" && Is(i_ + 1, "<")) {
      i_ = SkipGroup(i_ + 1);
      return;
    }
    if ((x == "class" || x == "struct" || x == "union" || x == "enum") && tok.kind == Token::kIdent) {
      TypeHead();
      return;
    }
    if (x == "using") {
      if (IsIdent(i_ + 1) && Is(i_ + 2, "=") && t_[i_ + 1].text != "namespace" &&
          !(scope.is_class && StandardMemberTypes().contains(t_[i_ + 1].text))) {
        LowerType(t_[i_ + 1].text, t_[i_ + 1].line, "type alias");
      }
      i_ = SkipStatement(i_);
      return;
    }
    if (x == "typedef") {
      size_t end = SkipStatement(i_);
      size_t name = 0;
      for (size_t k = i_ + 1; k < end; ++k) {
        if (Is(k, "(") && Is(k + 1, "*") && IsIdent(k + 2)) {
          name = k + 2;  // a function pointer: typedef R (*name)(…)
          break;
        }
        if (IsIdent(k)) name = k;
      }
      if (name && !(scope.is_class && StandardMemberTypes().contains(t_[name].text))) {
        LowerType(t_[name].text, t_[name].line, "typedef");
      }
      i_ = end;
      return;
    }
    if (!scope.is_class) {
      ++i_;
      return;
    }
    // In a class body: a name before `(` declares a method, unless it follows
    // `operator` or `~` or names the class; an `=` starts an initializer.
    // Static members are left out of the pairs: a factory beside an accessor
    // (`Value::List(…)`, `v.list()`) reads apart at every call.
    if (x == "static") {
      static_ = true;
      ++i_;
      return;
    }
    if (x == "=") {
      i_ = SkipStatement(i_);
      return;
    }
    if (x == "operator") {  // operator(), operator Type(): up to the parameters
      ++i_;
      if (Is(i_, "(") && Is(i_ + 1, ")")) i_ += 2;
      while (i_ < t_.size() && !Is(i_, "(") && !Is(i_, ";")) ++i_;
      if (Is(i_, "(")) {
        i_ = SkipGroup(i_);
        AfterParameters();
      }
      return;
    }
    if (tok.kind == Token::kIdent && Is(i_ + 1, "(")) {
      bool declares = !NotMethods().contains(x) && !Is(i_ - 1, "~") && !Is(i_ - 1, ".");
      if (declares && !static_ && x != scope.name) scope.methods.push_back({x, tok.line});
      static_ = false;
      i_ = SkipGroup(i_ + 1);
      if (declares) AfterParameters();
      return;
    }
    if (x == "(" || x == "[") {
      i_ = SkipGroup(i_);
      return;
    }
    ++i_;
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  bool static_ = false;  // the class member being read is static
  std::vector<Scope> scopes_;
  std::vector<NameProblem> problems_;
};

}  // namespace

std::vector<NameProblem> CheckNames(std::string_view content) { return Scanner(Tokenize(content)).Run(); }

bool IsProductSource(std::string_view path) {
  if (!path.ends_with(".h") && !path.ends_with(".cc")) return false;
  if (path.ends_with("_test.cc") || path.ends_with("_test.h")) return false;
  if (path.starts_with("tests/") || path.starts_with("bench/")) return false;
  // Test support packages (`optest`, `sdkgentest`, …), test data and
  // installed JavaScript packages.
  for (size_t start = 0, slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    std::string_view folder = path.substr(start, slash - start);
    if (folder.ends_with("test") || folder == "testdata" || folder == "testing" || folder == "node_modules") {
      return false;
    }
  }
  return true;
}

}  // namespace tessaro::layers
