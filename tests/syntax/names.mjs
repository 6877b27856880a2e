// Identifier check of generated Swift and Dart sources, which tree-sitter
// parses whatever names they declare:
//
//   node tests/syntax/names.mjs swift|dart FILE… [-- FILE…]…
//
// The files between two "--" are one Swift module or one Dart library, and
// each must parse without error (a file that does not is a finding). Every
// declared
// name must be an identifier of the language (in Swift a keyword only in
// backticks, and never one that backticks do not free), must not be reserved
// where it stands, and must be unique in its scope: the module's or the
// library's types (and Dart's top-level functions), a type's members, an
// enum's cases, a function's parameters and locals. References resolve in
// those scopes to what the code means: a Swift type a body names must not
// resolve to a nested type that hides the module's type of that name, nor a
// call or selection that starts with a module's type find a member first;
// in Dart, no member of a class may hide a type its body names or a name of
// the library its body calls. Each finding is printed
// as file:line:col: text; exit status 0 without findings, 1 with some, 2 for
// a usage or set-up error.
//
// The word lists are the languages' own, written here apart from the
// generators' so that the check does not restate them.

import { readFileSync } from 'node:fs';

import { parseArguments } from './parsers.mjs';

// ---- Swift ----

// Keywords that name nothing unless in backticks.
const swiftKeywords = new Set([
  'associatedtype', 'class', 'deinit', 'enum', 'extension', 'fileprivate', 'func', 'import', 'init', 'inout',
  'internal', 'let', 'open', 'operator', 'private', 'precedencegroup', 'protocol', 'public', 'rethrows', 'static',
  'struct', 'subscript', 'typealias', 'var', 'break', 'case', 'catch', 'continue', 'default', 'defer', 'do', 'else',
  'fallthrough', 'for', 'guard', 'if', 'in', 'repeat', 'return', 'throw', 'switch', 'where', 'while', 'Any', 'as',
  'await', 'false', 'is', 'nil', 'self', 'Self', 'super', 'throws', 'true', 'try', '_',
]);
// Names that backticks do not free: the instance, its type, initializers and
// the metatype's members.
const swiftUnescapable = new Set(['_', 'self', 'Self', 'init', 'deinit', 'subscript', 'Type', 'Protocol']);
// What every enum of the package may have synthesized or declared beside its
// cases (RawRepresentable, Hashable, CodingKey).
const swiftEnumMembers = new Set(['rawValue', 'RawValue', 'hashValue', 'stringValue', 'intValue']);

function swiftName(text) {
  const escaped = text.startsWith('`') && text.endsWith('`');
  const name = escaped ? text.slice(1, -1) : text;
  if (swiftUnescapable.has(name)) return `${text} cannot be declared, in backticks or not`;
  if (!/^[\p{L}_][\p{L}\p{N}_]*$/u.test(name)) return `${text} is not a Swift identifier`;
  if (!escaped && swiftKeywords.has(name)) return `${text} is a keyword outside backticks`;
  return '';
}

const unescape = (text) => (text.startsWith('`') ? text.slice(1, -1) : text);

function swiftCheck(trees, found) {
  const declare = (scope, node, what) => {
    const problem = swiftName(node.text);
    if (problem) found(node, problem);
    const key = unescape(node.text);
    if (scope.has(key)) found(node, `${what} ${node.text} is declared twice in its scope`);
    scope.set(key, node);
  };
  const module = new Map();
  // A function's parameters (internal names) and the locals of its body.
  const functionScope = (fn) => {
    const scope = new Map();
    for (const p of fn.namedChildren) {
      if (p.type !== 'parameter') continue;
      const names = p.children.filter((c) => c.type === 'simple_identifier');
      if (names.length > 0) declare(scope, names[names.length - 1], 'parameter');
    }
    const body = fn.childForFieldName('body');
    const statements = body && body.namedChildren.find((c) => c.type === 'statements');
    for (const st of statements ? statements.namedChildren : []) {
      if (st.type !== 'property_declaration') continue;
      for (const pattern of st.namedChildren.filter((c) => c.type === 'pattern')) {
        const id = pattern.namedChildren.find((c) => c.type === 'simple_identifier');
        if (id) declare(scope, id, 'local');
      }
    }
  };
  // The members of a type's body, and what is inside them.
  const body = (node) => {
    const scope = new Map();
    const isEnum = node.type === 'enum_class_body';
    for (const member of node.namedChildren) {
      if (member.type === 'property_declaration') {
        for (const pattern of member.namedChildren.filter((c) => c.type === 'pattern')) {
          const id = pattern.namedChildren.find((c) => c.type === 'simple_identifier');
          if (!id) continue;
          declare(scope, id, 'property');
          if (unescape(id.text) === 'hashValue') found(id, 'hashValue is the synthesized hash value');
        }
      } else if (member.type === 'enum_entry') {
        for (const id of member.namedChildren.filter((c) => c.type === 'simple_identifier')) {
          declare(scope, id, 'case');
          if (swiftEnumMembers.has(unescape(id.text))) found(id, `case ${id.text} is a member of the enum`);
        }
      } else if (member.type === 'class_declaration' || member.type === 'typealias_declaration') {
        const name = member.childForFieldName('name');
        if (name && name.type === 'type_identifier') declare(scope, name, 'type');
        if (member.type === 'class_declaration') typeDeclaration(member);
      } else if (member.type === 'function_declaration' || member.type === 'init_declaration') {
        functionScope(member);
      }
    }
    return isEnum;
  };
  const typeDeclaration = (node) => {
    const b = node.childForFieldName('body');
    if (b) body(b);
  };
  for (const tree of trees) {
    for (const top of tree.rootNode.namedChildren) {
      if (top.type !== 'class_declaration') continue;
      const name = top.childForFieldName('name');
      // An extension names the type it extends.
      if (name && name.type === 'type_identifier') declare(module, name, 'type');
      typeDeclaration(top);
    }
  }
  swiftReferences(trees, module, found);
}

// Each type a type's body names, resolved in its scopes: the nearest
// enclosing body that declares a nested type of that name is where it
// resolves, and a nested type that hides a type of the module there means
// the code names another type than the one the module declares. An
// expression that starts with a type of the module (Tessaro.…, Foo(…)) must
// not find a member of that name first.
function swiftReferences(trees, module, found) {
  const bodies = new Set(['class_body', 'enum_class_body', 'protocol_body']);
  const scopeOf = (body) => {
    const s = { types: new Set(), members: new Set() };
    for (const m of body.namedChildren) {
      if (m.type === 'class_declaration' || m.type === 'typealias_declaration') {
        const n = m.childForFieldName('name');
        if (n) s.types.add(unescape(n.text));
      } else if (m.type === 'property_declaration') {
        for (const p of m.namedChildren.filter((c) => c.type === 'pattern')) {
          const id = p.namedChildren.find((c) => c.type === 'simple_identifier');
          if (id) s.members.add(unescape(id.text));
        }
      } else if (m.type === 'enum_entry') {
        for (const id of m.namedChildren.filter((c) => c.type === 'simple_identifier')) s.members.add(unescape(id.text));
      } else if (m.type === 'function_declaration') {
        const n = m.childForFieldName('name');
        if (n) s.members.add(unescape(n.text));
      }
    }
    return s;
  };
  // One walk of each tree that keeps the scopes of the enclosing bodies:
  // asking a node for its parent walks down from the root again, which on
  // files of thousands of declarations makes the check quadratic.
  const typeReference = (node, enclosing) => {
    const ref = node.firstNamedChild;
    if (!ref || ref.type !== 'type_identifier') return;
    const name = unescape(ref.text);
    for (let i = enclosing.length - 1; i >= 0; i--) {
      if (!enclosing[i].scope.types.has(name)) continue;
      if (module.has(name)) found(ref, `type ${name} resolves to a nested type that hides the module's ${name}`);
      break;
    }
  };
  const moduleTypeUse = (node, enclosing) => {
    const ref = node.firstNamedChild;
    if (!ref || ref.type !== 'simple_identifier') return;
    const name = unescape(ref.text);
    if (!module.has(name)) return;
    for (let i = enclosing.length - 1; i >= 0; i--) {
      const s = enclosing[i].scope;
      if (s.members.has(name)) {
        found(ref, `${name} names the module's type, but a member of that name hides it here`);
        break;
      }
      if (s.types.has(name)) break;
    }
  };
  for (const tree of trees) {
    const cursor = tree.walk();
    // The bodies around the cursor, innermost last, with their depths.
    const enclosing = [];
    let depth = 0;
    for (;;) {
      const type = cursor.nodeType;
      if (type === 'user_type') {
        typeReference(cursor.currentNode, enclosing);
      } else if (type === 'navigation_expression' || type === 'call_expression') {
        moduleTypeUse(cursor.currentNode, enclosing);
      } else if (bodies.has(type)) {
        enclosing.push({ depth, scope: scopeOf(cursor.currentNode) });
      }
      if (cursor.gotoFirstChild()) {
        depth++;
        continue;
      }
      // Leave the node, and its parents until one has a next sibling.
      let more = true;
      for (;;) {
        while (enclosing.length > 0 && enclosing[enclosing.length - 1].depth >= depth) enclosing.pop();
        if (cursor.gotoNextSibling()) break;
        if (!cursor.gotoParent()) {
          more = false;
          break;
        }
        depth--;
      }
      if (!more) break;
    }
    cursor.delete();
  }
}

// ---- Dart ----

const dartReserved = new Set([
  'assert', 'break', 'case', 'catch', 'class', 'const', 'continue', 'default', 'do', 'else', 'enum', 'extends',
  'false', 'final', 'finally', 'for', 'if', 'in', 'is', 'new', 'null', 'rethrow', 'return', 'super', 'switch', 'this',
  'throw', 'true', 'try', 'var', 'void', 'while', 'with',
]);
// Built-in identifiers: no type may be named by them.
const dartBuiltIn = new Set([
  'abstract', 'as', 'covariant', 'deferred', 'dynamic', 'export', 'extension', 'external', 'factory', 'Function',
  'get', 'implements', 'import', 'interface', 'late', 'library', 'mixin', 'operator', 'part', 'required', 'set',
  'static', 'typedef',
]);
// The members of every object, which a field or an enum value would clash
// with, and those of every enum.
const dartObjectMembers = new Set(['hashCode', 'runtimeType', 'toString', 'noSuchMethod']);
const dartEnumMembers = new Set(['values', 'index']);

function dartName(text, { type = false, publicName = false } = {}) {
  if (!/^[A-Za-z_$][A-Za-z0-9_$]*$/.test(text)) return `${text} is not a Dart identifier`;
  if (dartReserved.has(text)) return `${text} is a reserved word`;
  if (type && dartBuiltIn.has(text)) return `${text} is a built-in identifier, which names no type`;
  if (publicName && text.startsWith('_')) return `${text} is private to the library`;
  return '';
}

function dartCheck(trees, found) {
  const declare = (scope, node, what, rules) => {
    const problem = dartName(node.text, rules);
    if (problem) found(node, problem);
    if (scope.has(node.text)) found(node, `${what} ${node.text} is declared twice in its scope`);
    scope.set(node.text, node);
  };
  const firstIdentifier = (node) => node.namedChildren.find((c) => c.type === 'identifier');
  // The parameters of a signature and the locals of the body after it.
  const functionScope = (signature, bodyNode) => {
    const scope = new Map();
    for (const p of signature.descendantsOfType('formal_parameter')) {
      const id = [...p.namedChildren].reverse().find((c) => c.type === 'identifier') ||
                 (p.namedChildren.find((c) => c.type === 'constructor_param') || p).namedChildren.find(
                     (c) => c.type === 'identifier');
      if (id) declare(scope, id, 'parameter');
    }
    for (const local of bodyNode ? bodyNode.descendantsOfType('initialized_variable_definition') : []) {
      const id = firstIdentifier(local);
      if (id) declare(scope, id, 'local');
    }
  };
  // The members of a class or enum body, by name.
  const classBody = (body, className, isEnum) => {
    const scope = new Map();
    const children = body.namedChildren;
    for (let i = 0; i < children.length; i++) {
      const member = children[i];
      const overrides = i > 0 && children[i - 1].type === 'annotation' && children[i - 1].text === '@override';
      if (member.type === 'enum_constant') {
        const id = firstIdentifier(member);
        declare(scope, id, 'enum value', { publicName: true });
        if (dartObjectMembers.has(id.text) || dartEnumMembers.has(id.text) || id.text === className) {
          found(id, `enum value ${id.text} is a member of its enum`);
        }
      } else if (member.type === 'declaration') {
        for (const field of member.descendantsOfType('initialized_identifier')) {
          const id = firstIdentifier(field);
          declare(scope, id, 'field');
          if (dartObjectMembers.has(id.text) || id.text === className) found(id, `field ${id.text} is a member of every object or the class's name`);
        }
        for (const ctor of member.namedChildren.filter((c) => c.type.endsWith('constructor_signature'))) {
          const ids = ctor.namedChildren.filter((c) => c.type === 'identifier');
          if (ids.length > 1) declare(scope, ids[1], 'constructor');
          functionScope(ctor, children[i + 1] && children[i + 1].type === 'function_body' ? children[i + 1] : null);
        }
        for (const getter of member.namedChildren.filter((c) => c.type === 'getter_signature')) {
          if (!overrides) declare(scope, firstIdentifier(getter), 'getter');
        }
      } else if (member.type === 'method_signature') {
        const signature = member.namedChildren[0];
        const id = signature && firstIdentifier(signature);
        if (id && !overrides) declare(scope, id, 'method');
        const next = children[i + 1];
        if (signature) functionScope(signature, next && next.type === 'function_body' ? next : null);
      }
    }
    return scope;
  };
  const library = new Map();
  const members = [];
  for (const tree of trees) {
    const top = tree.rootNode.namedChildren;
    for (let i = 0; i < top.length; i++) {
      const node = top[i];
      if (node.type === 'class_definition' || node.type === 'enum_declaration') {
        const id = firstIdentifier(node);
        declare(library, id, node.type === 'enum_declaration' ? 'enum' : 'class', { type: true, publicName: true });
        const body = node.namedChildren.find((c) => c.type === 'class_body' || c.type === 'enum_body');
        if (body) members.push([body, classBody(body, id.text, node.type === 'enum_declaration')]);
      } else if (node.type === 'function_signature') {
        declare(library, firstIdentifier(node), 'function', { publicName: true });
        const next = top[i + 1];
        functionScope(node, next && next.type === 'function_body' ? next : null);
      }
    }
  }
  dartReferences(members, library, found);
}

// Inside a class, a member hides every name of the library and of what it
// imports: each type the body names, and each function of the library it
// calls, must not be a member's name.
function dartReferences(members, library, found) {
  for (const [body, scope] of members) {
    for (const ref of body.descendantsOfType('type_identifier')) {
      if (scope.has(ref.text)) found(ref, `type ${ref.text} is hidden by the member ${ref.text} of the class that names it`);
    }
    // A call of a function of the library (kindDeserializer(…)): the code
    // means the library's.
    for (const ref of body.descendantsOfType('identifier')) {
      const fn = library.get(ref.text);
      if (!fn || fn.parent.type !== 'function_signature' || !scope.has(ref.text)) continue;
      const next = ref.nextNamedSibling;
      if (!next || next.type !== 'selector' || !next.namedChildren[0] ||
          next.namedChildren[0].type !== 'argument_part') continue;
      found(ref, `${ref.text} calls the library's ${ref.text}, but a member of that name hides it here`);
    }
  }
}

// ---- main ----

const checks = { swift: swiftCheck, dart: dartCheck };
const { lang, files, parse } = await parseArguments('names.mjs', Object.keys(checks));

const fileOf = new Map();
const modules = [[]];
for (const file of files) {
  if (file === '--') {
    modules.push([]);
    continue;
  }
  const tree = parse(readFileSync(file, 'utf8'));
  modules[modules.length - 1].push(tree);
  fileOf.set(tree.rootNode.id, file);
}
let findings = 0;
const rootOf = (node) => {
  while (node.parent) node = node.parent;
  return node;
};
const found = (node, text) => {
  findings++;
  const { row, column } = node.startPosition;
  console.log(`${fileOf.get(rootOf(node).id)}:${row + 1}:${column + 1}: ${text}`);
};
for (const trees of modules) {
  for (const tree of trees) {
    if (tree.rootNode.hasError) found(tree.rootNode, 'the file does not parse');
  }
  checks[lang](trees, found);
}
console.log(`${fileOf.size} files, ${findings} findings`);
process.exit(findings === 0 ? 0 : 1);
