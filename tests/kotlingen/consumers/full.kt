// Uses the package generated from the full fixture connector (package
// com.example.`object`) the way an application would, and checks at run time
// what the generated functions build: run as consumers.FullKt.

package consumers

import com.example.`object`.*
import com.halvorn.corvane.tessaro.OptionalVariable
import kotlinx.serialization.encoding.Decoder
import kotlinx.serialization.encoding.Encoder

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

private class TextEncoder : Encoder {
  var text: String? = null
  override fun encodeString(value: String) {
    text = value
  }
}

fun main() {
  val connector = MoviesConnector.instance
  check("one instance per client", MoviesConnector.getInstance(connector.tessaro) === connector)
  check("operations", connector.operations().map { it.operationName }.sorted() ==
    listOf("AddCast", "AddMovie", "AddShelf", "Count", "DeleteAll", "GetMovie", "ListCasts", "ListMovies", "Ping", "Shelves"))
  check("copy", connector.copy(connector.tessaro) == connector)

  // Required variables only: a plain constructor call.
  val id = java.util.UUID.randomUUID()
  val getMovie = connector.getMovie.ref(id = id)
  check("required variables", getMovie.variables == GetMovieQuery.Variables(id = id))
  check("operation name", getMovie.operationName == "GetMovie")

  // Optional variables: set ones become values, the others stay undefined.
  val listMovies = connector.listMovies.ref {
    limit = 5
    genre = Genre.`in`
    `in` = null
  }.variables
  check("set optional", listMovies.limit == OptionalVariable.Value(5))
  check("set keyword optional", listMovies.genre == OptionalVariable.Value(Genre.`in`))
  check("set to null", listMovies.`in` == OptionalVariable.Value(null))
  check("left undefined", listMovies.order === OptionalVariable.Undefined && listMovies.mood === OptionalVariable.Undefined)
  check("no block", connector.listMovies.ref().variables.limit === OptionalVariable.Undefined)

  val addMovie = connector.addMovie.ref(title = "Up") { views = 7L }.variables
  check("required with builder", addMovie.title == "Up" && addMovie.views == OptionalVariable.Value(7L))
  check("no variables", connector.count.ref().variables == Unit)

  // Response classes.
  val data = AddMovieMutation.Data(key = MovieKey(id = id))
  check("key rename", data.key.id == id)
  check("count rename", CountQuery.Data(count = 3).count == 3)
  val shelf = ShelvesQuery.Data.ShelvesItem(code = "a", kind = EnumValue.Known(ShelfKind.WALL))
  check("wrapped enum", shelf.kind.value == ShelfKind.WALL)
  val hero = GetMovieQuery.Data.Movie.Hero(name = "Studio")
  check("alias class", hero.name == "Studio")

  // The enum wrapper reads values this package does not know.
  val serializer = ShelfKind.EnumValueSerializer
  check("known value", serializer.deserialize(TextDecoder("FLOOR")) == EnumValue.Known(ShelfKind.FLOOR))
  check("unknown value", serializer.deserialize(TextDecoder("CEILING")) == EnumValue.Unknown("CEILING"))
  val encoder = TextEncoder()
  serializer.serialize(encoder, EnumValue.Unknown("CEILING"))
  check("unknown written back", encoder.text == "CEILING")
  check("descriptor name", serializer.descriptor.serialName == "com.example.object.EnumValue")
  check("toString", EnumValue.Known(ShelfKind.WALL).toString() == "Known(WALL)" &&
    EnumValue.Unknown("X").toString() == "Unknown(X)")
  val duplicate = runCatching { EnumValueSerializer(listOf(ShelfKind.WALL, ShelfKind.WALL)) }
  check("duplicate names refused", duplicate.exceptionOrNull()?.message == "duplicate value.name in values: WALL")

  if (failures > 0) {
    println("$failures checks failed")
    kotlin.system.exitProcess(1)
  }
  println("consumer checks passed")
}
