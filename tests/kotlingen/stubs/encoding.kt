package kotlinx.serialization.encoding

public interface Decoder {
  public fun decodeString(): String
}

public interface Encoder {
  public fun encodeString(value: String)
}
