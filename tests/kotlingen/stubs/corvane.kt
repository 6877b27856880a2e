// Declarations of the client-library names generated packages use, with the
// shapes they are used in; written for the compile check only.

package com.halvorn.corvane

public class CorvaneApp private constructor(public val name: String) {
  public companion object {
    public fun getInstance(name: String): CorvaneApp = CorvaneApp(name)
  }
}

public class Timestamp(public val seconds: Long, public val nanoseconds: Int)
