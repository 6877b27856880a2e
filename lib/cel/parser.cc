/*
 * Turns CEL text into an expression tree by recursive descent, expanding macros as it goes, and
 * renders such trees as text for diagnostics. Run checks encoding and size, tokenizes the whole
 * text, then lets ParseExpr descend through the grammar methods, which share the token cursor, the
 * depth counter and the issue list. Out-of-range literals, reserved names and bad macro arguments
 * are recorded and parsing goes on; a syntax error is recorded and unwinds to Run. A single
 * recorded issue is enough for the tree to be dropped and the issues returned instead. Node ids
 * come from one counter, and positions_ maps them to code point offsets in the source.
 */
#include "lib/cel/parser.h"

#include <cmath>
#include <limits>

#include "absl/strings/charconv.h"
#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/base/unicode.h"
#include "lib/cel/issues.h"
#include "lib/cel/lexer.h"

namespace cel {

namespace {

using lex::Tok;
using lex::Token;

// CEL identifiers cannot contain '@', so no variable written in an expression collides with this
// name. Nested macros can share it, because the parts the user wrote never refer to the
// accumulator.
constexpr std::string_view kAccumulator = "@result";

// Unwinds the parser after a syntax error; caught in Parser::Run.
struct Abort {};

// Consulted only for a name that starts a primary expression, so a.if remains a valid selection
// while a bare if is an issue. The literals true, false and null and the operator in are absent
// because they have token kinds of their own.
bool IsReserved(std::string_view name) {
  static constexpr std::string_view kReserved[] = {
      "as",   "break",  "const",     "continue", "else", "for", "function", "if",    "import",
      "let",  "loop",   "package",   "namespace", "return", "var", "void",   "while",
  };
  for (std::string_view r : kReserved) {
    if (r == name) return true;
  }
  return false;
}

// Parses digits (decimal, or hexadecimal after "0x") into a magnitude; false
// on overflow.
bool ParseMagnitude(std::string_view text, uint64_t* out) {
  uint64_t base = 10;
  if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
    base = 16;
    text.remove_prefix(2);
  }
  uint64_t v = 0;
  for (char c : text) {
    // Setting bit 0x20 folds upper case letters to lower case, so 'F' and 'f' both give 15.
    // Characters are not checked here; the token must hold only digits of the base.
    uint64_t d = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Tests before multiplying, since the product itself could wrap. In decimal with v =
    // 1844674407370955161, the digit 5 passes and reaches the uint64 maximum, while 6 lowers the
    // quotient to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  *out = v;
  return true;
}

// Good for one Run only: the result takes positions_ and issues_ by move, and the cursor is never
// rewound. text_ is a view, so the caller's text must stay alive until Run returns; the Ast gets
// its own copy.
class Parser {
 public:
  Parser(std::string_view text, const ParserOptions& options) : text_(text), options_(options) {
    limit_ = options.max_recursion_depth;
    if (limit_ < 1 || limit_ > ParserOptions::kMaxRecursionDepth) limit_ = ParserOptions::kMaxRecursionDepth;
  }

  // Encoding, size and token errors each return at once with a single issue. Only the parsing step
  // can gather several.
  base::Result<Ast> Run() {
    if (!base::utf8::Valid(text_)) {
      // The source is left out of this error, so the report has a position but no excerpt of the
      // malformed line.
      return MakeIssuesError({{InvalidUtf8Offset(), "the expression is not valid UTF-8"}}, "");
    }
    size_t size = base::utf8::RuneCount(text_);
    if (options_.max_expression_size >= 0 && size > static_cast<size_t>(options_.max_expression_size)) {
      // An offset of -1 marks an issue about the text as a whole; it is reported without line and
      // column.
      return MakeIssuesError({{-1, base::Sprintf("expression code point size exceeds limit: size: %d, limit %d",
                                                 size, options_.max_expression_size)}},
                             text_);
    }
    Issue lex_error;
    if (!lex::Tokenize(text_, &toks_, &lex_error)) return MakeIssuesError({lex_error}, text_);
    ExprPtr root;
    try {
      root = ParseExpr();
      // ParseExpr stops at the first token it cannot use. Without this check "a b" would be
      // accepted as just a.
      if (!At(Tok::kEof)) Fatal(Peek().offset, "Syntax error: unexpected " + lex::Describe(Peek()));
    } catch (const Abort&) {
    }
    // Must come before root is used: after an Abort root is null, and after a recorded issue the
    // tree may hold empty placeholder nodes. Fatal records its issue before throwing, so both
    // cases end here.
    if (!issues_.empty()) return MakeIssuesError(std::move(issues_), text_);
    Ast ast;
    ast.root = std::move(root);
    ast.source = std::string(text_);
    ast.source_info.positions = std::move(positions_);
    // Bytes of the form 10xxxxxx continue a code point and are not counted. Each entry is the
    // offset of the first code point after a newline, so "a +\n b.c" yields the single entry 4;
    // the first line has no entry.
    int32_t cp = 0;
    for (char c : text_) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++cp;
      if (c == '\n') ast.source_info.line_offsets.push_back(cp);
    }
    return ast;
  }

 private:
  int32_t InvalidUtf8Offset() const {
    int32_t cp = 0;
    std::string_view rest = text_;
    while (!rest.empty()) {
      size_t size = 0;
      char32_t r = base::utf8::Decode(rest, &size);
      // A genuine U+FFFD in the text decodes to the same rune but takes three bytes, so the size
      // of 1 is what identifies a malformed byte.
      if (r == base::utf8::kRuneError && size == 1) return cp;
      rest.remove_prefix(size);
      ++cp;
    }
    return cp;
  }

  // ---- tokens ----

  const Token& Peek(size_t ahead = 0) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
  bool At(Tok k) const { return Peek().kind == k; }
  // The cursor stops on the last token, so reading at the end of input stays in bounds. The
  // returned reference remains valid while parsing, because toks_ is not changed after Tokenize.
  const Token& Next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  // Returns the token it consumed, so a caller can take the offset from it, as ParseMap does with
  // the colon.
  const Token& Expect(Tok k, std::string_view what) {
    if (!At(k)) {
      Fatal(Peek().offset, base::Sprintf("Syntax error: expected %s but found %s", what, lex::Describe(Peek())));
    }
    return Next();
  }

  // The issue has to be stored before the throw, because Run tells failure from success by issues_
  // alone.
  [[noreturn]] void Fatal(int32_t offset, std::string message) {
    issues_.push_back({offset, std::move(message)});
    throw Abort();
  }
  // Parsing continues after this. Callers that have no usable node return a bare New(offset),
  // which still has an id and a position for later lookups in positions_.
  void Error(int32_t offset, std::string message) { issues_.push_back({offset, std::move(message)}); }

  void Enter() {
    // The depth may equal the limit but not pass it. The outermost ParseExpr already uses one
    // level, so with a limit of 3 "((1))" fits and "(((1)))" does not. Levels left open by the
    // throw do not matter, as parsing ends there.
    if (++depth_ > limit_) Fatal(Peek().offset, base::Sprintf("expression recursion limit exceeded: %d", limit_));
  }
  void Leave(int n = 1) { depth_ -= n; }

  // ---- nodes ----

  int64_t NewId(int32_t offset) {
    // Ids start at 1 and are also given to map entries and struct fields. Operands are parsed
    // before their operator's node is made, so in a + b the ids are a = 1, b = 2 and the sum 3.
    int64_t id = next_id_++;
    positions_[id] = offset;
    return id;
  }
  ExprPtr New(int32_t offset) {
    auto e = std::make_unique<Expr>();
    e->id = NewId(offset);
    return e;
  }
  ExprPtr NewConst(int32_t offset, Constant c) {
    auto e = New(offset);
    e->node = std::move(c);
    return e;
  }
  ExprPtr NewIdent(int32_t offset, std::string name) {
    auto e = New(offset);
    e->node = IdentExpr{std::move(name)};
    return e;
  }
  ExprPtr NewSelect(int32_t offset, ExprPtr operand, std::string field, bool test_only) {
    auto e = New(offset);
    e->node = SelectExpr{std::move(operand), std::move(field), test_only};
    return e;
  }
  ExprPtr NewCall(int32_t offset, std::string function, ExprPtr target, std::vector<ExprPtr> args) {
    auto e = New(offset);
    e->node = CallExpr{std::move(target), std::move(function), std::move(args)};
    return e;
  }
  template <class... A>
  ExprPtr Call(int32_t offset, std::string function, A... args) {
    // ExprPtr is move-only and an initializer list would copy, so the arguments are pushed one by
    // one; the comma fold keeps them in order.
    std::vector<ExprPtr> list;
    (list.push_back(std::move(args)), ...);
    return NewCall(offset, std::move(function), nullptr, std::move(list));
  }
  ExprPtr NewList(int32_t offset, std::vector<ExprPtr> elements) {
    auto e = New(offset);
    e->node = ListExpr{std::move(elements)};
    return e;
  }

  // ---- grammar ----

  // Expr = ConditionalOr ["?" ConditionalOr ":" Expr]
  ExprPtr ParseExpr() {
    // Parentheses, call arguments, list elements, indexes and map and struct values all come back
    // through here, which is how each of them counts towards the limit.
    Enter();
    ExprPtr e = ParseLogical(Tok::kOr);
    if (At(Tok::kQuestion)) {
      int32_t at = Next().offset;
      // The middle branch is not a full Expr, so "a ? b ? c : d : e" fails at the second '?'
      // unless the inner conditional is parenthesized. The last branch recurses into ParseExpr,
      // which makes chained conditionals group to the right.
      ExprPtr yes = ParseLogical(Tok::kOr);
      Expect(Tok::kColon, "':'");
      ExprPtr no = ParseExpr();
      e = Call(at, "_?_:_", std::move(e), std::move(yes), std::move(no));
    }
    Leave();
    return e;
  }

  // ConditionalOr and ConditionalAnd. A chain of one operator is built as a
  // balanced tree: the operators are commutative in CEL, and a long chain of
  // conditions then costs logarithmic depth instead of linear.
  ExprPtr ParseLogical(Tok op) {
    // Each level takes its terms from the next tighter one: || from &&, and && from the relations.
    auto term = [&] { return op == Tok::kOr ? ParseLogical(Tok::kAnd) : ParseBinary(kRelation); };
    ExprPtr first = term();
    if (!At(op)) return first;
    std::vector<ExprPtr> terms;
    std::vector<int32_t> ops;
    terms.push_back(std::move(first));
    while (At(op)) {
      ops.push_back(Next().offset);
      terms.push_back(term());
    }
    // At least one operator was read to get here, so ops.size() - 1 cannot wrap.
    return Balance(op == Tok::kOr ? "_||_" : "_&&_", terms, ops, 0, ops.size() - 1);
  }

  // Builds the subtree for operators lo to hi inclusive; operator i stands between terms[i] and
  // terms[i + 1], so there is one more term than operators. The terms are moved out, each exactly
  // once.
  ExprPtr Balance(const char* function, std::vector<ExprPtr>& terms, const std::vector<int32_t>& ops, size_t lo,
                  size_t hi) {
    // Rounding up makes mid equal lo only when lo equals hi, so mid - 1 never drops below lo. For
    // a || b || c || d the operators are 0 to 2 and mid is 1: the left half becomes a || b, the
    // right half c || d. With three terms mid is 1 of 0 to 1, giving (a && b) && c.
    size_t mid = (lo + hi + 1) / 2;
    ExprPtr left = mid == lo ? std::move(terms[mid]) : Balance(function, terms, ops, lo, mid - 1);
    ExprPtr right = mid == hi ? std::move(terms[mid + 1]) : Balance(function, terms, ops, mid + 1, hi);
    return Call(ops[mid], function, std::move(left), std::move(right));
  }

  // The binary operator levels below the logical ones, loosest first:
  //   Relation = [Relation Relop] Addition   (all relations at one level)
  //   Addition = [Addition ("+" | "-")] Multiplication
  //   Multiplication = [Multiplication ("*" | "/" | "%")] Unary
  enum Level { kRelation, kAddition, kMultiplication, kUnaryLevel };

  // Null means the token is not an operator of this level, which is what ends the loop in
  // ParseBinary.
  static const char* BinaryFunction(int level, Tok t) {
    switch (level) {
      case kRelation:
        switch (t) {
          case Tok::kLess: return "_<_";
          case Tok::kLessEq: return "_<=_";
          case Tok::kGreater: return "_>_";
          case Tok::kGreaterEq: return "_>=_";
          case Tok::kEqEq: return "_==_";
          case Tok::kNotEq: return "_!=_";
          case Tok::kIn: return "@in";
          default: return nullptr;
        }
      case kAddition:
        return t == Tok::kPlus ? "_+_" : t == Tok::kMinus ? "_-_" : nullptr;
      case kMultiplication:
        return t == Tok::kStar ? "_*_" : t == Tok::kSlash ? "_/_" : t == Tok::kPercent ? "_%_" : nullptr;
      default:
        return nullptr;
    }
  }

  // Left-associative chains; each link counts towards the nesting limit.
  ExprPtr ParseBinary(int level) {
    if (level == kUnaryLevel) return ParseUnary();
    // Relies on the Level enumerators running from loosest to tightest. In 1 + 2 * 3 the addition
    // level gets its right operand from the multiplication level, which consumes all of 2 * 3
    // first.
    ExprPtr e = ParseBinary(level + 1);
    int entered = 0;
    while (const char* fn = BinaryFunction(level, Peek().kind)) {
      // The loop does not recurse, but every link puts the tree built so far one level deeper on
      // the left. The levels are therefore held until the chain ends, so that code walking the
      // tree recursively is bounded as well.
      Enter();
      ++entered;
      int32_t at = Next().offset;
      e = Call(at, fn, std::move(e), ParseBinary(level + 1));
    }
    Leave(entered);
    return e;
  }

  // Unary = Member | "!" {"!"} Member | "-" {"-"} Member. Pairs of the same
  // operator cancel out. A single minus before a number is the number's sign,
  // so that -9223372036854775808 is a valid int.
  ExprPtr ParseUnary() {
    if (!At(Tok::kNot) && !At(Tok::kMinus)) return ParseMember();
    Tok op = Peek().kind;
    int32_t at = Peek().offset;
    int n = 0;
    while (At(op)) {
      Next();
      ++n;
    }
    // Only a single minus belongs to the number: -1 is a constant, --1 cancels to 1, and ---1
    // becomes a negation of 1. Suffixes then attach to the signed constant, whereas in -x.y the
    // negation applies to the whole x.y.
    if (op == Tok::kMinus && n == 1 && (At(Tok::kInt) || At(Tok::kDouble))) {
      return ParseMemberSuffix(ParseNumber(/*negative=*/true, at));
    }
    // Operators of different kinds do not mix: in !-x the minus reaches ParsePrimary and is a
    // syntax error.
    ExprPtr operand = ParseMember();
    if (n % 2 == 0) return operand;
    return Call(at, op == Tok::kNot ? "!_" : "-_", std::move(operand));
  }

  ExprPtr ParseMember() { return ParseMemberSuffix(ParsePrimary()); }

  // Member "." SELECTOR ["(" [ExprList] ")"] | Member "[" Expr "]"
  ExprPtr ParseMemberSuffix(ExprPtr e) {
    // Each link nests the previous expression as target or operand, so its level is held until the
    // whole chain is done, and arguments and indexes count on top of the links before them.
    int entered = 0;
    for (;;) {
      if (At(Tok::kDot)) {
        Enter();
        ++entered;
        int32_t dot = Next().offset;
        if (At(Tok::kQuestion)) Fatal(Peek().offset, "unsupported syntax '.?'");
        const Token& name = Peek();
        bool quoted = name.kind == Tok::kQuotedIdent;
        if (!quoted && !IsFieldName(name.kind)) {
          Fatal(name.offset, "Syntax error: expected a field or method name after '.' but found " + lex::Describe(name));
        }
        std::string field = Next().value;
        if (At(Tok::kLParen)) {
          if (quoted) Fatal(Peek().offset, "Syntax error: a quoted identifier cannot name a method");
          // A call is positioned at its opening parenthesis, a selection at its dot and an index
          // at its bracket.
          int32_t open = Next().offset;
          std::vector<ExprPtr> args = ParseArgs();
          e = ReceiverCallOrMacro(open, std::move(field), std::move(e), std::move(args));
        } else {
          e = NewSelect(dot, std::move(e), std::move(field), false);
        }
      } else if (At(Tok::kLBracket)) {
        Enter();
        ++entered;
        int32_t open = Next().offset;
        if (At(Tok::kQuestion)) Fatal(Peek().offset, "unsupported syntax '[?'");
        ExprPtr index = ParseExpr();
        Expect(Tok::kRBracket, "']'");
        e = Call(open, "_[_]", std::move(e), std::move(index));
      } else {
        break;
      }
    }
    Leave(entered);
    return e;
  }

  // Field names after a dot may also be keywords (vars.in).
  static bool IsFieldName(Tok k) {
    // Reserved words arrive as plain identifiers and so pass too. Quoted names are left to the
    // callers, because ParseMemberSuffix accepts them for fields but not for methods.
    return k == Tok::kIdent || k == Tok::kTrue || k == Tok::kFalse || k == Tok::kNull || k == Tok::kIn;
  }

  ExprPtr ParsePrimary() {
    // The reference still denotes this token after Next() moves the cursor, so the cases below may
    // consume first and read t afterwards.
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kDot:
      case Tok::kIdent:
        return ParseIdentCallOrStruct();
      case Tok::kLParen: {
        Next();
        ExprPtr e = ParseExpr();
        Expect(Tok::kRParen, "')'");
        // Parentheses leave no node behind, but they do keep a group apart: (a || b) || c is a
        // chain of two terms, not three.
        return e;
      }
      case Tok::kLBracket:
        return ParseList();
      case Tok::kLBrace:
        return ParseMap();
      case Tok::kInt:
      case Tok::kDouble:
        return ParseNumber(/*negative=*/false, t.offset);
      case Tok::kUint: {
        Next();
        uint64_t v = 0;
        if (!ParseMagnitude(t.value, &v)) {
          Error(t.offset, "invalid uint literal");
          return New(t.offset);
        }
        return NewConst(t.offset, Constant::Uint(v));
      }
      case Tok::kString:
        Next();
        return NewConst(t.offset, Constant::String(t.value));
      case Tok::kBytes:
        Next();
        return NewConst(t.offset, Constant::Bytes(t.value));
      case Tok::kTrue:
      case Tok::kFalse:
        Next();
        return NewConst(t.offset, Constant::Bool(t.kind == Tok::kTrue));
      case Tok::kNull:
        Next();
        return NewConst(t.offset, Constant());
      default:
        Fatal(t.offset, "Syntax error: unexpected " + lex::Describe(t));
    }
  }

  // The current token is an int or double literal; `at` is where its minus
  // sign starts when it is negative.
  ExprPtr ParseNumber(bool negative, int32_t at) {
    const Token& t = Next();
    if (t.kind == Tok::kDouble) {
      double v = 0;
      // Overflow and underflow share one error code, so the size of v tells them apart: 1e999
      // leaves a huge value and is refused, 1e-400 leaves a tiny one and is kept.
      auto res = absl::from_chars(t.value.data(), t.value.data() + t.value.size(), v);
      // Underflow reads as zero (or the nearest subnormal), as in the
      // language's reference parsers; overflow is refused.
      bool overflow = res.ec == std::errc::result_out_of_range && std::fabs(v) > 1;
      if (res.ptr != t.value.data() + t.value.size() || overflow || std::isinf(v)) {
        Error(at, "invalid double literal");
        return New(at);
      }
      return NewConst(at, Constant::Double(negative ? -v : v));
    }
    uint64_t mag = 0;
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Negative numbers reach one further than positive ones, so 9223372036854775808 is accepted
    // only with a minus sign.
    if (!ParseMagnitude(t.value, &mag) || mag > kMaxPositive + (negative ? 1 : 0)) {
      Error(at, "invalid int literal");
      return New(at);
    }
    // Negated while unsigned, where wrapping is defined. For a magnitude of 2^63 the difference is
    // 2^63 again, which converts to the smallest int64; negating it as a signed value would
    // overflow.
    int64_t v = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
    return NewConst(at, Constant::Int(v));
  }

  // ["."] IDENT ["(" [ExprList] ")"] | ["."] IDENT {"." IDENT} "{" [FieldInits] [","] "}"
  ExprPtr ParseIdentCallOrStruct() {
    std::string name;
    if (At(Tok::kDot)) {
      Next();
      // The dot stays part of the name. It keeps .has(x) from matching the has macro and lets
      // ExpandComprehension refuse .x as a loop variable.
      name = ".";
      if (!At(Tok::kIdent)) Fatal(Peek().offset, "Syntax error: expected an identifier after '.' but found " + lex::Describe(Peek()));
    }
    // Looks ahead without consuming, since a.b.T is a type name only if '{' follows. For a.b.T{ k
    // goes 0, 2, 4 and tokens 0 to 4 are joined. Otherwise only the first identifier is taken
    // here, and ParseMemberSuffix handles the dots.
    size_t k = 0;
    while (Peek(k).kind == Tok::kIdent && Peek(k + 1).kind == Tok::kDot && Peek(k + 2).kind == Tok::kIdent) k += 2;
    if (Peek(k).kind == Tok::kIdent && Peek(k + 1).kind == Tok::kLBrace) {
      for (size_t i = 0; i <= k; ++i) name += Next().text;
      return ParseStruct(std::move(name));
    }
    const Token& id = Next();
    // Not fatal: the name is kept as an ordinary identifier so that later issues are found too.
    if (IsReserved(id.value)) Error(id.offset, "reserved identifier: " + id.value);
    name += id.value;
    if (At(Tok::kLParen)) {
      int32_t open = Next().offset;
      std::vector<ExprPtr> args = ParseArgs();
      return GlobalCallOrMacro(open, std::move(name), std::move(args));
    }
    return NewIdent(id.offset, std::move(name));
  }

  // The arguments after "(", up to and including ")".
  std::vector<ExprPtr> ParseArgs() {
    std::vector<ExprPtr> args;
    if (!At(Tok::kRParen)) {
      for (;;) {
        args.push_back(ParseExpr());
        if (!At(Tok::kComma)) break;
        // After a comma another argument is required, so f(1,) fails at the parenthesis, unlike
        // the lists read by ParseItems.
        Next();
      }
    }
    Expect(Tok::kRParen, "')'");
    return args;
  }

  // Items separated by commas up to `close`, which is consumed. A trailing
  // comma is allowed, and so is a lone one ("[,]").
  template <class F>
  void ParseItems(Tok close, std::string_view what, F item) {
    if (At(Tok::kComma) && Peek(1).kind == close) {
      Next();
    } else {
      // Testing for the closing token again after each comma is what admits a trailing one. With
      // no comma the loop ends and Expect reports the stray token, as in [1 2].
      while (!At(close)) {
        item();
        if (!At(Tok::kComma)) break;
        Next();
      }
    }
    Expect(close, what);
  }

  ExprPtr ParseList() {
    int32_t open = Next().offset;
    std::vector<ExprPtr> elements;
    ParseItems(Tok::kRBracket, "']'", [&] { elements.push_back(ParseExpr()); });
    return NewList(open, std::move(elements));
  }

  ExprPtr ParseMap() {
    int32_t open = Next().offset;
    MapExpr map;
    ParseItems(Tok::kRBrace, "'}'", [&] {
      ExprPtr key = ParseExpr();
      // The entry's own id is placed at the colon; key and value keep their positions.
      int32_t colon = Expect(Tok::kColon, "':'").offset;
      ExprPtr value = ParseExpr();
      map.entries.push_back({NewId(colon), std::move(key), std::move(value)});
    });
    auto e = New(open);
    e->node = std::move(map);
    return e;
  }

  // The current token is "{" after the type name.
  ExprPtr ParseStruct(std::string type_name) {
    int32_t open = Next().offset;
    StructExpr s{std::move(type_name), {}};
    ParseItems(Tok::kRBrace, "'}'", [&] {
      const Token& field = Peek();
      if (!IsFieldName(field.kind) && field.kind != Tok::kQuotedIdent) {
        Fatal(field.offset, "Syntax error: expected a field name but found " + lex::Describe(field));
      }
      Next();
      Expect(Tok::kColon, "':'");
      ExprPtr value = ParseExpr();
      s.fields.push_back({NewId(field.offset), field.value, std::move(value)});
    });
    auto e = New(open);
    e->node = std::move(s);
    return e;
  }

  // ---- macros ----

  ExprPtr GlobalCallOrMacro(int32_t at, std::string function, std::vector<ExprPtr> args) {
    // Only the global form with one argument is a macro; other uses of the name remain ordinary
    // calls.
    if (function == "has" && args.size() == 1) return ExpandHas(at, std::move(args[0]));
    return NewCall(at, std::move(function), nullptr, std::move(args));
  }

  ExprPtr ReceiverCallOrMacro(int32_t at, std::string function, ExprPtr target, std::vector<ExprPtr> args) {
    // The argument count is part of the match, so l.all(x) stays a method call.
    if (args.size() == 2 && (function == "all" || function == "exists" || function == "exists_one" ||
                             function == "map" || function == "filter")) {
      return ExpandComprehension(at, function, std::move(target), std::move(args));
    }
    if (args.size() == 3 && function == "map") {
      return ExpandComprehension(at, function, std::move(target), std::move(args));
    }
    return NewCall(at, std::move(function), std::move(target), std::move(args));
  }

  // has(e.f) is a presence test of field f on e.
  ExprPtr ExpandHas(int32_t at, ExprPtr arg) {
    SelectExpr* sel = arg->As<SelectExpr>();
    // A selection that is already a presence test is refused, which rules out has(has(a.b)).
    if (sel == nullptr || sel->test_only) {
      Error(positions_[arg->id], "invalid argument to has() macro");
      return New(at);
    }
    // The old selection is taken apart and dropped. The new node gets a fresh id but the old
    // position, the dot.
    return NewSelect(positions_[arg->id], std::move(sel->operand), std::move(sel->field), true);
  }

  // Rewrites the macro as a fold: the accumulator starts at accu_init, loop_step computes its next
  // value for each element while loop_condition holds, and result is evaluated at the end. Nodes
  // made here are positioned at the macro's opening parenthesis; target and arguments keep their
  // own positions.
  ExprPtr ExpandComprehension(int32_t at, const std::string& macro, ExprPtr target, std::vector<ExprPtr> args) {
    const IdentExpr* var = args[0]->As<IdentExpr>();
    if (var == nullptr || var->name.starts_with('.')) {
      Error(positions_[args[0]->id], "argument must be a simple name");
      return New(at);
    }
    std::string iter_var = var->name;
    // A node has a single owner, so every mention of the accumulator needs a new node with its own
    // id.
    auto accu = [&] { return NewIdent(at, std::string(kAccumulator)); };
    ComprehensionExpr c;
    c.iter_var = iter_var;
    c.iter_range = std::move(target);
    c.accu_var = std::string(kAccumulator);
    if (macro == "all" || macro == "exists") {
      bool all = macro == "all";
      // The starting value is also the answer for an empty range: true for all, false for exists.
      c.accu_init = NewConst(at, Constant::Bool(all));
      // Stop once the outcome is decided: at the first false for all, the
      // first true for exists (errors do not stop the loop).
      ExprPtr cond_arg = all ? accu() : Call(at, "!_", accu());
      c.loop_condition = Call(at, "@not_strictly_false", std::move(cond_arg));
      // CEL's && and || discard an error when the other operand decides the result, so a later
      // false (for all) or true (for exists) overrides an error from an earlier element.
      c.loop_step = Call(at, all ? "_&&_" : "_||_", accu(), std::move(args[1]));
      c.result = accu();
    } else if (macro == "exists_one") {
      // Counts the matches over the entire range and compares with 1 at the end. For [1, 1,
      // 2].exists_one(x, x == 1) the count goes 0, 1, 2, 2 and the result is false; an empty range
      // gives false as well.
      c.accu_init = NewConst(at, Constant::Int(0));
      c.loop_condition = NewConst(at, Constant::Bool(true));
      c.loop_step = Call(at, "_?_:_", std::move(args[1]), Call(at, "_+_", accu(), NewConst(at, Constant::Int(1))),
                         accu());
      c.result = Call(at, "_==_", accu(), NewConst(at, Constant::Int(1)));
    } else {
      // map(x, t), map(x, p, t), filter(x, p): append to a list, maybe under a condition.
      c.accu_init = NewList(at, {});
      c.loop_condition = NewConst(at, Constant::Bool(true));
      // Stays null when there is no condition. For [1, 2, 3].filter(x, x > 1) the accumulator goes
      // [], [], [2], [2, 3].
      ExprPtr filter;
      ExprPtr element;
      if (macro == "filter") {
        filter = std::move(args[1]);
        element = NewIdent(at, iter_var);
      } else if (args.size() == 3) {
        filter = std::move(args[1]);
        element = std::move(args[2]);
      } else {
        element = std::move(args[1]);
      }
      std::vector<ExprPtr> one;
      one.push_back(std::move(element));
      ExprPtr append = Call(at, "_+_", accu(), NewList(at, std::move(one)));
      // An element that fails the condition leaves the accumulator as it was.
      c.loop_step = filter ? Call(at, "_?_:_", std::move(filter), std::move(append), accu()) : std::move(append);
      c.result = accu();
    }
    auto e = New(at);
    e->node = std::move(c);
    return e;
  }

  std::string_view text_;
  ParserOptions options_;
  int limit_ = 250;
  // Levels currently open; every Enter is matched by a Leave unless parsing aborts.
  int depth_ = 0;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  int64_t next_id_ = 1;
  // Keyed by node, entry or field id. Ids of nodes dropped during macro expansion stay in the map.
  absl::flat_hash_map<int64_t, int32_t> positions_;
  std::vector<Issue> issues_;
};

// ---- debug rendering ----

void Print(std::string* out, const Expr& e);

// Print and this function call each other, hence the declaration above.
void PrintList(std::string* out, const std::vector<ExprPtr>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) *out += ", ";
    Print(out, *list[i]);
  }
}

void PrintConstant(std::string* out, const Constant& c) {
  switch (c.kind()) {
    case Constant::Kind::kNull:
      *out += "null";
      return;
    case Constant::Kind::kBool:
      *out += c.bool_value() ? "true" : "false";
      return;
    case Constant::Kind::kInt:
      *out += std::to_string(c.int_value());
      return;
    case Constant::Kind::kUint:
      *out += std::to_string(c.uint_value()) + "u";
      return;
    case Constant::Kind::kDouble: {
      std::string d = base::Sprintf("%v", c.double_value());
      // Keeps doubles distinct from ints: 1000 becomes 1000.0. Text that already has a point, an
      // exponent or the capitals of Inf and NaN stays as it is, such as 5e-324.
      if (d.find_first_of(".eIN") == std::string::npos) d += ".0";
      *out += d;
      return;
    }
    case Constant::Kind::kString:
      *out += base::Quote(c.string_value());
      return;
    case Constant::Kind::kBytes:
      *out += "b" + base::Quote(c.string_value());
      return;
  }
}

void Print(std::string* out, const Expr& e) {
  switch (e.kind()) {
    case ExprKind::kUnspecified:
      *out += "<unspecified>";
      return;
    case ExprKind::kConstant:
      PrintConstant(out, *e.As<Constant>());
      return;
    case ExprKind::kIdent:
      *out += e.As<IdentExpr>()->name;
      return;
    case ExprKind::kSelect: {
      const auto& s = *e.As<SelectExpr>();
      Print(out, *s.operand);
      *out += "." + s.field;
      // Without the suffix has(a.b) and a.b would render alike.
      if (s.test_only) *out += "~test-only";
      return;
    }
    case ExprKind::kCall: {
      const auto& c = *e.As<CallExpr>();
      if (c.target) {
        Print(out, *c.target);
        *out += ".";
      }
      *out += c.function + "(";
      PrintList(out, c.args);
      *out += ")";
      return;
    }
    case ExprKind::kList:
      *out += "[";
      PrintList(out, e.As<ListExpr>()->elements);
      *out += "]";
      return;
    case ExprKind::kMap: {
      *out += "{";
      const auto& m = *e.As<MapExpr>();
      for (size_t i = 0; i < m.entries.size(); ++i) {
        if (i) *out += ", ";
        Print(out, *m.entries[i].key);
        *out += ": ";
        Print(out, *m.entries[i].value);
      }
      *out += "}";
      return;
    }
    case ExprKind::kStruct: {
      const auto& s = *e.As<StructExpr>();
      *out += s.type_name + "{";
      for (size_t i = 0; i < s.fields.size(); ++i) {
        if (i) *out += ", ";
        *out += s.fields[i].name + ": ";
        Print(out, *s.fields[i].value);
      }
      *out += "}";
      return;
    }
    case ExprKind::kComprehension: {
      const auto& c = *e.As<ComprehensionExpr>();
      *out += "__comprehension__(" + c.iter_var + ", ";
      // The parts follow evaluation order, with the condition ahead of the step.
      Print(out, *c.iter_range);
      *out += ", " + c.accu_var + ", ";
      Print(out, *c.accu_init);
      *out += ", ";
      Print(out, *c.loop_condition);
      *out += ", ";
      Print(out, *c.loop_step);
      *out += ", ";
      Print(out, *c.result);
      *out += ")";
      return;
    }
  }
}

}  // namespace

// A new Parser for each call, so no state carries over between texts.
base::Result<Ast> Parse(std::string_view text, const ParserOptions& options) { return Parser(text, options).Run(); }

std::string ToDebugString(const Expr& e) {
  std::string out;
  Print(&out, e);
  return out;
}

}  // namespace cel
