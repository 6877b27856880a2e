package com.halvorn.corvane.tessaro.serializers

import kotlinx.serialization.KSerializer
import kotlinx.serialization.descriptors.PrimitiveKind
import kotlinx.serialization.descriptors.PrimitiveSerialDescriptor
import kotlinx.serialization.descriptors.SerialDescriptor
import kotlinx.serialization.encoding.Decoder
import kotlinx.serialization.encoding.Encoder

public abstract class StringSerializer<T>(name: String) : KSerializer<T> {
  override val descriptor: SerialDescriptor = PrimitiveSerialDescriptor(name, PrimitiveKind.STRING)
  override fun serialize(encoder: Encoder, value: T): Unit = throw NotImplementedError()
  override fun deserialize(decoder: Decoder): T = throw NotImplementedError()
}

public object UUIDSerializer : StringSerializer<java.util.UUID>("UUID")
public object TimestampSerializer : StringSerializer<com.halvorn.corvane.Timestamp>("Timestamp")
public object JavaTimeLocalDateSerializer : StringSerializer<java.time.LocalDate>("LocalDate")
public object KotlinxDatetimeLocalDateSerializer : StringSerializer<kotlinx.datetime.LocalDate>("LocalDate")
