package com.halvorn.corvane.tessaro.generated

import com.halvorn.corvane.tessaro.CorvaneTessaro
import com.halvorn.corvane.tessaro.ExperimentalCorvaneTessaro
import com.halvorn.corvane.tessaro.MutationRef
import com.halvorn.corvane.tessaro.OperationRef
import com.halvorn.corvane.tessaro.QueryRef
import kotlinx.serialization.DeserializationStrategy
import kotlinx.serialization.SerializationStrategy

public interface GeneratedConnector<T : GeneratedConnector<T>> {
  public val tessaro: CorvaneTessaro

  @ExperimentalCorvaneTessaro public fun operations(): List<GeneratedOperation<T, *, *>>

  @ExperimentalCorvaneTessaro public fun queries(): List<GeneratedQuery<T, *, *>>

  @ExperimentalCorvaneTessaro public fun mutations(): List<GeneratedMutation<T, *, *>>

  @ExperimentalCorvaneTessaro public fun copy(tessaro: CorvaneTessaro = this.tessaro): T
}

public interface GeneratedOperation<Connector : GeneratedConnector<Connector>, Data, Variables> {
  public val connector: Connector
  public val operationName: String
  public val dataDeserializer: DeserializationStrategy<Data>
  public val variablesSerializer: SerializationStrategy<Variables>

  public fun ref(variables: Variables): OperationRef<Data, Variables>

  @ExperimentalCorvaneTessaro
  public fun copy(
    connector: Connector = this.connector,
    operationName: String = this.operationName,
    dataDeserializer: DeserializationStrategy<Data> = this.dataDeserializer,
    variablesSerializer: SerializationStrategy<Variables> = this.variablesSerializer,
  ): GeneratedOperation<Connector, Data, Variables>

  @ExperimentalCorvaneTessaro
  public fun <NewVariables> withVariablesSerializer(
    variablesSerializer: SerializationStrategy<NewVariables>
  ): GeneratedOperation<Connector, Data, NewVariables>

  @ExperimentalCorvaneTessaro
  public fun <NewData> withDataDeserializer(
    dataDeserializer: DeserializationStrategy<NewData>
  ): GeneratedOperation<Connector, NewData, Variables>
}

public interface GeneratedQuery<Connector : GeneratedConnector<Connector>, Data, Variables> :
  GeneratedOperation<Connector, Data, Variables> {
  override fun ref(variables: Variables): QueryRef<Data, Variables> = QueryRef(operationName, variables)

  @ExperimentalCorvaneTessaro
  override fun copy(
    connector: Connector,
    operationName: String,
    dataDeserializer: DeserializationStrategy<Data>,
    variablesSerializer: SerializationStrategy<Variables>,
  ): GeneratedQuery<Connector, Data, Variables>

  @ExperimentalCorvaneTessaro
  override fun <NewVariables> withVariablesSerializer(
    variablesSerializer: SerializationStrategy<NewVariables>
  ): GeneratedQuery<Connector, Data, NewVariables>

  @ExperimentalCorvaneTessaro
  override fun <NewData> withDataDeserializer(
    dataDeserializer: DeserializationStrategy<NewData>
  ): GeneratedQuery<Connector, NewData, Variables>
}

public interface GeneratedMutation<Connector : GeneratedConnector<Connector>, Data, Variables> :
  GeneratedOperation<Connector, Data, Variables> {
  override fun ref(variables: Variables): MutationRef<Data, Variables> = MutationRef(operationName, variables)

  @ExperimentalCorvaneTessaro
  override fun copy(
    connector: Connector,
    operationName: String,
    dataDeserializer: DeserializationStrategy<Data>,
    variablesSerializer: SerializationStrategy<Variables>,
  ): GeneratedMutation<Connector, Data, Variables>

  @ExperimentalCorvaneTessaro
  override fun <NewVariables> withVariablesSerializer(
    variablesSerializer: SerializationStrategy<NewVariables>
  ): GeneratedMutation<Connector, Data, NewVariables>

  @ExperimentalCorvaneTessaro
  override fun <NewData> withDataDeserializer(
    dataDeserializer: DeserializationStrategy<NewData>
  ): GeneratedMutation<Connector, NewData, Variables>
}
