/*
 * Turns parsed documents, schemas and single values back into GraphQL text. Text flows through
 * Out, which adds the indentation after each newline; Printer writes one definition at a time into
 * an Out, and DocPrinter joins definitions with blank lines and hands the string over once through
 * Take. The Print functions do not filter, while FormatSchema and FormatSchemaDocument leave out
 * built-in definitions and fields starting with "__", and end non-empty output with a newline.
 * QuoteString and BlockString decide how strings are escaped and laid out.
 */
#include "lib/graphql/printer.h"

#include <algorithm>
#include <cstdio>

#include "lib/base/exit.h"
#include "lib/graphql/schema.h"

namespace graphql {

namespace {

// Long field argument lists are broken over lines beyond this width, as the
// reference printer does.
constexpr size_t kMaxLineLength = 80;

// Counts UTF-16 units without decoding: continuation bytes (10xxxxxx) are skipped, and a lead byte
// counts 1, or 2 from 0xF0 up, where the character needs a surrogate pair. C3 A9 F0 9F 98 80 gives
// 1 + 2 = 3.
size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Output with indentation: every newline written is followed by the current
// indentation, newlines inside block strings included, which keeps their
// dedented value.
class Out {
 public:
  // Only a view of the indentation unit is kept, so the string behind it must outlive this object.
  explicit Out(std::string_view unit) : unit_(unit) {}

  // Copies up to and including each newline, then adds the unit level_ times. The level at the
  // moment of the newline counts, so a closing brace needs Outdent before its newline is written;
  // empty lines get the indentation too.
  void Write(std::string_view t) {
    for (;;) {
      size_t nl = t.find('\n');
      if (nl == std::string_view::npos) {
        s_.append(t);
        return;
      }
      s_.append(t.substr(0, nl + 1));
      for (int i = 0; i < level_; ++i) s_.append(unit_);
      t.remove_prefix(nl + 1);
    }
  }
  // Text known to hold no newline: names, keywords, punctuation, numbers.
  void Raw(std::string_view t) { s_.append(t); }
  void Put(char c) {
    if (c == '\n') {
      Write("\n");
    } else {
      s_.push_back(c);
    }
  }
  void In() { ++level_; }
  void Outdent() { --level_; }
  std::string& str() { return s_; }
  std::string_view unit() const { return unit_; }

 private:
  std::string s_;
  std::string_view unit_;
  int level_ = 0;
};

// Printer reads sdl in Skipped alone; built-in definitions are left out earlier, by the functions
// that walk the document or schema.
struct PrintMode {
  bool sdl = false;  // skip built-ins and "__" fields
  bool omit_descriptions = false;
};

// Keeps no state of its own beyond the mode, so a second Printer over a scratch Out can render a
// part first to measure it or look for newlines, as Select and ArgumentDefs do.
class Printer {
 public:
  Printer(Out& out, PrintMode mode) : out_(out), mode_(mode) {}

  // ---- values ----

  void Val(const Value& v) {
    switch (v.kind) {
      case ValueKind::kVariable:
        out_.Put('$');
        out_.Raw(v.raw);
        return;
      case ValueKind::kString:
        out_.Write(QuoteString(v.raw));
        return;
      case ValueKind::kBlockString:
        out_.Write(BlockString(v.raw));
        return;
      case ValueKind::kList: {
        out_.Put('[');
        bool first = true;
        for (const auto& c : v.children) {
          if (!first) out_.Raw(", ");
          first = false;
          Val(*c.value);
        }
        out_.Put(']');
        return;
      }
      case ValueKind::kObject: {
        out_.Put('{');
        bool first = true;
        for (const auto& c : v.children) {
          if (!first) out_.Raw(", ");
          first = false;
          out_.Raw(c.name);
          out_.Raw(": ");
          Val(*c.value);
        }
        out_.Put('}');
        return;
      }
      default:
        out_.Raw(v.raw);
        return;
    }
  }

  void Args(const ArgumentList& args) {
    bool first = true;
    for (const auto& a : args) {
      if (!first) out_.Raw(", ");
      first = false;
      out_.Raw(a.name);
      out_.Raw(": ");
      Val(*a.value);
    }
  }

  void Directives(const DirectiveList& list) {
    bool first = true;
    for (const auto& d : list) {
      if (!first) out_.Put(' ');
      first = false;
      out_.Put('@');
      out_.Raw(d.name);
      if (!d.arguments.empty()) {
        out_.Put('(');
        Args(d.arguments);
        out_.Put(')');
      }
    }
  }
  // " @a @b" when there are directives.
  void SpacedDirectives(const DirectiveList& list) {
    if (list.empty()) return;
    out_.Put(' ');
    Directives(list);
  }

  void TypeRef(const Type& t) {
    std::string s;
    AppendType(s, t);
    out_.Raw(s);
  }

  void Description(const std::string& text, DescriptionStyle style) {
    // The style decides what an empty description gives: kAuto writes nothing, kBlock writes
    // """""" and kString writes "". The newline after the text goes through Out, so the described
    // item starts at the same indentation.
    if (mode_.omit_descriptions) return;
    switch (style) {
      case DescriptionStyle::kAuto:
        if (text.empty()) return;
        [[fallthrough]];
      case DescriptionStyle::kBlock:
        out_.Write(BlockString(text));
        break;
      case DescriptionStyle::kString:
        out_.Write(QuoteString(text));
        break;
    }
    out_.Put('\n');
  }

  // "{\n  a\n  b\n}": one item per line, indented.
  template <class List, class Fn>
  void Block(const List& items, Fn fn) {
    // An empty list would come out as "{", a newline and "}", so callers whose body is optional
    // test for that first.
    out_.Put('{');
    out_.In();
    for (const auto& item : items) {
      out_.Put('\n');
      fn(item);
    }
    out_.Outdent();
    out_.Write("\n}");
  }

  // ---- executable definitions ----

  void Selections(const SelectionSet& set) {
    Block(set, [&](const std::unique_ptr<Selection>& s) { Select(*s); });
  }

  void Select(const Selection& s) {
    if (const Field* f = s.AsField()) {
      std::string prefix;
      if (!f->alias.empty()) prefix = f->alias + ": ";
      prefix += f->name;
      out_.Raw(prefix);
      if (!f->arguments.empty()) {
        // The arguments are rendered at level 0 just to measure them; the outer indentation and
        // the directives are not part of the width.
        Out tmp(out_.unit());
        Printer(tmp, mode_).Args(f->arguments);
        // The 2 stands for the parentheses. A prefix of 10 with arguments of 68 gives 80 and stays
        // on one line; arguments of 69 give 81 and are broken.
        if (Utf16Length(prefix) + Utf16Length(tmp.str()) + 2 > kMaxLineLength) {
          out_.Put('(');
          out_.In();
          for (const auto& a : f->arguments) {
            out_.Put('\n');
            out_.Raw(a.name);
            out_.Raw(": ");
            Val(*a.value);
          }
          out_.Outdent();
          out_.Write("\n)");
        } else {
          out_.Put('(');
          // Write rather than Raw, because a block string argument may hold newlines; the scratch
          // text has none of the outer indentation, so it is added just once here.
          out_.Write(tmp.str());
          out_.Put(')');
        }
      }
      SpacedDirectives(f->directives);
      if (!f->selection_set.empty()) {
        out_.Put(' ');
        Selections(f->selection_set);
      }
    } else if (const FragmentSpread* fs = s.AsFragmentSpread()) {
      out_.Raw("...");
      out_.Raw(fs->name);
      SpacedDirectives(fs->directives);
    } else if (const InlineFragment* in = s.AsInlineFragment()) {
      out_.Raw("...");
      if (!in->type_condition.name.empty()) {
        out_.Raw(" on ");
        out_.Raw(in->type_condition.name);
      }
      SpacedDirectives(in->directives);
      out_.Put(' ');
      Selections(in->selection_set);
    }
  }

  void VariableDef(const VariableDefinition& v) {
    out_.Put('$');
    out_.Raw(v.variable);
    out_.Raw(": ");
    TypeRef(v.type);
    if (v.default_value) {
      out_.Raw(" = ");
      Val(*v.default_value);
    }
    SpacedDirectives(v.directives);
  }

  // `keyword` forces "query" on an anonymous query, whose shorthand "{ … }"
  // would otherwise read as the body of a preceding bodiless definition.
  void Operation(const OperationDefinition& op, bool keyword = false) {
    const bool bare = !keyword && op.operation == OperationType::kQuery && op.name.empty() &&
                      op.variable_definitions.empty() && op.directives.empty();
    if (!bare) {
      out_.Raw(OperationTypeName(op.operation));
      // The space is needed before a name or a variable list, giving "query ($a: Int) {"; with
      // neither, the directives or the brace bring their own, as in "query @d {".
      if (!op.name.empty() || !op.variable_definitions.empty()) out_.Put(' ');
      out_.Raw(op.name);
      if (!op.variable_definitions.empty()) {
        out_.Put('(');
        bool first = true;
        for (const auto& v : op.variable_definitions) {
          if (!first) out_.Raw(", ");
          first = false;
          VariableDef(*v);
        }
        out_.Put(')');
      }
      SpacedDirectives(op.directives);
      out_.Put(' ');
    }
    Selections(op.selection_set);
  }

  void Fragment(const FragmentDefinition& f) {
    out_.Raw("fragment ");
    out_.Raw(f.name);
    out_.Raw(" on ");
    out_.Raw(f.type_condition.name);
    out_.Put(' ');
    if (!f.directives.empty()) {
      Directives(f.directives);
      out_.Put(' ');
    }
    Selections(f.selection_set);
  }

  // ---- type-system definitions ----

  // Argument definitions: on one line, or one per line when any of them
  // spans lines (a description or a block string).
  void ArgumentDefs(const ArgumentDefinitionList& args) {
    if (args.empty()) return;
    std::vector<std::string> printed;
    printed.reserve(args.size());
    bool multiline = false;
    for (const auto& a : args) {
      Out tmp(out_.unit());
      // Each argument is rendered at level 0 into its own scratch Out. A printed description ends
      // in a newline, so one described argument puts all of them on separate lines.
      Printer(tmp, mode_).InputValue(a->description, a->description_style, a->name, a->type, a->default_value.get(),
                                     a->directives);
      multiline = multiline || tmp.str().find('\n') != std::string::npos;
      printed.push_back(std::move(tmp.str()));
    }
    if (multiline) {
      out_.Put('(');
      out_.In();
      for (const auto& p : printed) {
        out_.Put('\n');
        out_.Write(p);
      }
      out_.Outdent();
      out_.Write("\n)");
    } else {
      out_.Put('(');
      for (size_t i = 0; i < printed.size(); ++i) {
        if (i) out_.Raw(", ");
        out_.Write(printed[i]);
      }
      out_.Put(')');
    }
  }

  // Shared by the arguments of fields and directives and by the fields of input objects, which
  // have the same grammar.
  void InputValue(const std::string& description, DescriptionStyle style, const std::string& name, const Type& type,
                  const Value* default_value, const DirectiveList& directives) {
    Description(description, style);
    out_.Raw(name);
    out_.Raw(": ");
    TypeRef(type);
    if (default_value) {
      out_.Raw(" = ");
      Val(*default_value);
    }
    SpacedDirectives(directives);
  }

  bool Skipped(const FieldDefinition& f) const { return mode_.sdl && f.name.size() >= 2 && f.name.starts_with("__"); }

  void Fields(const FieldList& fields, bool input) {
    // Filtered first, so that a type whose fields are all skipped prints no braces at all rather
    // than an empty pair.
    std::vector<const FieldDefinition*> shown;
    for (const auto& f : fields) {
      if (!Skipped(*f)) shown.push_back(f.get());
    }
    if (shown.empty()) return;
    out_.Put(' ');
    Block(shown, [&](const FieldDefinition* f) {
      if (input) {
        InputValue(f->description, f->description_style, f->name, f->type, f->default_value.get(), f->directives);
        return;
      }
      Description(f->description, f->description_style);
      out_.Raw(f->name);
      ArgumentDefs(f->arguments);
      out_.Raw(": ");
      TypeRef(f->type);
      SpacedDirectives(f->directives);
    });
  }

  void TypeDef(const Definition& d, bool extension) {
    if (!extension) Description(d.description, d.description_style);
    if (extension) out_.Raw("extend ");
    switch (d.kind) {
      case DefinitionKind::kScalar:
        out_.Raw("scalar ");
        break;
      case DefinitionKind::kObject:
        out_.Raw("type ");
        break;
      case DefinitionKind::kInterface:
        out_.Raw("interface ");
        break;
      case DefinitionKind::kUnion:
        out_.Raw("union ");
        break;
      case DefinitionKind::kEnum:
        out_.Raw("enum ");
        break;
      case DefinitionKind::kInputObject:
        out_.Raw("input ");
        break;
    }
    out_.Raw(d.name);
    if (!d.interfaces.empty()) {
      out_.Raw(" implements ");
      for (size_t i = 0; i < d.interfaces.size(); ++i) {
        if (i) out_.Raw(" & ");
        out_.Raw(d.interfaces[i].name);
      }
    }
    SpacedDirectives(d.directives);
    // The kind alone selects the body to print: a union reads types, an enum enum_values, and
    // lists filled for another kind are ignored.
    switch (d.kind) {
      case DefinitionKind::kObject:
      case DefinitionKind::kInterface:
        Fields(d.fields, false);
        break;
      case DefinitionKind::kInputObject:
        Fields(d.fields, true);
        break;
      case DefinitionKind::kEnum:
        if (!d.enum_values.empty()) {
          out_.Put(' ');
          Block(d.enum_values, [&](const std::unique_ptr<EnumValueDefinition>& v) {
            Description(v->description, v->description_style);
            out_.Raw(v->name);
            SpacedDirectives(v->directives);
          });
        }
        break;
      case DefinitionKind::kUnion:
        if (!d.types.empty()) {
          out_.Raw(" = ");
          for (size_t i = 0; i < d.types.size(); ++i) {
            if (i) out_.Raw(" | ");
            out_.Raw(d.types[i].name);
          }
        }
        break;
      case DefinitionKind::kScalar:
        break;
    }
  }

  void DirectiveDef(const DirectiveDefinition& d) {
    Description(d.description, d.description_style);
    out_.Raw("directive @");
    out_.Raw(d.name);
    ArgumentDefs(d.arguments);
    if (d.repeatable) out_.Raw(" repeatable");
    out_.Raw(" on ");
    for (size_t i = 0; i < d.locations.size(); ++i) {
      if (i) out_.Raw(" | ");
      out_.Raw(LocationName(d.locations[i]));
    }
  }

  void SchemaDef(const SchemaDefinition& s, bool extension) {
    if (!extension) Description(s.description, s.description_style);
    out_.Raw(extension ? "extend schema" : "schema");
    SpacedDirectives(s.directives);
    // An extension may carry directives alone, as in "extend schema @d", and then has no braces.
    if (!s.operation_types.empty()) {
      out_.Put(' ');
      Block(s.operation_types, [&](const OperationTypeDefinition& o) {
        out_.Raw(OperationTypeName(o.operation));
        out_.Raw(": ");
        out_.Raw(o.type);
      });
    }
  }

 private:
  Out& out_;
  PrintMode mode_;
};

// Joins printed definitions with blank lines, as the reference printer does.
class DocPrinter {
 public:
  explicit DocPrinter(std::string_view unit, PrintMode mode = {}) : out_(unit), printer_(out_, mode) {}

  template <class Fn>
  void Next(Fn fn) {
    // The blank line goes before each definition but the first, so none trails. A call counts even
    // when fn writes nothing, so callers must filter before calling.
    if (any_) out_.Write("\n\n");
    any_ = true;
    fn(printer_);
  }
  std::string Take(bool final_newline) {
    // An empty document stays an empty string. The text is moved out, so Take has to be the last
    // call on a DocPrinter.
    if (final_newline && any_) out_.Put('\n');
    return std::move(out_.str());
  }

 private:
  // printer_ holds a reference to out_, so a copy of this object would go on writing into the
  // original's text; hand it on by reference.
  Out out_;
  Printer printer_;
  bool any_ = false;
};

// Groups by kind in a fixed order, whatever the order in the source, and keeps the document's
// order within a kind. The schema blocks are printed even with sdl set.
void PrintSchemaDocInto(DocPrinter& p, const SchemaDocument& doc, bool sdl) {
  for (const auto& s : doc.schema) p.Next([&](Printer& pr) { pr.SchemaDef(*s, false); });
  for (const auto& s : doc.schema_extensions) p.Next([&](Printer& pr) { pr.SchemaDef(*s, true); });
  for (const auto& d : doc.directives) {
    if (sdl && d->built_in) continue;
    p.Next([&](Printer& pr) { pr.DirectiveDef(*d); });
  }
  for (const auto& d : doc.definitions) {
    if (sdl && d->built_in) continue;
    p.Next([&](Printer& pr) { pr.TypeDef(*d, false); });
  }
  for (const auto& d : doc.extensions) {
    if (sdl && d->built_in) continue;
    p.Next([&](Printer& pr) { pr.TypeDef(*d, true); });
  }
}

}  // namespace

// "[String!]!" is written from the outside in: the bracket, the element "String!" by recursion,
// the closing bracket, then the outer "!". A type without elem is a named one.
void AppendType(std::string& out, const Type& type) {
  if (type.elem) {
    out += '[';
    AppendType(out, *type.elem);
    out += ']';
  } else {
    out += type.named;
  }
  if (type.non_null) out += '!';
}

// A one-line form with no spaces after commas and colons. Block strings are written as quoted
// ones, so a newline in them turns into an escape.
void AppendCompactValue(std::string& out, const Value& v) {
  switch (v.kind) {
    case ValueKind::kVariable:
      out += '$';
      out += v.raw;
      return;
    case ValueKind::kString:
    case ValueKind::kBlockString:
      out += QuoteString(v.raw);
      return;
    case ValueKind::kList:
      out += '[';
      for (size_t i = 0; i < v.children.size(); ++i) {
        if (i) out += ',';
        AppendCompactValue(out, *v.children[i].value);
      }
      out += ']';
      return;
    case ValueKind::kObject:
      out += '{';
      for (size_t i = 0; i < v.children.size(); ++i) {
        if (i) out += ',';
        out += v.children[i].name;
        out += ':';
        AppendCompactValue(out, *v.children[i].value);
      }
      out += '}';
      return;
    default:
      out += v.raw;
      return;
  }
}

std::string PrintValue(const Value& value) {
  // Val never raises the level, so the indentation unit given here does not show in the result.
  Out out("  ");
  Printer(out, {}).Val(value);
  return std::move(out.str());
}

std::string QuoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    unsigned code = c;
    // C1 controls (U+0080..U+009F) are two bytes in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      code = static_cast<unsigned char>(text[i + 1]);
      ++i;
    } else if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    // Backslash, u, four digits and the terminator need 7 bytes, since code is at most 0x9F.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04X", code);
    out += buf;
  }
  out += '"';
  return out;
}

std::string BlockString(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // compare clamps at the end of the text, so one or two last quotes do not match. After a match
    // i jumps over the triple: four quotes become the escaped triple and one plain quote.
    if (text.compare(i, 3, "\"\"\"") == 0) {
      escaped += "\\\"\"\"";
      i += 2;
    } else {
      escaped += text[i];
    }
  }
  // Split into lines at \r\n, \n and \r to see how the value can be laid out.
  bool single_line = true;
  bool all_later_lines_indented = true;
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '\n' && c != '\r') continue;
    if (c == '\r' && i + 1 < escaped.size() && escaped[i + 1] == '\n') ++i;
    single_line = false;
    size_t next = i + 1;
    if (next < escaped.size() && escaped[next] != '\n' && escaped[next] != '\r' && !IsBlank(escaped[next])) {
      all_later_lines_indented = false;
    }
  }
  // Readers leave the first line out when they compute the common indentation. "a" followed by "
  // b" must therefore start on a line of its own: a then counts with indentation 0, and the two
  // blanks before b survive.
  const bool force_leading_newline = !single_line && all_later_lines_indented;
  const bool trailing_triple_quotes = escaped.size() >= 4 && escaped.ends_with("\\\"\"\"");
  // A final quote would run into the closing three, and a final backslash would turn them into an
  // escaped triple, so both need a newline before the end. An escaped triple at the end has its
  // own flag.
  const bool trailing_quote = !text.empty() && text.back() == '"' && !trailing_triple_quotes;
  const bool trailing_slash = !text.empty() && text.back() == '\\';
  const bool force_trailing_newline = trailing_quote || trailing_slash;
  const bool multiple_lines = !single_line || Utf16Length(text) > 70 || force_trailing_newline ||
                              force_leading_newline || trailing_triple_quotes;
  // A single line that starts with a blank stays right after the opening quotes; on a line of its
  // own that blank would be stripped as indentation.
  const bool skip_leading_newline = single_line && !text.empty() && IsBlank(text[0]);
  std::string out = "\"\"\"";
  if ((multiple_lines && !skip_leading_newline) || force_leading_newline) out += '\n';
  out += escaped;
  if (multiple_lines || force_trailing_newline) out += '\n';
  out += "\"\"\"";
  return out;
}

std::string Print(const QueryDocument& doc) {
  DocPrinter p("  ");
  for (const auto& op : doc.operations) p.Next([&](Printer& pr) { pr.Operation(*op); });
  for (const auto& f : doc.fragments) p.Next([&](Printer& pr) { pr.Fragment(*f); });
  return p.Take(false);
}

std::string Print(const SchemaDocument& doc) {
  DocPrinter p("  ");
  PrintSchemaDocInto(p, doc, false);
  return p.Take(false);
}

std::string Print(const Document& doc) {
  DocPrinter p("  ");
  const auto& ex = doc.executable;
  const auto& ts = doc.type_system;
  // Each entry names a kind and an index into that kind's list; the index is checked here before
  // the element is read.
  auto item = [](const auto& list, size_t i) -> const auto& {
    if (i >= list.size()) base::BrokenInvariant("document order names definition %d of %d", i, list.size());
    return *list[i];
  };
  // Whether the entry just printed could take a "{ … }" body.
  bool open_body = false;
  for (const Document::Entry& e : doc.order) {
    p.Next([&](Printer& pr) {
      switch (e.kind) {
        case Document::EntryKind::kOperation:
          // open_body still describes the entry before this one. After "extend type T @d", the
          // query { a } is printed with "query {", else it would read as the fields of T.
          pr.Operation(item(ex.operations, e.index), open_body);
          break;
        case Document::EntryKind::kFragment:
          pr.Fragment(item(ex.fragments, e.index));
          break;
        case Document::EntryKind::kSchema:
          pr.SchemaDef(item(ts.schema, e.index), false);
          break;
        case Document::EntryKind::kSchemaExtension:
          pr.SchemaDef(item(ts.schema_extensions, e.index), true);
          break;
        case Document::EntryKind::kDirective:
          pr.DirectiveDef(item(ts.directives, e.index));
          break;
        case Document::EntryKind::kDefinition:
          pr.TypeDef(item(ts.definitions, e.index), false);
          break;
        case Document::EntryKind::kExtension:
          pr.TypeDef(item(ts.extensions, e.index), true);
          break;
      }
    });
    // Runs after printing, so that the new value reaches the next entry; the index was already
    // checked by item above.
    switch (e.kind) {
      case Document::EntryKind::kDefinition:
      case Document::EntryKind::kExtension: {
        const Definition& d =
            e.kind == Document::EntryKind::kDefinition ? *ts.definitions[e.index] : *ts.extensions[e.index];
        // Scalars and unions take no braces, so a "{" after them cannot be read as their body.
        bool braces = d.kind == DefinitionKind::kObject || d.kind == DefinitionKind::kInterface ||
                      d.kind == DefinitionKind::kInputObject || d.kind == DefinitionKind::kEnum;
        open_body = braces && d.fields.empty() && d.enum_values.empty();
        break;
      }
      case Document::EntryKind::kSchemaExtension:
        open_body = ts.schema_extensions[e.index]->operation_types.empty();
        break;
      default:
        open_body = false;
    }
  }
  return p.Take(false);
}

SDLOption WithIndent(std::string indent) {
  return [indent = std::move(indent)](SDLOptions& o) { o.indent = indent; };
}

SDLOption WithoutDescriptions() {
  return [](SDLOptions& o) { o.omit_descriptions = true; };
}

SDLOptions MakeSDLOptions(const std::vector<SDLOption>& options) {
  SDLOptions out;
  // Options are applied in order, so a later one overrides an earlier one; an empty one is
  // skipped.
  for (const auto& o : options) {
    if (o) o(out);
  }
  return out;
}

std::string FormatSchema(const Schema& schema, const SDLOptions& options) {
  DocPrinter p(options.indent, PrintMode{true, options.omit_descriptions});
  // A missing root counts as conventional, so a schema with just a Query type needs no schema
  // block.
  auto named = [](const Definition* d, std::string_view want) { return d == nullptr || d->name == want; };
  const bool common_names = named(schema.query, "Query") && named(schema.mutation, "Mutation") &&
                            named(schema.subscription, "Subscription");
  if (!common_names || !schema.description.empty() || !schema.directives.empty()) {
    SchemaDefinition def;
    def.description = schema.description;
    for (const auto& d : schema.directives) def.directives.push_back(d.Clone());
    // roots and ops run in parallel: the same index must name the same operation in both.
    const Definition* roots[] = {schema.query, schema.mutation, schema.subscription};
    const OperationType ops[] = {OperationType::kQuery, OperationType::kMutation, OperationType::kSubscription};
    for (int i = 0; i < 3; ++i) {
      if (roots[i]) def.operation_types.push_back(OperationTypeDefinition{ops[i], roots[i]->name, {}});
    }
    // Without root types only an extension can carry the schema's
    // directives; a description then has nowhere to go.
    const bool extension = def.operation_types.empty();
    // With neither root types nor directives nothing is printed, even if there is a description.
    if (!extension || !def.directives.empty()) p.Next([&](Printer& pr) { pr.SchemaDef(def, extension); });
  }
  std::vector<const DirectiveDefinition*> directives;
  for (const auto& d : schema.directive_definitions()) {
    if (!d->built_in) directives.push_back(d.get());
  }
  // Sorts pointers, leaving the schema itself untouched, so the output depends on names rather
  // than on the order of definition. The comparison is by bytes: "Zoo" comes before "apple".
  std::sort(directives.begin(), directives.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* d : directives) p.Next([&](Printer& pr) { pr.DirectiveDef(*d); });
  std::vector<const Definition*> types;
  for (const auto& t : schema.types()) {
    if (!t->built_in) types.push_back(t.get());
  }
  std::sort(types.begin(), types.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* t : types) p.Next([&](Printer& pr) { pr.TypeDef(*t, false); });
  return p.Take(true);
}

// Unlike FormatSchema, this keeps the document's own order within each kind, prints its
// extensions, and writes schema blocks even when the root names are the conventional ones.
std::string FormatSchemaDocument(const SchemaDocument& doc, const SDLOptions& options) {
  DocPrinter p(options.indent, PrintMode{true, options.omit_descriptions});
  PrintSchemaDocInto(p, doc, true);
  return p.Take(true);
}

}  // namespace graphql
