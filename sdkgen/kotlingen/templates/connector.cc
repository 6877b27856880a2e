// The connector file: the connector interface, how instances are had, its
// implementation, and the implementation of every operation.

#include "lib/base/format.h"
#include "sdkgen/kotlingen/templates/templates.h"

namespace tessaro::kotlingen::templates {

using kotlinast::EscapeKotlinKeywords;

namespace {

// The base class of the operations of one kind S (GeneratedQuery or
// GeneratedMutation): the four values every operation is made of, copies
// with one of them replaced, and value equality.
void OperationImplBaseClass(CodeWriter& w, const ConnectorData& connector, std::string_view s) {
  const std::string& conn = connector.KotlinClass;
  // A connector class Foo and GeneratedQuery give FooGeneratedQueryImpl. Connector puts the same
  // name together again for the supertype of each operation, so the two spellings must agree.
  const std::string cls = base::Sprintf("%s%sImpl", conn, s);
  const std::string data_strategy = "kotlinx.serialization.DeserializationStrategy";
  const std::string vars_strategy = "kotlinx.serialization.SerializationStrategy";
  {
    // Open because the class of each operation extends it, yet not abstract, because copy and the
    // two with functions create instances of it directly.
    auto header = w.Block(base::Sprintf("private open class %s<Data, Variables>(", cls), ") :");
    w.Linef("override val connector: %s,", conn);
    w.Line("override val operationName: String,");
    w.Linef("override val dataDeserializer: %s<Data>,", data_strategy);
    w.Linef("override val variablesSerializer: %s<Variables>,", vars_strategy);
  }
  // Opens the class body by hand after the constructor's closing line, so the matching brace is
  // also written by hand at the end.
  w.Linef("  %s.%s<%s, Data, Variables> {", kGen, s, conn);
  {
    auto body = w.Indented();
    w.Line();
    w.Linef("@%s.ExperimentalCorvaneTessaro", kLib);
    {
      // The result is the base class and not the operation's own class: with another name or
      // serializer it need no longer be that operation.
      auto params = w.Block("override fun copy(", base::Sprintf("): %s<Data, Variables> =", cls));
      w.Linef("connector: %s,", conn);
      w.Line("operationName: String,");
      w.Linef("dataDeserializer: %s<Data>,", data_strategy);
      w.Linef("variablesSerializer: %s<Variables>,", vars_strategy);
    }
    w.Linef("  %s(connector, operationName, dataDeserializer, variablesSerializer)", cls);
    w.Line();
    w.Linef("@%s.ExperimentalCorvaneTessaro", kLib);
    {
      // The new serializer is the function's parameter, which hides the property of the same name.
      // The other three arguments are read from the object itself. withDataDeserializer works the
      // same way for the data type.
      auto params = w.Block("override fun <NewVariables> withVariablesSerializer(",
                            base::Sprintf("): %s<Data, NewVariables> =", cls));
      w.Linef("variablesSerializer: %s<NewVariables>,", vars_strategy);
    }
    w.Linef("  %s(connector, operationName, dataDeserializer, variablesSerializer)", cls);
    w.Line();
    w.Linef("@%s.ExperimentalCorvaneTessaro", kLib);
    {
      auto params =
          w.Block("override fun <NewData> withDataDeserializer(", base::Sprintf("): %s<NewData, Variables> =", cls));
      w.Linef("dataDeserializer: %s<NewData>,", data_strategy);
    }
    w.Linef("  %s(connector, operationName, dataDeserializer, variablesSerializer)", cls);
    w.Line();
    w.Line("override fun equals(other: Any?): Boolean =");
    // The star projection is needed because type arguments are erased at run time. Operation
    // classes inherit this equals, so an operation and an unchanged copy of it, which is a plain
    // base instance, are equal in both directions.
    w.Linef("  other is %s<*, *> &&", cls);
    w.Line("    other.connector == connector &&");
    w.Line("    other.operationName == operationName &&");
    w.Line("    other.dataDeserializer == dataDeserializer &&");
    w.Line("    other.variablesSerializer == variablesSerializer");
    w.Line();
    w.Line("override fun hashCode(): Int =");
    // Hashes the same four values that equals compares, as the two must agree. The class name in
    // front is a constant, which sets queries and mutations apart.
    w.Linef("  java.util.Objects.hash(%s, connector, operationName, dataDeserializer, variablesSerializer)",
            KotlinString(cls));
    w.Line();
    w.Line("override fun toString(): String =");
    w.Linef("  %s +", KotlinString(cls + "("));
    // The dollar signs here are meant as Kotlin templates, filled in when the generated code runs.
    // The class name above goes through KotlinString instead, as it is fixed text.
    w.Line("    \"operationName=$operationName, \" +");
    w.Line("    \"dataDeserializer=$dataDeserializer, \" +");
    w.Line("    \"variablesSerializer=$variablesSerializer, \" +");
    w.Line("    \"connector=$connector)\"");
  }
  w.Line("}");
}

// queries() or mutations() of the implementation: each group's list, one
// after another.
void OperationList(CodeWriter& w, const ConnectorRootData& data, sdkmodel::OperationKind kind) {
  const KotlinKind k = KotlinKindOf(kind);
  w.Linef("@%s.ExperimentalCorvaneTessaro", kLib);
  w.Linef("override fun %s(): List<%s.Generated%s<%s, *, *>> =", k.List, kGen, k.Class, data.Connector.KotlinClass);
  // With no groups the loop would leave nothing after the equals sign, which is not valid Kotlin.
  // The declared return type gives listOf() its element type.
  if (data.Groups.empty()) {
    w.Line("  listOf()");
    return;
  }
  // The operator ends its line: a line starting with "+" would be a
  // statement of its own.
  for (size_t i = 0; i < data.Groups.size(); ++i) {
    const OperationGroup& g = data.Groups[i];
    w.Linef("  %s.%s()%s", EscapeKotlinKeywords(g.Property), k.List, i + 1 < data.Groups.size() ? " +" : "");
  }
}

// One group of the implementation's operations: each made on first use,
// and the group's lists of queries and mutations. An inner class, so its
// code names the connector without a name of its own.
void OperationGroupClass(CodeWriter& w, const ConnectorRootData& data, const OperationGroup& g) {
  const std::string& conn = data.Connector.KotlinClass;
  auto cls = w.Block(base::Sprintf("private inner class %s {", g.Class), "}");
  // Begin and End are a half-open range of indexes into data.Operations: 2 and 5 cover operations
  // 2, 3 and 4, and equal values give an empty group.
  for (size_t i = g.Begin; i < g.End; ++i) {
    const OperationData& op = data.Operations[i];
    // With PUBLICATION several threads may run the block at the same time, but the first value
    // stored is the one they all get. That costs at most a few spare objects and needs no lock.
    w.Linef("val %s: %s by lazy(LazyThreadSafetyMode.PUBLICATION) {", EscapeKotlinKeywords(op.ConnectorVariable),
            op.KotlinClass);
    // The label picks the connector implementation; a bare this would mean the group object.
    w.Linef("  %sImpl(this@%sImpl)", op.KotlinClass, conn);
    w.Line("}");
    w.Line();
  }
  for (sdkmodel::OperationKind kind : {sdkmodel::OperationKind::kMutation, sdkmodel::OperationKind::kQuery}) {
    const KotlinKind k = KotlinKindOf(kind);
    if (kind == sdkmodel::OperationKind::kQuery) w.Line();
    w.Linef("fun %s(): List<%s.Generated%s<%s, *, *>> =", k.List, kGen, k.Class, conn);
    auto indent = w.Indented();
    // A group without operations of this kind still gives a valid, empty listOf().
    auto list = w.Block("listOf(", ")");
    for (size_t i = g.Begin; i < g.End; ++i) {
      const OperationData& op = data.Operations[i];
      // Naming the property here reads it, so calling the generated function creates the group's
      // operations of that kind which have not been used yet.
      if (op.Kind == kind) w.Linef("%s,", EscapeKotlinKeywords(op.ConnectorVariable));
    }
  }
}

}  // namespace

// Writes the public interface and its companion, the instance accessors, the private
// implementation with its groups, the two base classes, and last a class per operation. The pieces
// refer to each other by names built from KotlinClass, so a changed name pattern has to be changed
// in each place that spells it.
std::string Connector(const ConnectorRootData& data) {
  const std::string& conn = data.Connector.KotlinClass;
  const std::string client = base::Sprintf("%s.CorvaneTessaro", kLib);
  const std::string settings = base::Sprintf("%s.TessaroSettings", kLib);
  const std::string impl = conn + "Impl";
  CodeWriter w;
  SuppressWarningsInFileDeclaration(w);
  w.Line();
  w.Line(PackageLine(data.KotlinPackage));
  w.Line();
  // The library's getInstance gets an alias because this file declares functions of the same name,
  // on its own companion object.
  w.Linef("import %s.getInstance as _qtxGetInstance", kLib);
  w.Line();

  {
    auto iface =
        w.Block(base::Sprintf("public interface %s : %s.GeneratedConnector<%s> {", conn, kGen, conn), "}");
    w.Linef("override val tessaro: %s", client);
    for (const OperationData& op : data.Operations) {
      w.Line();
      w.Linef("public val %s: %s", EscapeKotlinKeywords(op.ConnectorVariable), op.KotlinClass);
    }
    w.Line();
    auto companion = w.Block("public companion object {", "}");
    w.Line("@Suppress(\"MemberVisibilityCanBePrivate\")");
    {
      auto config = w.Block(base::Sprintf("public val config: %s.ConnectorConfig = %s.ConnectorConfig(", kLib, kLib),
                            ")");
      w.Linef("connector = %s,", KotlinString(data.Connector.Name));
      w.Linef("location = %s,", KotlinString(data.Connector.Location));
      w.Linef("serviceId = %s,", KotlinString(data.Connector.ServiceID));
    }
    w.Line();
    {
      // Lookup and insertion happen under one lock on the map, as WeakHashMap is not thread-safe.
      // Two threads that ask with the same client get the same implementation.
      auto fn = w.Block("public fun getInstance(", base::Sprintf("): %s = synchronized(instances) {", conn));
      w.Linef("tessaro: %s", client);
    }
    w.Linef("  instances.getOrPut(tessaro) { %s(tessaro) }", impl);
    w.Line("}");
    w.Line();
    w.Linef("private val instances = java.util.WeakHashMap<%s, %s>()", client, impl);
  }
  w.Line();

  w.Linef("public val %s.Companion.instance: %s", conn, conn);
  // First gets the client for this connector's config, then hands it to the companion's
  // getInstance, which looks up the implementation.
  w.Linef("  get() = getInstance(%s._qtxGetInstance(config))", client);
  w.Line();
  {
    auto fn = w.Block(base::Sprintf("public fun %s.Companion.getInstance(", conn), base::Sprintf("): %s =", conn));
    w.Linef("settings: %s = %s(),", settings, settings);
  }
  // The inner call passes a client, so Kotlin resolves it to the companion's own getInstance and
  // not to this extension, whose parameter is the settings.
  w.Linef("  getInstance(%s._qtxGetInstance(config, settings))", client);
  w.Line();
  {
    auto fn = w.Block(base::Sprintf("public fun %s.Companion.getInstance(", conn), base::Sprintf("): %s =", conn));
    w.Line("app: com.halvorn.corvane.CorvaneApp,");
    w.Linef("settings: %s = %s(),", settings, settings);
  }
  w.Linef("  getInstance(%s._qtxGetInstance(app, config, settings))", client);
  w.Line();

  {
    // The closing text of the parameter block opens the class body, so the brace that ends the
    // class is written separately after the groups.
    auto cls = w.Block(base::Sprintf("private class %s(", impl), base::Sprintf(") : %s {", conn));
    w.Linef("override val tessaro: %s", client);
  }
  {
    auto body = w.Indented();
    for (const OperationGroup& g : data.Groups) {
      w.Line();
      // The group object is created together with the implementation, but the operations in it
      // wait for their first use.
      w.Linef("private val %s = %s()", EscapeKotlinKeywords(g.Property), g.Class);
    }
    // The interface declares a property for each entry of data.Operations, while the overrides
    // come from the groups. The groups must therefore cover each operation exactly once: a gap
    // leaves an abstract member and an overlap declares one twice, and neither compiles.
    for (const OperationGroup& g : data.Groups) {
      for (size_t i = g.Begin; i < g.End; ++i) {
        const OperationData& op = data.Operations[i];
        const std::string name = EscapeKotlinKeywords(op.ConnectorVariable);
        w.Line();
        w.Linef("override val %s: %s", name, op.KotlinClass);
        // A getter and not an initial value: an initializer would read the lazy property while the
        // connector is being constructed and create the operation at once.
        w.Linef("  get() = %s.%s", EscapeKotlinKeywords(g.Property), name);
      }
    }
    w.Line();
    w.Linef("@%s.ExperimentalCorvaneTessaro", kLib);
    w.Linef("override fun operations(): List<%s.GeneratedOperation<%s, *, *>> =", kGen, conn);
    w.Line("  queries() + mutations()");
    w.Line();
    OperationList(w, data, sdkmodel::OperationKind::kMutation);
    w.Line();
    OperationList(w, data, sdkmodel::OperationKind::kQuery);
    w.Line();
    w.Linef("@%s.ExperimentalCorvaneTessaro", kLib);
    w.Linef("override fun copy(tessaro: %s): %s =", client, conn);
    // Calls the constructor directly and bypasses the instances map, so getInstance does not hand
    // out the copy.
    w.Linef("  %s(tessaro)", impl);
    w.Line();
    w.Line("override fun equals(other: Any?): Boolean =");
    // The client alone decides equality, so a copy made with the same client equals the original
    // although it is another object.
    w.Linef("  other is %s &&", impl);
    w.Line("    other.tessaro == tessaro");
    w.Line();
    w.Line("override fun hashCode(): Int =");
    w.Linef("  java.util.Objects.hash(%s, tessaro)", KotlinString(impl));
    w.Line();
    w.Line("override fun toString(): String =");
    // Only the fixed start is escaped; the rest is Kotlin code. For FooImpl the line reads
    // "FooImpl(tessaro=" + tessaro + ")".
    w.Linef("  %s", KotlinString(impl + "(tessaro=") + " + tessaro + \")\"");
    for (const OperationGroup& g : data.Groups) {
      w.Line();
      // Written inside the body of the implementation, because an inner class needs its enclosing
      // instance.
      OperationGroupClass(w, data, g);
    }
  }
  w.Line("}");
  w.Line();

  // Both base classes are written whether or not the connector has operations of that kind.
  OperationImplBaseClass(w, data.Connector, "GeneratedQuery");
  w.Line();
  OperationImplBaseClass(w, data.Connector, "GeneratedMutation");

  for (const OperationData& op : data.Operations) {
    w.Line();
    {
      auto header = w.Block(base::Sprintf("private class %sImpl(", op.KotlinClass), ") :");
      // A plain parameter without val, as the base class already stores the connector in a
      // property.
      w.Linef("connector: %s,", conn);
    }
    {
      auto supers = w.Indented();
      w.Linef("%s,", op.KotlinClass);
      // KotlinSuperInterface has to be GeneratedQuery or GeneratedMutation, since base classes are
      // written for those two alone. Unlike the interface before it, the base class is called with
      // constructor arguments.
      auto base_class = w.Block(
          base::Sprintf("%s%sImpl<%s, %s>(", conn, op.KotlinSuperInterface,
                        op.DataClassOrUnit.NameQualifiedByOuterClass(), op.VariablesClassOrUnit.NameQualifiedByOuterClass()),
          ")");
      w.Line("connector,");
      // These three are read from the companion object that Operation writes into the operation's
      // interface, so their names must match those there.
      w.Linef("%s.operationName,", op.KotlinClass);
      w.Linef("%s.dataDeserializer,", op.KotlinClass);
      w.Linef("%s.variablesSerializer,", op.KotlinClass);
    }
  }
  w.Line();
  TrailingGeneratedFileMarkerComments(w, data.Connector);
  return w.Take();
}

}  // namespace tessaro::kotlingen::templates
