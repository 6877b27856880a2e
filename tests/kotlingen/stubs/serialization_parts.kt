package kotlinx.serialization.descriptors

public interface SerialDescriptor {
  public val serialName: String
}

public sealed class PrimitiveKind {
  public object STRING : PrimitiveKind()
}

public fun PrimitiveSerialDescriptor(serialName: String, kind: PrimitiveKind): SerialDescriptor =
  object : SerialDescriptor {
    override val serialName: String = serialName
  }
