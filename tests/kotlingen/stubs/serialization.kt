// Declarations of the kotlinx.serialization names generated packages use,
// with the shapes they are used in; written for the compile check only.

package kotlinx.serialization

import kotlinx.serialization.descriptors.SerialDescriptor
import kotlinx.serialization.encoding.Decoder
import kotlinx.serialization.encoding.Encoder
import kotlin.reflect.KClass

@Target(AnnotationTarget.CLASS, AnnotationTarget.PROPERTY, AnnotationTarget.TYPE)
public annotation class Serializable(val with: KClass<out KSerializer<*>> = KSerializer::class)

@Target(AnnotationTarget.CLASS, AnnotationTarget.PROPERTY)
public annotation class SerialName(val value: String)

public interface SerializationStrategy<in T> {
  public val descriptor: SerialDescriptor
  public fun serialize(encoder: Encoder, value: T)
}

public interface DeserializationStrategy<out T> {
  public val descriptor: SerialDescriptor
  public fun deserialize(decoder: Decoder): T
}

public interface KSerializer<T> : SerializationStrategy<T>, DeserializationStrategy<T> {
  override val descriptor: SerialDescriptor
}

// Stands in for the plugin-generated serializer; only its type matters here.
public inline fun <reified T> serializer(): KSerializer<T> = object : KSerializer<T> {
  override val descriptor: SerialDescriptor = kotlinx.serialization.descriptors.PrimitiveSerialDescriptor(T::class.toString(), kotlinx.serialization.descriptors.PrimitiveKind.STRING)
  override fun serialize(encoder: Encoder, value: T): Unit = throw NotImplementedError()
  override fun deserialize(decoder: Decoder): T = throw NotImplementedError()
}
