package kotlinx.datetime

public class LocalDate(public val year: Int, public val monthNumber: Int, public val dayOfMonth: Int)
