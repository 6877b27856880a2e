/*
 * Parses GraphQL text by recursive descent over the lexer's current token, looking one token ahead
 * where a description or extend comes before the keyword. The public parse functions go through
 * Run, which builds a Parser, calls one of its top-level methods and turns a thrown SyntaxError or
 * Stop into an error result. Those methods call Start first; a grammar method then begins on its
 * construct's first token and leaves the lexer on the token after it. Lexer position, nesting
 * depth and stop counter are shared by the whole parse. CommentGroups drives a lexer of its own.
 */
#include "lib/graphql/parser.h"

#include <cstdint>
#include <string>

#include "lib/graphql/lexer.h"

namespace graphql {

using internal::Lexer;
using internal::SyntaxError;
using internal::Token;
using internal::TokenKind;

namespace {

// Which definitions ParseDefinitionBody accepts: kExecutable refuses type definitions and
// extensions, kTypeSystem refuses operations and fragments, kAny takes both.
enum class Mode { kExecutable, kTypeSystem, kAny };

// Thrown out of a parse that ParseOptions::stopped ended.
struct Stop {
  base::Error err;
};

// Kinds whose text varies, so a message shows it beside the kind: Name "foo", but just "{" for a
// brace.
bool HasValue(TokenKind k) {
  return k == TokenKind::kName || k == TokenKind::kInt || k == TokenKind::kFloat || k == TokenKind::kString ||
         k == TokenKind::kBlockString;
}

std::string TokenDesc(const Token& t) {
  std::string out(internal::TokenKindDesc(t.kind));
  if (HasValue(t.kind)) {
    out += " \"";
    out.append(t.value);
    out += '"';
  }
  return out;
}

// The word extend is not in this list because ParseDefinitionBody tests for it separately, after
// it has ruled out a description.
bool IsTypeSystemKeyword(std::string_view v) {
  return v == "schema" || v == "scalar" || v == "type" || v == "interface" || v == "union" || v == "enum" ||
         v == "input" || v == "directive";
}

class Parser {
 public:
  Parser(const SourcePtr& source, const ParseOptions& options)
      : source_(source), lexer_(source->text), max_depth_(options.max_depth), stopped_(options.stopped) {}

  void Start() {
    // Token offsets have 32 bits, so the size is checked before the lexer reads its first token.
    if (source_->text.size() >= UINT32_MAX - 8) {
      throw SyntaxError{0, 1, 0, "Document is too large."};
    }
    // Replaces the initial kSOF token with the first real one; the grammar methods depend on that.
    lexer_.Advance();
  }

  void ParseDocumentInto(Document& doc, Mode mode) {
    Start();
    // At least one definition is required: on an empty source the first pass meets <EOF> and
    // fails.
    do {
      ParseDefinition(doc, mode);
    } while (!ExpectOptional(TokenKind::kEOF));
  }

  std::unique_ptr<Value> ParseLoneValue(bool constant) {
    Start();
    auto v = ParseValueLiteral(constant);
    // Without this, "1 2" would parse as the value 1 and the rest would be dropped silently.
    Expect(TokenKind::kEOF);
    return v;
  }

  Type ParseLoneType() {
    Start();
    Type t = ParseTypeReference();
    Expect(TokenKind::kEOF);
    return t;
  }

  Lexer& lexer() { return lexer_; }

 private:
  // ---- tokens ----

  const Token& tok() const { return lexer_.token(); }
  bool Peek(TokenKind k) const { return tok().kind == k; }
  bool PeekKeyword(std::string_view v) const { return tok().kind == TokenKind::kName && tok().value == v; }

  [[noreturn]] void FailAt(const Token& t, std::string message) {
    // The token carries its own line and line start, so the column need not be worked out until
    // ToError runs.
    throw SyntaxError{t.start, t.line, t.line_start, std::move(message)};
  }
  [[noreturn]] void Unexpected(const Token& t) { FailAt(t, "Unexpected " + TokenDesc(t) + "."); }

  void Expect(TokenKind k) {
    if (tok().kind != k) {
      FailAt(tok(), "Expected " + std::string(internal::TokenKindDesc(k)) + ", found " + TokenDesc(tok()) + ".");
    }
    lexer_.Advance();
  }
  // Drives the list loops below: "do ... while (!ExpectOptional(close))" needs at least one item,
  // while the plain while form also takes none. A missing closer cannot loop forever, since
  // reading the next item fails at <EOF>.
  bool ExpectOptional(TokenKind k) {
    if (tok().kind != k) return false;
    lexer_.Advance();
    return true;
  }
  void ExpectKeyword(std::string_view v) {
    if (!PeekKeyword(v)) FailAt(tok(), "Expected \"" + std::string(v) + "\", found " + TokenDesc(tok()) + ".");
    lexer_.Advance();
  }
  bool ExpectOptionalKeyword(std::string_view v) {
    if (!PeekKeyword(v)) return false;
    lexer_.Advance();
    return true;
  }

  Position Pos(const Token& t) {
    // The column comes from the token's own line start, so a token copied earlier still gets its
    // right position after the lexer has moved on.
    return Position{static_cast<int>(t.line), static_cast<int>(lexer_.Column(t.line_start, t.start)), source_};
  }

  std::string ParseName() {
    // Called only to throw its message, since the kind is known not to match.
    if (tok().kind != TokenKind::kName) Expect(TokenKind::kName);
    std::string name(tok().value);
    lexer_.Advance();
    return name;
  }

  NameRef ParseNamedType() {
    NameRef r;
    r.position = Pos(tok());
    r.name = ParseName();
    return r;
  }

  // Once in kStopLookEvery values and selections: whether the caller
  // still waits.
  void LookForStop() {
    // Does nothing when no callback is set. Otherwise the callback runs when the count reaches
    // kStopLookEvery, and counting starts again from 0.
    if (!stopped_ || ++since_look_ < ParseOptions::kStopLookEvery) return;
    since_look_ = 0;
    if (base::Error err = stopped_()) throw Stop{std::move(err)};
  }

  // Entering a nested list, object, selection set or list type.
  struct Nested {
    // One counter covers all four kinds of nesting together, which bounds the parser's recursion.
    // With max_depth 2, [[1]] passes and [[[1]]] fails at its third bracket, where depth_ reaches
    // 3. When this throws, the destructor does not run and depth_ stays raised, but the error ends
    // the parse.
    Nested(Parser& p, const Token& at) : parser(p) {
      if (++parser.depth_ > parser.max_depth_) {
        parser.FailAt(at, "Document is nested too deeply (more than " + std::to_string(parser.max_depth_) +
                              " levels).");
      }
    }
    // Runs at the end of the enclosing block, so siblings do not add up: [[1], [2]] reaches depth
    // 2, not 3.
    ~Nested() { --parser.depth_; }
    Parser& parser;
  };

  // ---- definitions ----

  void ParseDefinition(Document& doc, Mode mode) {
    // Taken before any description, while the node's own position is taken after it. It is stored
    // in the last order entry, so a body that added no entry or two would put it in the wrong
    // place.
    const Position start = Pos(tok());
    ParseDefinitionBody(doc, mode);
    doc.order.back().position = start;
  }

  // Parses one definition, adding exactly one entry to the document's order.
  void ParseDefinitionBody(Document& doc, Mode mode) {
    if (Peek(TokenKind::kBraceL)) {
      if (mode == Mode::kTypeSystem) Unexpected(tok());
      AddOperation(doc, ParseOperationDefinition());
      return;
    }
    const bool has_description = Peek(TokenKind::kString) || Peek(TokenKind::kBlockString);
    // The token behind a description decides what is being defined. Looking ahead leaves the
    // description unread, for the definition's own method to store.
    const Token keyword = has_description ? lexer_.Lookahead() : tok();
    if (keyword.kind == TokenKind::kName) {
      std::string_view kw = keyword.value;
      if (IsTypeSystemKeyword(kw)) {
        // Points at the description when there is one, as the refused definition begins there.
        if (mode == Mode::kExecutable) Unexpected(has_description ? tok() : keyword);
        ParseTypeSystemDefinition(doc, kw);
        return;
      }
      // Type definitions have returned by now, so the description stands before a query, a
      // fragment, extend or an unknown name.
      if (has_description) {
        FailAt(tok(), "Unexpected description, only GraphQL definitions support descriptions.");
      }
      if (kw == "query" || kw == "mutation" || kw == "subscription") {
        if (mode == Mode::kTypeSystem) Unexpected(keyword);
        AddOperation(doc, ParseOperationDefinition());
        return;
      }
      if (kw == "fragment") {
        if (mode == Mode::kTypeSystem) Unexpected(keyword);
        // The size before the push is the index the fragment will get. If its parse throws, this
        // entry is dropped with the whole document.
        doc.order.push_back({Document::EntryKind::kFragment, doc.executable.fragments.size(), {}});
        doc.executable.fragments.push_back(ParseFragmentDefinition());
        return;
      }
      if (kw == "extend") {
        if (mode == Mode::kExecutable) Unexpected(keyword);
        ParseTypeSystemExtension(doc);
        return;
      }
    }
    // Reached by an unknown name or by a token that is not a name. After a description it reports
    // the token behind it: "text" { f } fails at the brace.
    Unexpected(keyword);
  }

  static void AddOperation(Document& doc, std::unique_ptr<OperationDefinition> op) {
    doc.order.push_back({Document::EntryKind::kOperation, doc.executable.operations.size(), {}});
    doc.executable.operations.push_back(std::move(op));
  }

  template <class T>
  static void AddTo(Document& doc, Document::EntryKind kind, std::vector<std::unique_ptr<T>>& list,
                    std::unique_ptr<T> node) {
    // The index must be read before the push, or it would point one past the node. The node is
    // already complete here, since it was parsed as the caller's argument.
    doc.order.push_back({kind, list.size(), {}});
    list.push_back(std::move(node));
  }

  void ParseTypeSystemDefinition(Document& doc, std::string_view kw) {
    SchemaDocument& ts = doc.type_system;
    if (kw == "schema") return AddTo(doc, Document::EntryKind::kSchema, ts.schema, ParseSchemaDefinition());
    if (kw == "directive") {
      return AddTo(doc, Document::EntryKind::kDirective, ts.directives, ParseDirectiveDefinition());
    }
    AddTo(doc, Document::EntryKind::kDefinition, ts.definitions, ParseTypeDefinition(kw));
  }

  void ParseDescription(std::string& text, DescriptionStyle& style) {
    // With no description both outputs keep what they had. An empty string still counts as a
    // description and sets the style.
    if (Peek(TokenKind::kString) || Peek(TokenKind::kBlockString)) {
      style = Peek(TokenKind::kBlockString) ? DescriptionStyle::kBlock : DescriptionStyle::kString;
      text.assign(tok().value);
      lexer_.Advance();
    }
  }

  std::unique_ptr<SchemaDefinition> ParseSchemaDefinition() {
    auto s = std::make_unique<SchemaDefinition>();
    ParseDescription(s->description, s->description_style);
    s->position = Pos(tok());
    ExpectKeyword("schema");
    // The flag true means constant: variables are refused in the arguments of these directives.
    ParseDirectives(s->directives, true);
    Expect(TokenKind::kBraceL);
    do {
      s->operation_types.push_back(ParseOperationTypeDefinition());
    } while (!ExpectOptional(TokenKind::kBraceR));
    return s;
  }

  OperationTypeDefinition ParseOperationTypeDefinition() {
    OperationTypeDefinition d;
    d.position = Pos(tok());
    d.operation = ParseOperationType();
    Expect(TokenKind::kColon);
    d.type_position = Pos(tok());
    d.type = ParseName();
    return d;
  }

  OperationType ParseOperationType() {
    // Copied because Expect moves on before the text is compared; an unknown word is then reported
    // where it stands.
    const Token t = tok();
    Expect(TokenKind::kName);
    if (t.value == "query") return OperationType::kQuery;
    if (t.value == "mutation") return OperationType::kMutation;
    if (t.value == "subscription") return OperationType::kSubscription;
    Unexpected(t);
  }

  std::unique_ptr<Definition> ParseTypeDefinition(std::string_view kw) {
    // The caller has handled schema and directive, so the last branch can only be input. The parts
    // have a fixed order: interfaces, then directives, then the body. The body may be missing, so
    // type T alone passes.
    auto d = std::make_unique<Definition>();
    ParseDescription(d->description, d->description_style);
    d->position = Pos(tok());
    lexer_.Advance();  // the keyword
    d->name_position = Pos(tok());
    d->name = ParseName();
    if (kw == "scalar") {
      d->kind = DefinitionKind::kScalar;
      ParseDirectives(d->directives, true);
    } else if (kw == "type" || kw == "interface") {
      d->kind = kw == "type" ? DefinitionKind::kObject : DefinitionKind::kInterface;
      ParseImplementsInterfaces(d->interfaces);
      ParseDirectives(d->directives, true);
      ParseFieldsDefinition(d->fields);
    } else if (kw == "union") {
      d->kind = DefinitionKind::kUnion;
      ParseDirectives(d->directives, true);
      ParseUnionMembers(d->types);
    } else if (kw == "enum") {
      d->kind = DefinitionKind::kEnum;
      ParseDirectives(d->directives, true);
      ParseEnumValues(d->enum_values);
    } else {  // input
      d->kind = DefinitionKind::kInputObject;
      ParseDirectives(d->directives, true);
      ParseInputFields(d->fields);
    }
    return d;
  }

  void ParseTypeSystemExtension(Document& doc) {
    // The current token is still extend, so its position can be recorded once the word behind it
    // is known to be one that can be extended.
    const Token keyword = lexer_.Lookahead();
    if (keyword.kind == TokenKind::kName) {
      std::string_view kw = keyword.value;
      if (kw == "schema") {
        auto s = std::make_unique<SchemaDefinition>();
        s->position = Pos(tok());
        lexer_.Advance();  // extend
        lexer_.Advance();  // schema
        ParseDirectives(s->directives, true);
        if (ExpectOptional(TokenKind::kBraceL)) {
          do {
            s->operation_types.push_back(ParseOperationTypeDefinition());
          } while (!ExpectOptional(TokenKind::kBraceR));
        }
        // An extension must add something. With nothing added, the error points at the token after
        // the extension, not at extend.
        if (s->directives.empty() && s->operation_types.empty()) Unexpected(tok());
        return AddTo(doc, Document::EntryKind::kSchemaExtension, doc.type_system.schema_extensions, std::move(s));
      }
      // There is no extension form for directives, so "extend directive" falls through to the
      // error at the end.
      if (kw != "directive" && IsTypeSystemKeyword(kw)) {
        auto d = std::make_unique<Definition>();
        d->position = Pos(tok());
        lexer_.Advance();  // extend
        lexer_.Advance();  // the keyword
        d->name_position = Pos(tok());
        d->name = ParseName();
        // The same rule as for the schema: extend type T with no interfaces, directives or fields
        // fails, though type T alone is accepted as a definition.
        bool empty = true;
        if (kw == "scalar") {
          d->kind = DefinitionKind::kScalar;
          ParseDirectives(d->directives, true);
          empty = d->directives.empty();
        } else if (kw == "type" || kw == "interface") {
          d->kind = kw == "type" ? DefinitionKind::kObject : DefinitionKind::kInterface;
          ParseImplementsInterfaces(d->interfaces);
          ParseDirectives(d->directives, true);
          ParseFieldsDefinition(d->fields);
          empty = d->interfaces.empty() && d->directives.empty() && d->fields.empty();
        } else if (kw == "union") {
          d->kind = DefinitionKind::kUnion;
          ParseDirectives(d->directives, true);
          ParseUnionMembers(d->types);
          empty = d->directives.empty() && d->types.empty();
        } else if (kw == "enum") {
          d->kind = DefinitionKind::kEnum;
          ParseDirectives(d->directives, true);
          ParseEnumValues(d->enum_values);
          empty = d->directives.empty() && d->enum_values.empty();
        } else {
          d->kind = DefinitionKind::kInputObject;
          ParseDirectives(d->directives, true);
          ParseInputFields(d->fields);
          empty = d->directives.empty() && d->fields.empty();
        }
        if (empty) Unexpected(tok());
        return AddTo(doc, Document::EntryKind::kExtension, doc.type_system.extensions, std::move(d));
      }
    }
    Unexpected(keyword);
  }

  void ParseImplementsInterfaces(std::vector<NameRef>& out) {
    if (!ExpectOptionalKeyword("implements")) return;
    // A leading & is optional, so "& A & B" and "A & B" read alike. Names must be joined by &: in
    // "implements A B" the loop ends after A and leaves B to the caller.
    ExpectOptional(TokenKind::kAmp);
    do {
      out.push_back(ParseNamedType());
    } while (ExpectOptional(TokenKind::kAmp));
  }

  void ParseUnionMembers(std::vector<NameRef>& out) {
    // Without an equals sign there are no members, but once it is there at least one must follow.
    if (!ExpectOptional(TokenKind::kEquals)) return;
    ExpectOptional(TokenKind::kPipe);
    do {
      out.push_back(ParseNamedType());
    } while (ExpectOptional(TokenKind::kPipe));
  }

  void ParseFieldsDefinition(FieldList& out) {
    // The braces may be missing, but an empty pair is an error, because a field is read before the
    // closing brace is looked for.
    if (!ExpectOptional(TokenKind::kBraceL)) return;
    do {
      auto f = std::make_unique<FieldDefinition>();
      ParseDescription(f->description, f->description_style);
      f->position = Pos(tok());
      f->name = ParseName();
      ParseArgumentDefinitions(f->arguments);
      Expect(TokenKind::kColon);
      f->type = ParseTypeReference();
      ParseDirectives(f->directives, true);
      out.push_back(std::move(f));
    } while (!ExpectOptional(TokenKind::kBraceR));
  }

  // An input field or an argument definition: both are input values.
  template <class T>
  std::unique_ptr<T> ParseInputValue() {
    auto v = std::make_unique<T>();
    ParseDescription(v->description, v->description_style);
    v->position = Pos(tok());
    v->name = ParseName();
    Expect(TokenKind::kColon);
    v->type = ParseTypeReference();
    // The default comes before the directives and must be constant: a: Int = $x fails at the
    // dollar sign.
    if (ExpectOptional(TokenKind::kEquals)) v->default_value = ParseValueLiteral(true);
    ParseDirectives(v->directives, true);
    return v;
  }

  void ParseInputFields(FieldList& out) {
    if (!ExpectOptional(TokenKind::kBraceL)) return;
    do {
      out.push_back(ParseInputValue<FieldDefinition>());
    } while (!ExpectOptional(TokenKind::kBraceR));
  }

  void ParseArgumentDefinitions(ArgumentDefinitionList& out) {
    if (!ExpectOptional(TokenKind::kParenL)) return;
    do {
      out.push_back(ParseInputValue<ArgumentDefinition>());
    } while (!ExpectOptional(TokenKind::kParenR));
  }

  void ParseEnumValues(std::vector<std::unique_ptr<EnumValueDefinition>>& out) {
    if (!ExpectOptional(TokenKind::kBraceL)) return;
    do {
      auto v = std::make_unique<EnumValueDefinition>();
      ParseDescription(v->description, v->description_style);
      v->position = Pos(tok());
      // ParseValueLiteral reads these three words as a boolean or null, so an enum value with such
      // a name could not be written as a literal.
      if (Peek(TokenKind::kName) && (tok().value == "true" || tok().value == "false" || tok().value == "null")) {
        FailAt(tok(), TokenDesc(tok()) + " is reserved and cannot be used for an enum value.");
      }
      v->name = ParseName();
      ParseDirectives(v->directives, true);
      out.push_back(std::move(v));
    } while (!ExpectOptional(TokenKind::kBraceR));
  }

  std::unique_ptr<DirectiveDefinition> ParseDirectiveDefinition() {
    auto d = std::make_unique<DirectiveDefinition>();
    ParseDescription(d->description, d->description_style);
    d->position = Pos(tok());
    ExpectKeyword("directive");
    Expect(TokenKind::kAt);
    d->name_position = Pos(tok());
    d->name = ParseName();
    ParseArgumentDefinitions(d->arguments);
    d->repeatable = ExpectOptionalKeyword("repeatable");
    ExpectKeyword("on");
    ExpectOptional(TokenKind::kPipe);
    do {
      // Kept so that an unknown location is reported at its own name, which ParseName has passed
      // by then.
      const Token start = tok();
      std::string name = ParseName();
      auto loc = ParseDirectiveLocation(name);
      if (!loc) Unexpected(start);
      d->locations.push_back(*loc);
    } while (ExpectOptional(TokenKind::kPipe));
    return d;
  }

  // ---- executable definitions ----

  std::unique_ptr<OperationDefinition> ParseOperationDefinition() {
    auto op = std::make_unique<OperationDefinition>();
    op->position = Pos(tok());
    // The short form has no name, variables or directives, so it goes straight to the selections.
    if (Peek(TokenKind::kBraceL)) {
      op->operation = OperationType::kQuery;
      ParseSelectionSet(op->selection_set);
      return op;
    }
    op->operation = ParseOperationType();
    if (Peek(TokenKind::kName)) {
      op->name_position = Pos(tok());
      op->name = ParseName();
    }
    if (ExpectOptional(TokenKind::kParenL)) {
      do {
        op->variable_definitions.push_back(ParseVariableDefinition());
      } while (!ExpectOptional(TokenKind::kParenR));
    }
    // Not constant: directives on an operation may use variables, while those on a variable
    // definition may not.
    ParseDirectives(op->directives, false);
    ParseSelectionSet(op->selection_set);
    return op;
  }

  std::unique_ptr<VariableDefinition> ParseVariableDefinition() {
    auto v = std::make_unique<VariableDefinition>();
    v->position = Pos(tok());
    Expect(TokenKind::kDollar);
    v->name_position = Pos(tok());
    v->variable = ParseName();
    Expect(TokenKind::kColon);
    v->type = ParseTypeReference();
    if (ExpectOptional(TokenKind::kEquals)) v->default_value = ParseValueLiteral(true);
    ParseDirectives(v->directives, true);
    return v;
  }

  std::unique_ptr<FragmentDefinition> ParseFragmentDefinition() {
    auto f = std::make_unique<FragmentDefinition>();
    f->position = Pos(tok());
    ExpectKeyword("fragment");
    f->name_position = Pos(tok());
    f->name = ParseFragmentName();
    ExpectKeyword("on");
    f->type_condition = ParseNamedType();
    ParseDirectives(f->directives, false);
    ParseSelectionSet(f->selection_set);
    return f;
  }

  std::string ParseFragmentName() {
    // ParseFragment takes "on" as the start of a type condition before it calls this, so the check
    // matters for definitions: "fragment on on T" fails at the first on.
    if (HasValue(tok().kind) && tok().value == "on") Unexpected(tok());
    return ParseName();
  }

  void ParseSelectionSet(SelectionSet& out) {
    // Made before Expect moves past the brace, so that a depth error points at it.
    Nested nested(*this, tok());
    Expect(TokenKind::kBraceL);
    do {
      out.push_back(ParseSelection());
    } while (!ExpectOptional(TokenKind::kBraceR));
  }

  std::unique_ptr<Selection> ParseSelection() {
    LookForStop();
    if (Peek(TokenKind::kSpread)) return ParseFragment();
    auto f = std::make_unique<Field>();
    f->position = Pos(tok());
    // Only the next token shows what this name is: in "a: b" it is the alias and b the field,
    // while in a plain "b" it is the field and the alias stays unset.
    std::string name_or_alias = ParseName();
    if (ExpectOptional(TokenKind::kColon)) {
      f->alias = std::move(name_or_alias);
      f->name = ParseName();
    } else {
      f->name = std::move(name_or_alias);
    }
    ParseArguments(f->arguments, false);
    ParseDirectives(f->directives, false);
    if (Peek(TokenKind::kBraceL)) {
      f->selection_set_position = Pos(tok());
      ParseSelectionSet(f->selection_set);
    }
    return f;
  }

  std::unique_ptr<Selection> ParseFragment() {
    Position pos = Pos(tok());
    Expect(TokenKind::kSpread);
    // Tried before a plain name, so "...on T { f }" is an inline fragment and not a spread named
    // on. "...F" is a spread, and "... { f }" or "... @d { f }" is an inline fragment without a
    // type condition.
    const bool has_type_condition = ExpectOptionalKeyword("on");
    if (!has_type_condition && Peek(TokenKind::kName)) {
      auto s = std::make_unique<FragmentSpread>();
      s->position = std::move(pos);
      s->name_position = Pos(tok());
      s->name = ParseFragmentName();
      ParseDirectives(s->directives, false);
      return s;
    }
    auto f = std::make_unique<InlineFragment>();
    f->position = std::move(pos);
    if (has_type_condition) f->type_condition = ParseNamedType();
    ParseDirectives(f->directives, false);
    ParseSelectionSet(f->selection_set);
    return f;
  }

  void ParseArguments(ArgumentList& out, bool constant) {
    // No parentheses means no arguments, but "f()" is an error, as the loop reads a name first.
    if (!ExpectOptional(TokenKind::kParenL)) return;
    do {
      Argument a;
      a.position = Pos(tok());
      a.name = ParseName();
      Expect(TokenKind::kColon);
      a.value = ParseValueLiteral(constant);
      out.push_back(std::move(a));
    } while (!ExpectOptional(TokenKind::kParenR));
  }

  void ParseDirectives(DirectiveList& out, bool constant) {
    // Repeated directives are kept in written order; whether a directive may repeat is not checked
    // here.
    while (Peek(TokenKind::kAt)) {
      Directive d;
      d.position = Pos(tok());
      lexer_.Advance();
      d.name = ParseName();
      ParseArguments(d.arguments, constant);
      out.push_back(std::move(d));
    }
  }

  // ---- values and types ----

  std::unique_ptr<Value> ParseValueLiteral(bool constant) {
    LookForStop();
    // This refers to the lexer's current token and changes when the lexer advances, so the cases
    // read or copy what they need from it first.
    const Token& t = tok();
    auto v = std::make_unique<Value>();
    v->position = Pos(t);
    switch (t.kind) {
      case TokenKind::kBracketL: {
        Nested nested(*this, t);
        v->kind = ValueKind::kList;
        lexer_.Advance();
        // Unlike argument and selection lists, a list value may be empty. Commas are not looked
        // for, since GraphQL ignores them like whitespace.
        while (!ExpectOptional(TokenKind::kBracketR)) {
          ChildValue c;
          c.value = ParseValueLiteral(constant);
          // A list element has no name and takes its value's position; an object field takes the
          // position of its name.
          c.position = c.value->position;
          v->children.push_back(std::move(c));
        }
        return v;
      }
      case TokenKind::kBraceL: {
        Nested nested(*this, t);
        v->kind = ValueKind::kObject;
        lexer_.Advance();
        // An empty object is accepted. Duplicate names are not rejected: each becomes a child, in
        // written order.
        while (!ExpectOptional(TokenKind::kBraceR)) {
          ChildValue c;
          c.position = Pos(tok());
          c.name = ParseName();
          Expect(TokenKind::kColon);
          c.value = ParseValueLiteral(constant);
          v->children.push_back(std::move(c));
        }
        return v;
      }
      case TokenKind::kInt:
      case TokenKind::kFloat:
      case TokenKind::kString:
      case TokenKind::kBlockString:
        v->kind = t.kind == TokenKind::kInt      ? ValueKind::kInt
                  : t.kind == TokenKind::kFloat  ? ValueKind::kFloat
                  : t.kind == TokenKind::kString ? ValueKind::kString
                                                 : ValueKind::kBlockString;
        // Strings arrive with escapes resolved, numbers as written. The range is not checked here:
        // 1e999 parses and fails only in LiteralToValue.
        v->raw.assign(t.value);
        lexer_.Advance();
        return v;
      case TokenKind::kName:
        if (t.value == "true" || t.value == "false") {
          v->kind = ValueKind::kBoolean;
        } else if (t.value == "null") {
          v->kind = ValueKind::kNull;
        } else {
          v->kind = ValueKind::kEnum;
        }
        // The text is kept for booleans too, because LiteralToValue tells true from false by it.
        v->raw.assign(t.value);
        lexer_.Advance();
        return v;
      case TokenKind::kDollar: {
        // Copied because a constant context reads on to put the variable's name in the message,
        // yet reports the error at the dollar sign.
        const Token dollar = t;
        lexer_.Advance();
        if (constant) {
          if (Peek(TokenKind::kName)) {
            FailAt(dollar, "Unexpected variable \"$" + std::string(tok().value) + "\" in constant value.");
          }
          Unexpected(dollar);
        }
        v->kind = ValueKind::kVariable;
        // Stored without the dollar sign, the form in which LiteralToValue looks it up.
        v->raw = ParseName();
        return v;
      }
      default:
        Unexpected(t);
    }
  }

  Type ParseTypeReference() {
    Type type;
    // Copied because the bracket is already passed when Nested needs its position for a depth
    // error.
    const Token start = tok();
    type.position = Pos(start);
    if (ExpectOptional(TokenKind::kBracketL)) {
      Nested nested(*this, start);
      type.elem = std::make_unique<Type>(ParseTypeReference());
      Expect(TokenKind::kBracketR);
    } else {
      type.named = ParseName();
    }
    // Each level takes its own mark: in [Int!]! the inner call marks Int and the outer one the
    // list. A second mark, as in Int!!, is left to the caller.
    if (ExpectOptional(TokenKind::kBang)) type.non_null = true;
    return type;
  }

  SourcePtr source_;
  Lexer lexer_;
  int max_depth_;
  int depth_ = 0;
  // A reference into the caller's ParseOptions, which must therefore outlive the parser; in Run
  // the options last for the whole call.
  const std::function<base::Error()>& stopped_;
  int since_look_ = 0;
};

base::Error ToError(Parser& parser, const SourcePtr& source, const SyntaxError& e) {
  Position pos{static_cast<int>(e.line), static_cast<int>(parser.lexer().Column(e.line_start, e.offset)), source};
  return base::Error(ErrorAtPosition(pos, "Syntax Error: " + e.message));
}

template <class T, class Fn>
base::Result<T> Run(const SourcePtr& source, const ParseOptions& options, Fn fn) {
  // Declared outside the try block so that the handler can still use its lexer to work out a
  // column. Exceptions of other types are not caught here.
  Parser parser(source, options);
  try {
    return fn(parser);
  } catch (const SyntaxError& e) {
    return ToError(parser, source, e);
  } catch (const Stop& s) {
    return s.err;
  }
}

}  // namespace

base::Result<Document> ParseDocument(const SourcePtr& source, const ParseOptions& options) {
  return Run<Document>(source, options, [](Parser& p) {
    Document doc;
    p.ParseDocumentInto(doc, Mode::kAny);
    return doc;
  });
}

base::Result<QueryDocument> ParseQuery(const SourcePtr& source, const ParseOptions& options) {
  return Run<QueryDocument>(source, options, [](Parser& p) {
    Document doc;
    p.ParseDocumentInto(doc, Mode::kExecutable);
    // The order list is dropped with doc, so how operations and fragments were mixed is lost. The
    // move is spelled out because returning a member would otherwise copy it.
    return std::move(doc.executable);
  });
}

base::Result<SchemaDocument> ParseSchema(const SourcePtr& source, const ParseOptions& options) {
  return Run<SchemaDocument>(source, options, [](Parser& p) {
    Document doc;
    p.ParseDocumentInto(doc, Mode::kTypeSystem);
    return std::move(doc.type_system);
  });
}

base::Result<std::unique_ptr<Value>> ParseValue(const SourcePtr& source, bool constant, const ParseOptions& options) {
  // With constant set, a variable at any depth is an error, as the flag is passed down into lists
  // and objects.
  return Run<std::unique_ptr<Value>>(source, options, [constant](Parser& p) { return p.ParseLoneValue(constant); });
}

base::Result<Type> ParseType(const SourcePtr& source, const ParseOptions& options) {
  return Run<Type>(source, options, [](Parser& p) { return p.ParseLoneType(); });
}

std::map<std::pair<int, int>, std::vector<std::string>> CommentGroups(std::string_view text) {
  std::map<std::pair<int, int>, std::vector<std::string>> groups;
  // A text too large for 32-bit offsets gives an empty map, not an error.
  if (text.size() >= UINT32_MAX) return groups;
  internal::Lexer lexer(text);
  std::vector<std::pair<uint32_t, uint32_t>> comments;
  // Set before the first Advance, or comments ahead of the first token would be missed.
  lexer.RecordComments(&comments);
  try {
    for (;;) {
      const Token& t = lexer.Advance();
      // Advance skips comments on its way to t, so the list now holds just those between the
      // previous token and this one.
      if (!comments.empty()) {
        std::vector<std::string>& lines =
            groups[{static_cast<int>(t.line), static_cast<int>(lexer.Column(t.line_start, t.start))}];
        for (const auto& [start, end] : comments) lines.emplace_back(text.substr(start, end - start));
        // Otherwise they would be filed again under the next token.
        comments.clear();
      }
      // Tested last, so that comments at the end of the text are filed under the <EOF> token.
      if (t.kind == TokenKind::kEOF) break;
    }
  } catch (const SyntaxError&) {
    // Groups before the failure stand; the parser reports the failure.
  }
  return groups;
}

}  // namespace graphql
