// Uses the package generated at the JVM's limits (package
// com.example.limits: each class at its limit, the connector's operations in
// two groups) the way an application would: run as consumers.limits.LimitsKt
// after every class of it has loaded.

package consumers.limits

import com.example.limits.*
import kotlinx.serialization.encoding.Decoder

private var failures = 0

private fun check(what: String, ok: Boolean) {
  if (!ok) {
    failures++
    println("FAILED: $what")
  }
}

private class TextDecoder(val text: String) : Decoder {
  override fun decodeString(): String = text
}

fun main() {
  val connector = RowsConnector.instance
  // Operations of both groups, each made once.
  check("operations", connector.operations().size == 101)
  check("mutations", connector.mutations().map { it.operationName } == listOf("AddRow"))
  check("queries of both groups", connector.queries().map { it.operationName }.containsAll(listOf("Q0", "Q96", "Wide")))
  check("first group", connector.q96.operationName == "Q96" && connector.q96 === connector.q96)
  check("second group", connector.wide.operationName == "Wide" && connector.wide === connector.wide)
  check("listed as got", connector.queries().any { it === connector.wide })

  // The enum at its limit, its renamed value read by its text.
  check("entries", AtLimit.entries.size == 4094)
  val serializer = AtLimit.EnumValueSerializer
  check("renamed value", serializer.deserialize(TextDecoder("name")) == EnumValue.Known(AtLimit.name_))
  check("last value", serializer.deserialize(TextDecoder("V4093")) == EnumValue.Known(AtLimit.V4093))

  if (failures > 0) {
    println("$failures checks failed")
    kotlin.system.exitProcess(1)
  }
  println("limits consumer checks passed")
}
