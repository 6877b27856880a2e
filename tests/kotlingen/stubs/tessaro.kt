package com.halvorn.corvane.tessaro

import com.halvorn.corvane.CorvaneApp
import kotlinx.coroutines.flow.Flow
import kotlinx.coroutines.flow.emptyFlow

public annotation class ExperimentalCorvaneTessaro

public enum class LogLevel { DEBUG, INFO, WARN }

public class CorvaneTessaro internal constructor(public val config: ConnectorConfig) {
  public fun useEmulator(host: String = "10.0.2.2", port: Int = 9399) {}
  public fun close() {}

  public companion object {
    public var logLevel: LogLevel = LogLevel.WARN
  }
}

public fun CorvaneTessaro.Companion.getInstance(
  config: ConnectorConfig,
  settings: TessaroSettings = TessaroSettings(),
): CorvaneTessaro = CorvaneTessaro(config)

public fun CorvaneTessaro.Companion.getInstance(
  app: CorvaneApp,
  config: ConnectorConfig,
  settings: TessaroSettings = TessaroSettings(),
): CorvaneTessaro = CorvaneTessaro(config)

public class TessaroSettings(public val host: String = "localhost")

public class ConnectorConfig(public val connector: String, public val location: String, public val serviceId: String)

public sealed class OptionalVariable<out T> {
  public object Undefined : OptionalVariable<Nothing>()
  public data class Value<T>(public val value: T) : OptionalVariable<T>()
}

public class AnyValue(public val value: Any)

public class LocalDate(public val year: Int, public val month: Int, public val day: Int)

public abstract class OperationRef<Data, Variables> {
  public abstract suspend fun execute(): OperationResult<Data, Variables>
}

public open class OperationResult<Data, Variables>(public val data: Data)

public class QueryResult<Data, Variables>(data: Data) : OperationResult<Data, Variables>(data)

public class MutationResult<Data, Variables>(data: Data) : OperationResult<Data, Variables>(data)

public class QuerySubscriptionResult<Data, Variables>(public val result: Result<QueryResult<Data, Variables>>)

public class QuerySubscription<Data, Variables> {
  public val flow: Flow<QuerySubscriptionResult<Data, Variables>> = emptyFlow()
}

// References remember the variables they were made with, so that a test can
// see what the generated functions passed.
public class QueryRef<Data, Variables>(public val operationName: String, public val variables: Variables) :
  OperationRef<Data, Variables>() {
  override suspend fun execute(): QueryResult<Data, Variables> = throw NotImplementedError()
  public fun subscribe(): QuerySubscription<Data, Variables> = QuerySubscription()
}

public class MutationRef<Data, Variables>(public val operationName: String, public val variables: Variables) :
  OperationRef<Data, Variables>() {
  override suspend fun execute(): MutationResult<Data, Variables> = throw NotImplementedError()
}
