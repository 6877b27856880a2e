// Ambient declarations of the client-library modules that generated
// JavaScript packages import, written for the type check in check.mjs. They
// declare exactly the names the generated code uses, with the shapes its
// calls need; everything else about those libraries is theirs.

declare module 'corvane/app' {
  export class CorvaneError extends Error {
    readonly code: string;
  }
}

declare module 'corvane/tessaro' {
  export interface ConnectorConfig {
    connector: string;
    service: string;
    location: string;
  }
  export class Tessaro {
    _useGeneratedSdk(): void;
  }
  export interface OperationRef<Data, Variables> {
    name: string;
    variables: Variables;
    tessaro: Tessaro;
  }
  export interface QueryRef<Data, Variables> extends OperationRef<Data, Variables> {
    refType: 'query';
  }
  export interface MutationRef<Data, Variables> extends OperationRef<Data, Variables> {
    refType: 'mutation';
  }
  export interface OperationResult<Data, Variables> {
    data: Data;
    ref: OperationRef<Data, Variables>;
  }
  export interface QueryPromise<Data, Variables> extends Promise<OperationResult<Data, Variables>> {}
  export interface MutationPromise<Data, Variables> extends Promise<OperationResult<Data, Variables>> {}
  export enum CallerSdkTypeEnum {
    Base = 'Base',
    Generated = 'Generated',
    GeneratedReact = 'GeneratedReact',
    GeneratedQuillon = 'GeneratedQuillon',
  }
  export function getTessaro(config: ConnectorConfig): Tessaro;
  export function connectTessaroEmulator(dc: Tessaro, host: string, port?: number): void;
  export function queryRef<Data, Variables>(dc: Tessaro, name: string, variables?: Variables): QueryRef<Data, Variables>;
  export function mutationRef<Data, Variables>(
    dc: Tessaro,
    name: string,
    variables?: Variables,
  ): MutationRef<Data, Variables>;
  export function executeQuery<Data, Variables>(ref: QueryRef<Data, Variables>): QueryPromise<Data, Variables>;
  export function executeMutation<Data, Variables>(ref: MutationRef<Data, Variables>): MutationPromise<Data, Variables>;
  export function validateArgs<Variables extends object>(
    config: ConnectorConfig,
    dcOrVars?: Tessaro | Variables,
    vars?: Variables,
    validateVars?: boolean,
  ): { dc: Tessaro; vars: Variables };
}

declare module '@tanstack/react-query' {
  export interface UseQueryResult<TData = unknown, TError = Error> {
    status: 'pending' | 'error' | 'success';
    isPending: boolean;
    isSuccess: boolean;
    isError: boolean;
    data: TData | undefined;
    error: TError | null;
  }
  export interface UseMutationResult<TData = unknown, TError = Error, TVariables = void> {
    status: 'idle' | 'pending' | 'error' | 'success';
    isPending: boolean;
    isSuccess: boolean;
    isError: boolean;
    data: TData | undefined;
    error: TError | null;
    mutate(variables: TVariables, options?: { onSuccess?: (data: TData) => void }): void;
    mutateAsync(variables: TVariables): Promise<TData>;
  }
}

declare module '@tanstack-query-corvane/react/tessaro' {
  import { UseMutationResult, UseQueryResult } from '@tanstack/react-query';
  import { CorvaneError } from 'corvane/app';
  import { CallerSdkTypeEnum, ConnectorConfig, MutationRef, QueryRef, Tessaro } from 'corvane/tessaro';

  export interface useTessaroQueryOptions<Data = unknown, Error = CorvaneError> {
    staleTime?: number;
    enabled?: boolean;
    select?: (data: Data) => unknown;
    onError?: (error: Error) => void;
  }
  export type UseTessaroQueryResult<Data, Variables> = UseQueryResult<Data, CorvaneError> & {
    ref?: QueryRef<Data, Variables>;
  };
  export interface useTessaroMutationOptions<Data = unknown, Error = CorvaneError, Variables = unknown> {
    onSuccess?: (data: Data, variables: Variables) => void;
    onError?: (error: Error, variables: Variables) => void;
  }
  export type UseTessaroMutationResult<Data, Variables> = UseMutationResult<Data, CorvaneError, Variables>;

  export function useTessaroQuery<Data, Variables>(
    ref: QueryRef<Data, Variables>,
    options?: useTessaroQueryOptions<Data>,
    callerSdkType?: CallerSdkTypeEnum,
  ): UseTessaroQueryResult<Data, Variables>;
  export function useTessaroMutation<Data, Variables>(
    refFactory: (vars: Variables) => MutationRef<Data, Variables>,
    options?: useTessaroMutationOptions<Data, CorvaneError, Variables>,
    callerSdkType?: CallerSdkTypeEnum,
  ): UseTessaroMutationResult<Data, Variables>;
  export function validateReactArgs<Variables, Options>(
    config: ConnectorConfig,
    dcOrVarsOrOptions?: Tessaro | Variables | Options,
    varsOrOptions?: Variables | Options,
    options?: Options,
    hasVars?: boolean,
    validateVars?: boolean,
  ): { dc: Tessaro; vars: Variables; options: Options };
}

declare module '@quillon/core' {
  export type ProviderToken<T> = abstract new (...args: any[]) => T;
  export interface Injector {
    get<T>(token: ProviderToken<T>): T;
  }
  export abstract class EnvironmentInjector implements Injector {
    get<T>(token: ProviderToken<T>): T;
  }
  export function inject<T>(token: ProviderToken<T>): T;
}

declare module '@quillon/corvane/tessaro' {
  export {
    CallerSdkTypeEnum,
    ConnectorConfig,
    MutationPromise,
    MutationRef,
    QueryPromise,
    QueryRef,
    Tessaro,
  } from 'corvane/tessaro';
}

declare module '@tanstack/quillon-query-experimental' {
  export interface CreateQueryResult<TData = unknown, TError = Error> {
    status(): 'pending' | 'error' | 'success';
    isPending(): boolean;
    isSuccess(): boolean;
    isError(): boolean;
    data(): TData | undefined;
    error(): TError | null;
  }
  export interface CreateMutationResult<TData = unknown, TError = Error, TVariables = void> {
    isPending(): boolean;
    data(): TData | undefined;
    error(): TError | null;
    mutate(variables: TVariables): void;
    mutateAsync(variables: TVariables): Promise<TData>;
  }
}

declare module '@tanstack-query-corvane/quillon/tessaro' {
  import { CreateMutationResult, CreateQueryResult } from '@tanstack/quillon-query-experimental';
  import { Injector } from '@quillon/core';
  import { CorvaneError } from 'corvane/app';
  import { CallerSdkTypeEnum, MutationRef, QueryRef } from 'corvane/tessaro';

  export interface CreateTessaroQueryOptions<Data, Variables> {
    queryFn: () => QueryRef<Data, Variables>;
    staleTime?: number;
    enabled?: boolean;
  }
  export type CreateTessaroQueryResult<Data, Variables> = CreateQueryResult<Data, CorvaneError> & {
    ref?: QueryRef<Data, Variables>;
  };
  export interface TessaroMutationOptionsUndefinedMutationFn<Data, Error, Variables> {
    onSuccess?: (data: Data, variables: Variables) => void;
    onError?: (error: Error, variables: Variables) => void;
  }
  export type CreateTessaroMutationResult<Data, Variables, Arguments> = CreateMutationResult<
    Data,
    CorvaneError,
    Arguments
  > & { ref?: MutationRef<Data, Variables> };

  export function injectTessaroQuery<Data, Variables>(
    options: () => CreateTessaroQueryOptions<Data, Variables>,
    injector?: Injector,
    callerSdkType?: CallerSdkTypeEnum,
  ): CreateTessaroQueryResult<Data, Variables>;
  // The reference function of a generated package, whose overloads take an
  // instance first.
  export function injectTessaroMutation<Data, Variables, Arguments>(
    refFactory: (...args: any[]) => MutationRef<Data, Variables>,
    options?: unknown,
    injector?: Injector,
    callerSdkType?: CallerSdkTypeEnum,
  ): CreateTessaroMutationResult<Data, Variables, Arguments>;
}
