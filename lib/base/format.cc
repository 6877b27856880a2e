/*
 * Formats text the way Go's fmt package does, from a format string and a list of typed operands.
 * internal::Format scans the string, gathers the flags, width and precision of a verb in a
 * FormatSpec and uses State to pick the operand. FormatArg::Format then sends the operand to the
 * Printer method for its kind, which turns the spec into Flags and calls the helpers that append
 * to the Printer's one output string. Mistakes in the format or its operands are not returned as
 * errors but written into the text as markers that begin with "%!".
 */
#include "lib/base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/base/error.h"
#include "lib/base/quote.h"
#include "lib/base/unicode.h"

namespace base {

namespace {

// Index 16 holds the letter of the hexadecimal prefix, so one table pointer picks the case of both
// the digits and the 0x.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";

// Widths, precisions and argument indexes above this are treated as garbage
// rather than as a request for a gigantic buffer.
constexpr int64_t kMaxNumber = 1000000;

// The flags as the formatters see them. For %v, '#' and '+' mean "Go syntax"
// and "field names" (sharp_v, plus_v) and no longer act as the number flags;
// the operand of a bad verb is printed with the flags as written.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// A negative width or precision in the spec means that none was given. With raw set, '#' and '+'
// stay number flags even under the verb v.
Flags ToFlags(const FormatSpec& s, bool raw = false) {
  Flags f;
  f.minus = s.minus;
  f.zero = s.zero && !s.minus;  // zeros never pad on the right
  f.space = s.space;
  if (s.width >= 0) {
    f.wid_present = true;
    f.wid = s.width;
  }
  if (s.precision >= 0) {
    f.prec_present = true;
    f.prec = s.precision;
  }
  if (s.verb == 'v' && !raw) {
    f.sharp_v = s.sharp;
    f.plus_v = s.plus;
  } else {
    f.sharp = s.sharp;
    f.plus = s.plus;
  }
  return f;
}

void WritePadding(std::string& out, const Flags& f, int64_t n) {
  // The early return also guards the cast: a negative count turned into size_t would ask for an
  // enormous append.
  if (n <= 0) return;
  out.append(static_cast<size_t>(n), f.zero ? '0' : ' ');
}

void Pad(std::string& out, const Flags& f, std::string_view s) {
  if (!f.wid_present || f.wid == 0) {
    out.append(s);
    return;
  }
  // The width counts runes, not bytes: "é" takes two bytes but one column, so width 3 adds two
  // fill characters.
  int64_t n = f.wid - static_cast<int64_t>(utf8::RuneCount(s));
  if (!f.minus) {
    WritePadding(out, f, n);
    out.append(s);
  } else {
    out.append(s);
    WritePadding(out, f, n);
  }
}

void PadNoZero(std::string& out, const Flags& f, std::string_view s) {
  Flags g = f;
  g.zero = false;
  Pad(out, g, s);
}

// Go ranges over a string rune by rune (an invalid byte is one rune); the
// precision of %s counts those.
std::string_view Truncate(std::string_view s, const Flags& f) {
  if (!f.prec_present) return s;
  int64_t n = f.prec;
  size_t i = 0;
  while (i < s.size()) {
    // The test comes before the rune is stepped over, so precision 0 gives an empty string.
    // "héllo" at precision 2 stops with i = 3, after the 'h' and the two bytes of the 'é'.
    if (--n < 0) return s.substr(0, i);
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      size_t size;
      utf8::Decode(s.substr(i), &size);
      i += size;
    }
  }
  return s;
}

void FmtS(std::string& out, const Flags& f, std::string_view s) { Pad(out, f, Truncate(s, f)); }

void FmtBool(std::string& out, const Flags& f, bool v) { Pad(out, f, v ? "true" : "false"); }

void FmtInteger(std::string& out, const Flags& f, uint64_t u, int base, bool is_signed, char verb,
                const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic is defined for the lowest int64 too: its bits, 2^63, map to
  // themselves, which is the right magnitude.
  if (negative) u = 0 - u;

  // Two ways to ask for leading zeros: %.3d and %03d. With both, the
  // precision wins and the width pads with spaces.
  int64_t prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // With an explicit precision of 0 the value 0 has no digits, so "%.0d" leaves just the width,
    // filled with spaces.
    if (prec == 0 && u == 0) {
      Flags g = f;
      g.zero = false;
      WritePadding(out, g, f.wid);
      return;
    }
  } else if (f.zero && f.wid_present) {
    // "%05d" of -42 turns width 5 into precision 4, which gives 0042, and the sign written later
    // makes it -0042.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;  // room for the sign
  }

  // Right to left: 64 binary digits, the zeros of the precision, a prefix and a sign.
  const size_t cap = 72 + static_cast<size_t>(std::max<int64_t>(prec, 0));
  char small[128];
  std::unique_ptr<char[]> big;
  char* buf = small;
  // Up to precision 56 (72 + 56 = 128) the stack buffer is enough. Larger requests go to the heap,
  // and big frees them on return.
  if (cap > sizeof(small)) {
    big.reset(new char[cap]);
    buf = big.get();
  }
  size_t i = cap;
  switch (base) {
    case 10:
      while (u >= 10) {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    case 2:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  // The loops stop with one digit still in u, so zero yields a digit as well. The zeros of the
  // precision are then put to its left.
  buf[--i] = digits[u];
  while (i > 0 && prec > static_cast<int64_t>(cap - i)) buf[--i] = '0';

  if (f.sharp) {
    switch (base) {
      case 2:
        buf[--i] = 'b';
        buf[--i] = '0';
        break;
      case 8:
        // The zero that marks octal is left out when the precision has already put one in front: 8
        // with "%#.3o" stays 010.
        if (buf[i] != '0') buf[--i] = '0';
        break;
      case 16:
        buf[--i] = digits[16];
        buf[--i] = '0';
        break;
    }
  }
  if (verb == 'O') {
    buf[--i] = 'o';
    buf[--i] = '0';
  }
  if (negative) {
    buf[--i] = '-';
  } else if (f.plus) {
    buf[--i] = '+';
  } else if (f.space) {
    buf[--i] = ' ';
  }
  // Zero padding has already become precision above.
  PadNoZero(out, f, std::string_view(buf + i, cap - i));
}

// Go's %#v of unsigned numbers: hexadecimal with 0x.
void Fmt0x64(std::string& out, const Flags& f, uint64_t u) {
  // Under %#v the '#' was moved to sharp_v, so the number flag has to be set again, on a copy, to
  // get the prefix.
  Flags g = f;
  g.sharp = true;
  FmtInteger(out, g, u, 16, false, 'v', kLowerDigits);
}

// A negative integer arrives here as a huge unsigned value and so becomes the replacement
// character too.
char32_t RuneOf(uint64_t u) { return u > utf8::kMaxRune ? utf8::kRuneError : static_cast<char32_t>(u); }

void FmtC(std::string& out, const Flags& f, uint64_t u) {
  std::string s;
  utf8::Append(&s, RuneOf(u));
  Pad(out, f, s);
}

std::string QuoteRuneToASCII(char32_t r) {
  // The two quote characters are handled apart, because changing the outer quotes of a
  // double-quoted string would leave the wrong one escaped.
  if (r == '\'') return "'\\''";
  if (r == '"') return "'\"'";
  std::string q = QuoteToASCII(utf8::Encode(r));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

void FmtQc(std::string& out, const Flags& f, uint64_t u) {
  char32_t r = RuneOf(u);
  Pad(out, f, f.plus ? QuoteRuneToASCII(r) : QuoteRune(r));
}

void FmtUnicode(std::string& out, const Flags& f, uint64_t u) {
  std::string s = "U+";
  int64_t prec = 4;
  if (f.prec_present && f.prec > 4) prec = f.prec;
  char hex[16];
  int n = 0;
  uint64_t v = u;
  // Digits come out lowest first and are appended in reverse; 16 are enough for 64 bits. The do
  // loop gives zero one digit, so 0 prints as U+0000.
  do {
    hex[n++] = kUpperDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  if (prec > n) s.append(static_cast<size_t>(prec - n), '0');
  while (n > 0) s.push_back(hex[--n]);
  // "%#U" of 0x41 gives U+0041 'A'; a value beyond the Unicode range or not printable gets the
  // number alone.
  if (f.sharp && u <= utf8::kMaxRune && unicode::IsPrint(static_cast<char32_t>(u))) {
    s.append(" '");
    utf8::Append(&s, static_cast<char32_t>(u));
    s.push_back('\'');
  }
  PadNoZero(out, f, s);
}

// ---- floating point ----

// Decimal digits of a value: d[0..nd) with the decimal point after dp digits
// (0.d * 10^dp). Zero has nd == 0.
struct Digits {
  std::string d;
  int dp = 0;
};

// Parses the output of std::to_chars in scientific form ("1.25e+03").
Digits ParseScientific(std::string_view s) {
  Digits r;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') r.d.push_back(s[i]);
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  bool neg = !es.empty() && es[0] == '-';
  // std::from_chars accepts a minus but no plus, so the sign is cut off and applied by hand.
  if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (neg) exp = -exp;
  while (!r.d.empty() && r.d.back() == '0') r.d.pop_back();
  // "1.25e+03" leaves d = "125" and exp = 3, so dp = 4, and 0.125 * 10^4 is 1250. Zero has lost
  // all its digits to the stripping above and gets dp = 0.
  r.dp = r.d.empty() ? 0 : exp + 1;
  return r;
}

// The shortest digits that read back as the same float64 (or float32).
Digits ShortestDigits(double a, int bits) {
  char buf[64];
  // The cast chooses the float overload: 0.1f comes out as 1e-01, while the same value taken as a
  // double needs 1.0000000149011612e-01.
  std::to_chars_result res = bits == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(a),
                                                        std::chars_format::scientific)
                                        : std::to_chars(buf, buf + sizeof(buf), a, std::chars_format::scientific);
  return ParseScientific(std::string_view(buf, res.ptr - buf));
}

// `n` significant digits, correctly rounded (ties to even, as on the exact value).
Digits RoundedDigits(double a, int n) {
  // n must be at least 1, since one digit stands before the point and n - 1 after it. The 32 extra
  // characters hold the point and the exponent.
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  std::to_chars_result res =
      std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::scientific, n - 1);
  return ParseScientific(std::string_view(buf.data(), res.ptr - buf.data()));
}

void AppendExponent(std::string& out, int exp, char e) {
  out.push_back(e);
  if (exp < 0) {
    out.push_back('-');
    exp = -exp;
  } else {
    out.push_back('+');
  }
  // The exponent has at least two digits: 7 becomes e+07, while 100 stays e+100.
  if (exp < 10) out.push_back('0');
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof(buf), exp);
  out.append(buf, res.ptr);
}

// d.ddddde±dd with `prec` digits after the point.
void AppendE(std::string& out, const Digits& d, int prec, char e) {
  // Missing digits are filled with zeros, but surplus ones would be cut, not rounded, so callers
  // pass a prec that covers all of d.
  const int nd = static_cast<int>(d.d.size());
  out.push_back(nd == 0 ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) out.push_back(i < nd ? d.d[i] : '0');
  }
  AppendExponent(out, nd == 0 ? 0 : d.dp - 1, e);
}

// ddd.ddd with `prec` digits after the point.
void AppendF(std::string& out, const Digits& d, int prec) {
  // For "125" with dp = 4, m is 3 and one zero is added, giving 1250. For "5" with dp = -1 and
  // prec = 2, j runs over -1 and 0, giving 0.05.
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    if (d.dp > m) out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[j] : '0');
    }
  }
}

void AppendToChars(std::string& out, double a, std::chars_format fmt, int prec) {
  // Fixed notation of the largest double has 309 integer digits.
  size_t old = out.size();
  // The string is grown, std::to_chars writes straight into it, and the resize below cuts it back
  // to the end that call reports.
  out.resize(old + static_cast<size_t>(prec) + 400);
  std::to_chars_result res = std::to_chars(out.data() + old, out.data() + out.size(), a, fmt, prec);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
}

struct BinaryParts {
  uint64_t mant;
  int exp;  // value = mant * 2^(exp - mantbits)
  int mantbits;
};

// Splits the IEEE 754 bits into an integer mantissa, with the hidden leading bit put back, and the
// exponent without its bias. A double 1.0 gives mant = 2^52 and exp = 0, so the value reads 2^52 *
// 2^(0 - 52).
BinaryParts Decompose(double a, int bits) {
  BinaryParts p;
  if (bits == 32) {
    uint32_t u = std::bit_cast<uint32_t>(static_cast<float>(a));
    p.mantbits = 23;
    p.exp = static_cast<int>((u >> 23) & 0xFF);
    p.mant = u & 0x7FFFFF;
    // Zero and subnormals have no hidden bit and share the exponent of the smallest normal number,
    // hence 1 rather than 0.
    if (p.exp == 0) {
      p.exp = 1;  // subnormal
    } else {
      p.mant |= uint64_t{1} << 23;
    }
    p.exp -= 127;
  } else {
    uint64_t u = std::bit_cast<uint64_t>(a);
    p.mantbits = 52;
    p.exp = static_cast<int>((u >> 52) & 0x7FF);
    p.mant = u & ((uint64_t{1} << 52) - 1);
    if (p.exp == 0) {
      p.exp = 1;
    } else {
      p.mant |= uint64_t{1} << 52;
    }
    p.exp -= 1023;
  }
  return p;
}

// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
void AppendBinaryExp(std::string& out, double a, int bits) {
  BinaryParts p = Decompose(a, bits);
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof(buf), p.mant);
  out.append(buf, res.ptr);
  out.push_back('p');
  int exp = p.exp - p.mantbits;
  // std::to_chars writes a minus itself but no plus.
  if (exp >= 0) out.push_back('+');
  res = std::to_chars(buf, buf + sizeof(buf), exp);
  out.append(buf, res.ptr);
}

// %x: hexadecimal mantissa and binary exponent, "0x1.8p+01"; `prec` hex
// digits after the point, or as many as needed when negative.
void AppendHexFloat(std::string& out, double a, int bits, int prec, bool upper) {
  BinaryParts p = Decompose(a, bits);
  uint64_t mant = p.mant;
  int exp = p.exp;
  // Zero comes with the exponent of the subnormals, which would show as p-1022 for a double; this
  // makes it 0x0p+00.
  if (mant == 0) exp = 0;
  // Put the leading 1 (if any) at bit 60, leaving 15 hex digits of fraction.
  mant <<= 60 - p.mantbits;
  // A subnormal has its leading bit further down, and shifting up while lowering exp keeps the
  // value the same. Zero is excluded because it has no bit that could end the loop.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  if (prec >= 0 && prec < 15) {
    const int shift = prec * 4;
    const uint64_t half = uint64_t{1} << 59;
    // The bits below the kept digits decide the rounding, with ties going to even. For 1.5 and
    // prec = 0, dropped equals half and the kept digit 1 is odd, so it becomes 2; that carry into
    // bit 61 is shifted back and the output is 0x1p+01.
    uint64_t dropped = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if (dropped > half || (dropped == half && (mant & 1) != 0)) ++mant;
    mant <<= 60 - shift;
    if (mant & (uint64_t{1} << 61)) {  // rounding carried into a new leading digit
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = upper ? kUpperDigits : kLowerDigits;
  out.push_back('0');
  out.push_back(upper ? 'X' : 'x');
  out.push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Pushes the leading digit off the top, so that the next digit of the fraction sits in bits 60
  // to 63 on each turn of the loops below.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out.push_back('.');
    while (mant != 0) {
      out.push_back(hex[(mant >> 60) & 0xF]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out.push_back('.');
    for (int i = 0; i < prec; ++i) {
      out.push_back(hex[(mant >> 60) & 0xF]);
      mant <<= 4;
    }
  }
  AppendExponent(out, exp, upper ? 'P' : 'p');
}

// strconv.FormatFloat: `fmt` is one of b e E f g G x X; a negative `prec`
// asks for the shortest form that reads back.
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    // Positive infinity brings its own plus, unlike finite positive numbers; FmtFloat then takes
    // its placeholder sign away.
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The sign bit is tested instead of comparing with 0, so negative zero keeps its minus.
  if (std::signbit(v)) out.push_back('-');
  const double a = std::fabs(v);
  switch (fmt) {
    case 'b':
      AppendBinaryExp(out, a, bits);
      return;
    case 'x':
    case 'X':
      AppendHexFloat(out, a, bits, prec, fmt == 'X');
      return;
    case 'e':
    case 'E':
      if (prec >= 0) {
        size_t start = out.size();
        AppendToChars(out, a, std::chars_format::scientific, prec);
        if (fmt == 'E') {
          // The search begins at start because text already in out may hold an 'e'.
          size_t e = out.find('e', start);
          if (e != std::string::npos) out[e] = 'E';
        }
      } else {
        Digits d = ShortestDigits(a, bits);
        AppendE(out, d, std::max<int>(static_cast<int>(d.d.size()) - 1, 0), fmt);
      }
      return;
    case 'f':
      if (prec >= 0) {
        AppendToChars(out, a, std::chars_format::fixed, prec);
      } else {
        Digits d = ShortestDigits(a, bits);
        // Size minus dp is the number of digits right of the point: "125" with dp = 1 needs two
        // (1.25), while dp = 4 (1250) would give -1 and is raised to 0.
        AppendF(out, d, std::max<int>(static_cast<int>(d.d.size()) - d.dp, 0));
      }
      return;
    default: {  // 'g', 'G'
      Digits d;
      int eprec;
      if (prec < 0) {
        d = ShortestDigits(a, bits);
        prec = static_cast<int>(d.d.size());
        // The shortest form switches to an exponent as %e does by default.
        eprec = 6;
      } else {
        // A precision of 0 counts as 1, the smallest that RoundedDigits can take.
        if (prec == 0) prec = 1;
        if (a != 0) d = RoundedDigits(a, prec);
        eprec = prec;
        const int nd = static_cast<int>(d.d.size());
        if (eprec > nd && nd >= d.dp) eprec = nd;
      }
      const int nd = static_cast<int>(d.d.size());
      const int exp = d.dp - 1;
      // In the shortest form 123456 has exp = 5 and is written out, while 1000000 has exp = 6 and
      // becomes 1e+06. At the small end 0.0001 stays and 0.00001 becomes 1e-05.
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        AppendE(out, d, std::max(prec - 1, 0), fmt == 'G' ? 'E' : 'e');
        return;
      }
      // Here prec counts significant digits, so taking dp away leaves those of the fraction.
      // Falling back to nd drops trailing zeros: 2.5 under "%.4g" prints as 2.5, not 2.500.
      if (prec > d.dp) prec = nd;
      AppendF(out, d, std::max(prec - d.dp, 0));
      return;
    }
  }
}

void FmtFloat(std::string& out, const Flags& f, double v, int bits, char verb, int prec) {
  // prec comes in as the default of the verb, -1 for the shortest form, and gives way to a
  // precision in the format.
  if (f.prec_present) prec = f.prec;
  // num[0] holds the sign, '+' when there is none yet.
  std::string num = "+";
  AppendFloat(num, v, verb, prec, bits);
  // If the value wrote a sign of its own, the placeholder goes. From here on num[0] is the sign
  // and num[1] the first digit or letter.
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  }
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  // Infinities and NaN are not numbers to pad with zeros.
  if (num[1] == 'I' || num[1] == 'N') {
    std::string_view s = num;
    // NaN has no sign, so the placeholder is cut unless a flag asks for one, whereas +Inf keeps
    // its plus.
    if (num[1] == 'N' && !f.space && !f.plus) s.remove_prefix(1);
    PadNoZero(out, f, s);
    return;
  }
  // '#' keeps the decimal point and, for %g, the trailing zeros.
  if (f.sharp && verb != 'b') {
    int digits = 0;
    // digits is the number of significant digits still owed. For "%#g" of 1.5 it starts at 6, the
    // loop counts off two, and four zeros follow: 1.50000. Verbs such as e and f start at 0 and
    // gain at most the point.
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
      } else if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        // The exponent is set aside so that the point and the zeros land before it. In hexadecimal
        // 'e' is a digit, so there a 'p' ends the mantissa.
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') saw_nonzero = true;
        if (saw_nonzero) --digits;
      }
    }
    if (!has_point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num.push_back('.');
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num.append(tail);
  }
  if (f.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f.zero && f.wid_present && f.wid > static_cast<int64_t>(num.size())) {
      // "%+08.2f" of 3.14159 has num = "+3.14" and three columns to fill: the sign goes first,
      // then 000, giving +0003.14.
      out.push_back(num[0]);
      WritePadding(out, f, f.wid - static_cast<int64_t>(num.size()));
      out.append(num, 1);
      return;
    }
    Pad(out, f, num);
    return;
  }
  // No sign is wanted, so the placeholder plus is dropped and any zero padding can go straight in
  // front of the digits.
  Pad(out, f, std::string_view(num).substr(1));
}

// ---- strings ----

void FmtQ(std::string& out, const Flags& f, std::string_view s) {
  // Truncating before quoting makes the precision count runes of the value, not characters of its
  // escapes.
  s = Truncate(s, f);
  // Under %#v the '#' became sharp_v and f.sharp is off, so the backquoted form belongs to %#q.
  // Text that cannot stand between backquotes falls through to the quoted form.
  if (f.sharp && CanBackquote(s)) {
    std::string q;
    q.reserve(s.size() + 2);
    q.push_back('`');
    q.append(s);
    q.push_back('`');
    Pad(out, f, q);
    return;
  }
  Pad(out, f, f.plus ? QuoteToASCII(s) : Quote(s));
}

// %x of text: two digits a byte; ' ' separates bytes and '#' adds 0x (to
// each byte when both are given). The precision counts bytes.
void FmtSx(std::string& out, const Flags& f, std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f.prec_present && static_cast<size_t>(f.prec) < length) length = static_cast<size_t>(f.prec);
  // The width is worked out before anything is written, so that fill on the left can come first.
  // For "hi" with "% #x" it is 4, doubled to 8, plus one space: 0x68 0x69 is 9 long.
  int64_t width = 2 * static_cast<int64_t>(length);
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += static_cast<int64_t>(length) - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // With no bytes to print there is no 0x either, but the requested width is still filled.
    if (f.wid_present) WritePadding(out, f, f.wid);
    return;
  }
  if (f.wid_present && f.wid > width && !f.minus) WritePadding(out, f, f.wid - width);
  if (f.sharp) {
    out.push_back('0');
    out.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      out.push_back(' ');
      if (f.sharp) {
        out.push_back('0');
        out.push_back(digits[16]);
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  if (f.wid_present && f.wid > width && f.minus) WritePadding(out, f, f.wid - width);
}

// Writes the start of a marker such as %!d(string=hi); the caller must add the operand and the
// closing parenthesis.
void BadVerbOpen(std::string& out, char verb, std::string_view type) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  out.append(type);
  out.push_back('=');
}

// Signed values arrive as their two's complement bits, and is_signed tells how to read them back.
// It also decides %#v: 255 prints as 255 when signed and as 0xff when unsigned.
void IntegerImpl(Printer& p, uint64_t v, bool is_signed, const FormatSpec& spec, std::string_view type) {
  std::string& out = p.out();
  Flags f = ToFlags(spec);
  switch (spec.verb) {
    case 'v':
      if (f.sharp_v && !is_signed) {
        Fmt0x64(out, f, v);
      } else {
        FmtInteger(out, f, v, 10, is_signed, 'v', kLowerDigits);
      }
      return;
    case 'd': FmtInteger(out, f, v, 10, is_signed, 'd', kLowerDigits); return;
    case 'b': FmtInteger(out, f, v, 2, is_signed, 'b', kLowerDigits); return;
    case 'o':
    case 'O': FmtInteger(out, f, v, 8, is_signed, spec.verb, kLowerDigits); return;
    case 'x': FmtInteger(out, f, v, 16, is_signed, 'x', kLowerDigits); return;
    case 'X': FmtInteger(out, f, v, 16, is_signed, 'X', kUpperDigits); return;
    case 'c': FmtC(out, f, v); return;
    case 'q': FmtQc(out, f, v); return;
    case 'U': FmtUnicode(out, f, v); return;
    default:
      BadVerbOpen(out, spec.verb, type);
      FmtInteger(out, ToFlags(spec, true), v, 10, is_signed, 'v', kLowerDigits);
      out.push_back(')');
  }
}

}  // namespace

// ---- Printer ----

void Printer::Bool(bool v, const FormatSpec& spec, std::string_view type) {
  if (spec.verb == 't' || spec.verb == 'v') {
    FmtBool(out_, ToFlags(spec), v);
    return;
  }
  BadVerbOpen(out_, spec.verb, type);
  FmtBool(out_, ToFlags(spec, true), v);
  out_.push_back(')');
}

void Printer::Int(int64_t v, const FormatSpec& spec, std::string_view type) {
  IntegerImpl(*this, static_cast<uint64_t>(v), true, spec, type);
}

void Printer::Uint(uint64_t v, const FormatSpec& spec, std::string_view type) {
  IntegerImpl(*this, v, false, spec, type);
}

void Printer::Float(double v, int bits, const FormatSpec& spec, std::string_view type) {
  Flags f = ToFlags(spec);
  switch (spec.verb) {
    // A precision of -1 asks for the shortest digits that read back as the same value; 6 is the
    // default number of digits after the point.
    case 'v': FmtFloat(out_, f, v, bits, 'g', -1); return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': FmtFloat(out_, f, v, bits, spec.verb, -1); return;
    case 'f':
    case 'e':
    case 'E': FmtFloat(out_, f, v, bits, spec.verb, 6); return;
    case 'F': FmtFloat(out_, f, v, bits, 'f', 6); return;
    default:
      BadVerbOpen(out_, spec.verb, type);
      FmtFloat(out_, ToFlags(spec, true), v, bits, 'g', -1);
      out_.push_back(')');
  }
}

void Printer::String(std::string_view v, const FormatSpec& spec, std::string_view type) {
  Flags f = ToFlags(spec);
  switch (spec.verb) {
    case 'v':
      if (f.sharp_v) {
        FmtQ(out_, f, v);
      } else {
        FmtS(out_, f, v);
      }
      return;
    case 's': FmtS(out_, f, v); return;
    case 'x': FmtSx(out_, f, v, kLowerDigits); return;
    case 'X': FmtSx(out_, f, v, kUpperDigits); return;
    case 'q': FmtQ(out_, f, v); return;
    default:
      BadVerbOpen(out_, spec.verb, type);
      FmtS(out_, ToFlags(spec, true), v);
      out_.push_back(')');
  }
}

void Printer::Bytes(std::string_view v, const FormatSpec& spec, std::string_view type) {
  Flags f = ToFlags(spec);
  switch (spec.verb) {
    case 'v':
    case 'd':
      if (f.sharp_v) {
        // Go spells this type []byte in %#v, so the uint8 name is swapped while other names are
        // kept.
        out_.append(type == "[]uint8" ? std::string_view("[]byte") : type);
        out_.push_back('{');
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) out_.append(", ");
          Fmt0x64(out_, f, static_cast<unsigned char>(v[i]));
        }
        out_.push_back('}');
      } else {
        out_.push_back('[');
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) out_.push_back(' ');
          // The flags apply to each byte, not to the list as a whole: "%3d" of the bytes 1 and 2
          // gives [  1   2].
          FmtInteger(out_, f, static_cast<unsigned char>(v[i]), 10, false, spec.verb, kLowerDigits);
        }
        out_.push_back(']');
      }
      return;
    case 's': FmtS(out_, f, v); return;
    case 'x': FmtSx(out_, f, v, kLowerDigits); return;
    case 'X': FmtSx(out_, f, v, kUpperDigits); return;
    case 'q': FmtQ(out_, f, v); return;
    default:
      // Any other verb applies to each byte, as to the elements of a list.
      out_.push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out_.push_back(' ');
        Uint(static_cast<unsigned char>(v[i]), spec, "uint8");
      }
      out_.push_back(']');
  }
}

void Printer::Nil(const FormatSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 'T') {
    // The qualifier is needed, as the plain name would find the member Printer::Pad, which takes
    // other arguments.
    base::Pad(out_, ToFlags(spec), "<nil>");
    return;
  }
  out_.append("%!");
  out_.push_back(spec.verb);
  out_.append("(<nil>)");
}

void Printer::BadVerb(const FormatSpec& spec, std::string_view type, std::string_view value) {
  // value is already formatted text and goes in unchanged, so the width and flags of spec have no
  // effect on it here.
  BadVerbOpen(out_, spec.verb, type);
  out_.append(value);
  out_.push_back(')');
}

void Printer::Pad(std::string_view s, const FormatSpec& spec) { base::Pad(out_, ToFlags(spec), s); }

// ---- FormatArg ----

FormatArg::FormatArg(const char* v) {
  // Reading a null C string would be undefined, so it becomes a nil operand: %v then gives <nil>
  // and %s gives %!s(<nil>).
  if (v == nullptr) {
    kind_ = Kind::kNil;
    return;
  }
  kind_ = Kind::kString;
  s_ = v;
  type_ = "string";
}

// Keeps the address of e, not a copy, so the Error must outlive this argument.
FormatArg::FormatArg(const Error& e) : kind_(Kind::kError), err_(&e) {}

namespace {

// An Error that holds nil counts as nil too, so for both the markers show a bare <nil> without a
// type name and '='.
bool IsNilArg(const FormatArg& a) {
  return a.kind() == FormatArg::Kind::kNil || (a.kind() == FormatArg::Kind::kError && a.error()->is_nil());
}

}  // namespace

std::string FormatArg::TypeName() const {
  switch (kind_) {
    case Kind::kNil: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat: return std::string(type_);
    case Kind::kString: return "string";
    case Kind::kError: return *err_ ? std::string(err_->get()->TypeName()) : "<nil>";
    case Kind::kCustom: return type_fn_(ptr_);
  }
  return "?";
}

void FormatArg::Format(Printer& p, const FormatSpec& spec) const {
  // %T needs the type and not the value, so it is answered here for every kind and custom
  // formatters do not get to see it.
  if (spec.verb == 'T') {
    Flags f = ToFlags(spec);
    if (IsNilArg(*this)) {
      base::Pad(p.out(), f, "<nil>");
    } else {
      FmtS(p.out(), f, TypeName());
    }
    return;
  }
  switch (kind_) {
    case Kind::kNil: p.Nil(spec); return;
    case Kind::kBool: p.Bool(b_, spec); return;
    case Kind::kInt: p.Int(i_, spec, type_); return;
    case Kind::kUint: p.Uint(u_, spec, type_); return;
    case Kind::kFloat: p.Float(f_, bits_, spec, type_); return;
    case Kind::kString: p.String(s_, spec, type_); return;
    case Kind::kError:
      // For a non-nil error %w prints as %v does, with the other flags kept; noting which operand
      // was wrapped is left to PrintArg.
      if (spec.verb == 'w' && *err_) {
        FormatSpec s = spec;
        s.verb = 'v';
        GoFormat(p, *err_, s);
      } else {
        GoFormat(p, *err_, spec);
      }
      return;
    case Kind::kCustom:
      if (spec.verb == 'w') {
        // Only errors can be wrapped; anything else is a bad verb as a whole.
        Printer tmp;
        FormatSpec s = spec;
        s.verb = 'v';
        // The operand is shown plainly, without Go syntax or field names, whatever flags the verb
        // had.
        s.sharp = s.plus = false;
        fmt_(tmp, ptr_, s);
        p.BadVerb(spec, TypeName(), tmp.out());
        return;
      }
      fmt_(p, ptr_, spec);
      return;
  }
}

bool FormatArg::AsInt(int64_t* out) const {
  switch (kind_) {
    case Kind::kInt:
      *out = i_;
      return true;
    case Kind::kUint:
      // A value above INT64_MAX would not survive the cast, so it is refused; *out is left
      // untouched on false.
      if (u_ > static_cast<uint64_t>(INT64_MAX)) return false;
      *out = static_cast<int64_t>(u_);
      return true;
    default:
      return false;
  }
}

// ---- Sprintf ----

namespace internal {

std::string DemangledName(const char* mangled) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it must be released with free, which
  // accepts null. A name that cannot be decoded is returned as it came.
  char* s = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (s == nullptr || status != 0) {
    std::free(s);
    return mangled;
  }
  std::string name(s);
  std::free(s);
  return name;
}

void FormatStringer(Printer& p, const std::string& s, const FormatSpec& spec, std::string_view type) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      p.String(s, spec, type);
      return;
    default:
      // The verb does not fit text, so the marker shows the type together with the string form.
      p.BadVerb(spec, type, s);
  }
}

void FormatListOpen(Printer& p, const FormatSpec& spec, std::string_view type_name) {
  // "%#v" gives the type name and braces, anything else square brackets. FormatListClose tests the
  // same condition, and the two must stay in step for the brackets to match.
  if (spec.sharp && spec.verb == 'v') {
    p.Write(type_name);
    p.Write("{");
  } else {
    p.Write("[");
  }
}

void FormatListClose(Printer& p, const FormatSpec& spec) { p.Write(spec.sharp && spec.verb == 'v' ? "}" : "]"); }

namespace {

// Go's parsenum: digits at s[i..end); no number when there are none or when
// it grows absurdly large.
bool ParseNum(std::string_view s, size_t* i, size_t end, int* num) {
  size_t j = *i;
  int64_t n = 0;
  bool found = false;
  while (j < end && s[j] >= '0' && s[j] <= '9') {
    // Testing before the multiplication keeps n at 10000009 or less, which fits an int. Moving *i
    // to end skips whatever is left of the range.
    if (n > kMaxNumber) {
      *i = end;
      return false;
    }
    n = n * 10 + (s[j] - '0');
    found = true;
    ++j;
  }
  *i = j;
  *num = static_cast<int>(n);
  return found;
}

// arg_num is the next operand to use. Once an index is seen, reordered stays set for the whole
// format string, while good_arg_num starts afresh with each verb.
struct State {
  std::span<const FormatArg> args;
  int arg_num = 0;
  bool reordered = false;
  bool good_arg_num = true;
};

// An explicit argument index "[n]" at s[*i]; true when one was parsed. An
// unparsable or out-of-range one marks the verb BADINDEX.
bool ArgNumber(std::string_view s, size_t* i, State* st) {
  if (*i >= s.size() || s[*i] != '[') return false;
  st->reordered = true;
  std::string_view rest = s.substr(*i);
  bool ok = false;
  int index = 0;
  // Without a closing bracket just the '[' is skipped, and scanning goes on right behind it.
  size_t width = 1;
  if (rest.size() >= 3) {
    size_t close = rest.find(']', 1);
    if (close != std::string_view::npos) {
      size_t j = 1;
      int n = 0;
      // For "[2]d", close is 2, n is 2 and index 1, and *i moves on by 3 to the 'd'. Comparing j
      // with close rejects "[2x]", whose digits stop early.
      ok = ParseNum(rest, &j, close, &n) && j == close;
      index = n - 1;
      width = close + 1;
    }
  }
  *i += width;
  if (ok && index >= 0 && static_cast<size_t>(index) < st->args.size()) {
    st->arg_num = index;
    return true;
  }
  // ok can still be true here: "[9]" with two operands parses well but is out of range.
  st->good_arg_num = false;
  return ok;
}

// A '*' width or precision: the next argument, which must be an integer.
bool IntFromArg(State* st, int* num) {
  *num = 0;
  if (static_cast<size_t>(st->arg_num) >= st->args.size()) return false;
  int64_t v = 0;
  bool ok = st->args[st->arg_num].AsInt(&v);
  // The operand counts as used even if it is no integer, so the verb takes the one after it.
  ++st->arg_num;
  if (!ok || v > kMaxNumber || v < -kMaxNumber) return false;
  *num = static_cast<int>(v);
  return true;
}

// A verb that is not ASCII cannot travel in FormatSpec; no kind accepts one.
void BadRuneVerb(Printer& p, const FormatArg& arg, std::string_view verb, const FormatSpec& spec) {
  std::string& out = p.out();
  out.append("%!");
  out.append(verb);
  out.push_back('(');
  if (IsNilArg(arg)) {
    out.append("<nil>");
  } else {
    out.append(arg.TypeName());
    out.push_back('=');
    FormatSpec s = spec;
    s.verb = 'v';
    s.sharp = s.plus = false;
    arg.Format(p, s);
  }
  out.push_back(')');
}

void PrintArg(Printer& p, const State& st, const FormatSpec& spec, std::vector<int>* wrapped) {
  const FormatArg& arg = st.args[st.arg_num];
  // The operand's index is recorded, not the error itself, and nil errors are passed over. "%[2]w
  // %[1]w" leaves 0 and 1 in wrapped.
  if (spec.verb == 'w' && wrapped != nullptr && arg.error() != nullptr && *arg.error()) {
    // Kept sorted and unique: an error named twice is still one cause.
    auto it = std::lower_bound(wrapped->begin(), wrapped->end(), st.arg_num);
    if (it == wrapped->end() || *it != st.arg_num) wrapped->insert(it, st.arg_num);
  }
  arg.Format(p, spec);
}

}  // namespace

// A mistake in the format does not stop the work but leaves a marker such as %!d(MISSING) in the
// result. wrapped may be null; otherwise it receives the indexes of the errors named by %w.
std::string Format(std::string_view format, std::span<const FormatArg> args, std::vector<int>* wrapped) {
  Printer p;
  std::string& out = p.out();
  out.reserve(format.size() + 16 * args.size());
  State st;
  st.args = args;
  const size_t end = format.size();
  const size_t nargs = args.size();
  size_t i = 0;
  while (i < end) {
    st.good_arg_num = true;
    // Literal text is copied in one piece up to the next percent sign.
    const char* pct = static_cast<const char*>(std::memchr(format.data() + i, '%', end - i));
    size_t next = pct == nullptr ? end : static_cast<size_t>(pct - format.data());
    if (next > i) out.append(format.substr(i, next - i));
    i = next;
    if (i >= end) break;
    ++i;  // the '%'

    FormatSpec spec;
    bool done = false;
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // '-' wins over '0' in either order: "%-05d" and "%0-5d" both fill with spaces on the
        // right.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        // The common case: flags (if any) followed by a lower-case verb.
        if (c >= 'a' && c <= 'z' && static_cast<size_t>(st.arg_num) < nargs) {
          spec.verb = c;
          PrintArg(p, st, spec, wrapped);
          ++st.arg_num;
          // The break below skips the loop's own increment, so the verb is stepped over here.
          ++i;
          done = true;
        }
        break;
      }
    }
    if (done) continue;

    bool after_index = ArgNumber(format, &i, &st);

    if (i < end && format[i] == '*') {
      ++i;
      int w;
      // A bad width leaves its marker, and the verb is then formatted without a width.
      if (!IntFromArg(&st, &w)) {
        out.append("%!(BADWIDTH)");
      } else {
        if (w < 0) {
          // A negative width asks for left alignment.
          w = -w;
          spec.minus = true;
          spec.zero = false;
        }
        spec.width = w;
      }
      // The index belonged to the '*', so the verb may have one of its own, as in "%[1]*[2]d".
      after_index = false;
    } else {
      int w;
      if (ParseNum(format, &i, end, &w)) {
        spec.width = w;
        if (after_index) st.good_arg_num = false;  // "%[3]2d"
      }
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) st.good_arg_num = false;  // "%[3].2d"
      after_index = ArgNumber(format, &i, &st);
      if (i < end && format[i] == '*') {
        ++i;
        int prec;
        bool ok = IntFromArg(&st, &prec);
        if (ok && prec >= 0) {
          spec.precision = prec;
        } else {
          out.append("%!(BADPREC)");
        }
        after_index = false;
      } else {
        int prec;
        // A point without digits means precision 0, as in "%.f".
        spec.precision = ParseNum(format, &i, end, &prec) ? prec : 0;
      }
    }

    if (!after_index) after_index = ArgNumber(format, &i, &st);

    if (i >= end) {
      // The string ended before a verb came, as in "50%" or "%5".
      out.append("%!(NOVERB)");
      break;
    }

    size_t verb_size = 1;
    unsigned char vc = static_cast<unsigned char>(format[i]);
    std::string_view verb = format.substr(i, 1);
    if (vc >= 0x80) {
      // An invalid byte reads as U+FFFD, as Go decodes it.
      if (utf8::Decode(format.substr(i), &verb_size) == utf8::kRuneError && verb_size == 1) {
        verb = "\xEF\xBF\xBD";
      } else {
        verb = format.substr(i, verb_size);
      }
    }
    i += verb_size;

    // This is checked before the operand tests, so "%%" works with no operands left and consumes
    // none.
    if (verb == "%") {
      out.push_back('%');  // takes no operand and ignores width and precision
    } else if (!st.good_arg_num) {
      out.append("%!");
      out.append(verb);
      out.append("(BADINDEX)");
    } else if (static_cast<size_t>(st.arg_num) >= nargs) {
      out.append("%!");
      out.append(verb);
      out.append("(MISSING)");
    } else if (vc >= 0x80) {
      BadRuneVerb(p, args[st.arg_num], verb, spec);
      ++st.arg_num;
    } else {
      spec.verb = static_cast<char>(vc);
      PrintArg(p, st, spec, wrapped);
      ++st.arg_num;
    }
  }

  // Operands were consumed in order, so leftovers are a mistake worth showing.
  if (!st.reordered && static_cast<size_t>(st.arg_num) < nargs) {
    // "%d" given 1 and "x" ends as 1%!(EXTRA string=x).
    out.append("%!(EXTRA ");
    for (size_t k = static_cast<size_t>(st.arg_num); k < nargs; ++k) {
      if (k > static_cast<size_t>(st.arg_num)) out.append(", ");
      if (IsNilArg(args[k])) {
        out.append("<nil>");
      } else {
        out.append(args[k].TypeName());
        out.push_back('=');
        args[k].Format(p, FormatSpec{});
      }
    }
    out.push_back(')');
  }
  // out() hands back a reference, so a plain return would copy the text.
  return std::move(p.out());
}

}  // namespace internal

}  // namespace base
