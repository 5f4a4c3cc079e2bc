/*
 * Parses text into a Url following the WHATWG URL Standard's basic URL parser, limited to absolute
 * URLs with a special non-file scheme and no base. parse_url first cleans the input with
 * preprocess. It then runs a state machine over code points, in which a state may step the pointer
 * back so the next state sees the same code point again. Host text goes to parse_host, which picks
 * IPv6, IPv4 or a domain; non-ASCII domains go through UTS #46 in ICU. Userinfo, path, query and
 * fragment are percent-encoded as they are read, and href reassembles the parts.
 */
#include "lm_studio/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>

#include "util/text.hpp"

namespace corvia::lm_studio {
namespace {

// Marks the position one past the last code point, as the URL Standard's EOF code point.
constexpr char32_t kEof = 0xFFFFFFFF;

// These classifiers are ASCII only: no non-ASCII code point counts as a digit or letter. A
// non-ASCII digit in a port therefore fails with PortInvalid.
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}
bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 0x20 : c; }
// Only meaningful for code points that passed a digit or hex-digit test: 'b' gives 11 and 'F'
// gives 15. It is also used for decimal and octal digits, where it gives the digit's own value.
unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return c - U'0';
  return ascii_lower(c) - U'a' + 10;
}

// ---------------------------------------------------------------------------------------
// Percent-encoding

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// Besides C0 controls, this also covers every code point above 0x7E. DEL and all non-ASCII text
// are therefore encoded whatever the set.
bool in_c0_control_set(char32_t c) { return c <= 0x1F || c > 0x7E; }

// Fragment adds space, '"', '<', '>' and '`'. SpecialQuery is the query set plus a single quote.
// Path is the query set plus '?', '^', '`', '{' and '}'. Userinfo is the Path set plus '/', ':',
// ';', '=', '@', the range '[' through '^', and '|'.
bool in_encode_set(char32_t c, EncodeSet set) {
  if (in_c0_control_set(c)) return true;
  const auto query_set = [](char32_t q) {
    return q == U' ' || q == U'"' || q == U'#' || q == U'<' || q == U'>';
  };
  switch (set) {
    case EncodeSet::Fragment:
      return c == U' ' || c == U'"' || c == U'<' || c == U'>' || c == U'`';
    case EncodeSet::SpecialQuery:
      return query_set(c) || c == U'\'';
    case EncodeSet::Path:
      return query_set(c) || c == U'?' || c == U'^' || c == U'`' || c == U'{' || c == U'}';
    case EncodeSet::Userinfo:
      return query_set(c) || c == U'?' || c == U'^' || c == U'`' || c == U'{' || c == U'}' ||
             c == U'/' || c == U':' || c == U';' || c == U'=' || c == U'@' ||
             (c >= U'[' && c <= U'^') || c == U'|';
  }
  return true;
}

// A code point outside the set is ASCII, since anything above 0x7E is in every set, so the
// narrowing cast keeps it intact. Otherwise its UTF-8 bytes each become %XX in upper-case hex:
// U+00E9 becomes "%C3%A9".
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  text::append_code_point(bytes, c);
  for (const unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
}

// Percent-decoding works on bytes: "%C3%9F" becomes the two bytes of "ß".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // A '%' without two hex digits after it is copied unchanged, so "%4" and "%zz" stay as they are.
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() &&
        is_ascii_hex_digit(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(in[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(in[i + 2]))));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// IPv4

std::vector<std::string_view> split_on_dots(std::string_view in) {
  // At least one part is always returned. Empty parts are kept: "1..2." gives {"1", "", "2", ""},
  // and the callers judge them.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = in.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// Values are capped just above 2^32: anything that large is refused by the caller anyway,
// and the cap keeps a thousand-digit part from overflowing.
constexpr std::uint64_t kIpv4NumberCap = (std::uint64_t{1} << 32) + 1;

// Uses the URL Standard's radix rules: a "0x" or "0X" prefix means hex, and any other leading zero
// means octal. "0x" alone is 0, "010" is 8, and "08" is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (const char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    bool digit = false;
    switch (radix) {
      case 8: digit = c >= '0' && c <= '7'; break;
      case 10: digit = is_ascii_digit(c); break;
      default: digit = is_ascii_hex_digit(c); break;
    }
    if (!digit) return std::nullopt;
    // The clamp is applied after each digit. The value therefore never exceeds 2^32+1, and the
    // next multiplication stays far below 2^64.
    value = std::min(value * radix + hex_value(c), kIpv4NumberCap);
  }
  return value;
}

// A host whose last label is a number is an IPv4 address or nothing at all: this is what
// stops "127.0.0.1.example" from being read as a name and "0x7f.1" from being read as one.
bool ends_in_a_number(std::string_view in) {
  // A trailing dot is ignored, as in "127.0.0.1.". Input made of a single empty part does not end
  // in a number.
  auto parts = split_on_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
        return is_ascii_digit(static_cast<unsigned char>(c));
      })) {
    return true;
  }
  // This also catches hex and octal last parts such as "0x7f". Even "foo.0x" counts here, and
  // parse_ipv4 then refuses it because "foo" is not a number.
  return parse_ipv4_number(last).has_value();
}

std::expected<Ipv4Host, UrlFailure> parse_ipv4(std::string_view in) {
  auto parts = split_on_dots(in);
  // A final dot is dropped only when other parts exist. Any other empty part then fails in
  // parse_ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlFailure::Ipv4Invalid);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(UrlFailure::Ipv4Invalid);
    numbers.push_back(*number);
  }
  // Every part except the last must fit in one byte. Oversized values were capped, not wrapped, so
  // they still fail this test.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(UrlFailure::Ipv4Invalid);
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlFailure::Ipv4Invalid);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return Ipv4Host{static_cast<std::uint32_t>(address)};
}

// ---------------------------------------------------------------------------------------
// IPv6

std::expected<Ipv6Host, UrlFailure> parse_ipv6(std::u32string_view in) {
  // `piece` is the next 16-bit piece to fill, and `compress` is the piece index where "::" stood.
  // `at` returns kEof past the end, so no read goes out of bounds.
  const auto fail = std::unexpected(UrlFailure::Ipv6Invalid);
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : kEof; };

  // A leading ':' must begin "::", so ":1::" fails.
  if (at(p) == U':') {
    if (at(p + 1) != U':') return fail;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail;
    if (at(p) == U':') {
      // A second "::" is refused.
      if (compress) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A piece takes at most four hex digits. A fifth digit is then neither ':' nor the end, and it
    // fails below.
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == U'.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == U'.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        // Each number must start with a digit, may not have a leading zero ("01" fails) and must
        // stay at or below 255.
        if (!is_ascii_digit(at(p))) return fail;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - U'0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        // Two numbers fill one piece, high byte first: "127.0" stores 0x7F00.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    // A single ':' separates pieces, and a trailing one, as in "1::2:", fails.
    if (at(p) == U':') {
      ++p;
      if (at(p) == kEof) return fail;
    } else if (at(p) != kEof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end of the address. For "::1", compress is 1 and
  // piece is 2, so one swap exchanges address[7] and address[1], giving 0:0:0:0:0:0:0:1. Without
  // "::", exactly eight pieces are required.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return Ipv6Host{address};
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting best_length at 1 means a single zero piece is never compressed. The strict > keeps
  // the first of several equally long runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    // The piece before the run has already written its ':', so only one more is added, except at
    // index 0, where "::" is needed. ignore0 then skips the rest of the zero run.
    // {0,0,0,0,0,0,0,1} gives "::1".
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // Lower-case hex without leading zeros: 0x00AB becomes "ab".
    std::string digits;
    unsigned v = pieces[i];
    do {
      digits.insert(digits.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += digits;
    if (i != 7) out += ':';
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Domains

struct UidnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// ICU's UTS #46 object is immutable once opened and safe to share between threads.
const UIDNA* uts46() {
  // Opened on first call through a function-local static, whose initialisation C++ runs once. If
  // ICU cannot open it, nullptr is kept, and every later non-ASCII domain is refused.
  static const std::unique_ptr<UIDNA, UidnaCloser> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    // CheckBidi, CheckJoiners and nontransitional processing are options; UseSTD3ASCIIRules
    // stays off by leaving UIDNA_USE_STD3_RULES out. ICU has no switch for CheckHyphens or
    // VerifyDnsLength: it always reports those errors, and domain_to_ascii ignores them.
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    if (U_FAILURE(status)) idna = nullptr;
    return std::unique_ptr<UIDNA, UidnaCloser>(idna);
  }();
  return instance.get();
}

// The errors that belong to CheckHyphens and VerifyDnsLength, both false for URLs.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> icu_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  // This cap keeps domain.size() * 2 + 64 and the int32_t casts below inside ICU's int32_t
  // lengths.
  if (idna == nullptr || domain.size() > INT32_MAX / 8) return std::nullopt;
  // This is a first guess at the output size. On U_BUFFER_OVERFLOW_ERROR, ICU returns the length
  // it needs, and the single retry uses exactly that size. A second failure returns nullopt.
  std::string out(domain.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // Any UTS #46 error other than the ignored hyphen and length ones rejects the domain.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// These are the URL Standard's forbidden domain code points: the forbidden host code points plus
// all C0 controls, '%' and DEL.
bool is_forbidden_domain_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
    case '%': case 0x7F:
      return true;
    default:
      return c <= 0x1F;
  }
}

// Domain to ASCII with beStrict false. An all-ASCII domain is only lower-cased: browsers keep
// such names even when UTS #46 would reject them (an "xn--" label that is not valid
// Punycode, for instance). Everything else goes through ICU's UTS #46 processing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::string result;
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    result = domain;
    for (char& c : result) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  } else {
    auto converted = icu_to_ascii(domain);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  // An empty name is refused. The '%' check also refuses text still percent-encoded after one
  // decoding, so a host typed as "a%2541", which decodes to "a%41", fails.
  if (result.empty()) return std::nullopt;
  if (std::any_of(result.begin(), result.end(), [](char c) {
        return is_forbidden_domain_code_point(static_cast<unsigned char>(c)) ||
               static_cast<unsigned char>(c) >= 0x80;
      })) {
    return std::nullopt;
  }
  return result;
}

// The host parser for special schemes. `in` is not empty.
std::expected<UrlHost, UrlFailure> parse_host(std::u32string_view in) {
  // Brackets mark an IPv6 host: "[" alone or "[::1" fails, and parse_ipv6 gets the text without
  // the brackets.
  if (in.front() == U'[') {
    if (in.size() < 2 || in.back() != U']') return std::unexpected(UrlFailure::Ipv6Invalid);
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  const std::string domain = text::lossy_utf8(percent_decode(text::from_code_points(in)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(UrlFailure::DomainInvalid);
  // The number test runs on the ASCII result, so any mapping done by domain_to_ascii has already
  // been applied.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return DomainHost{std::move(*ascii)};
}

// ---------------------------------------------------------------------------------------
// The basic URL parser, reduced to what an absolute special URL without a base can reach.

bool is_special_non_file(std::string_view scheme) { return default_port(scheme).has_value(); }

// Segments are compared in their encoded form. Since '.' is never encoded, "%2e" can only come
// from the input itself.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Lowering a copy makes "%2E" and "%2e" match. Letters can only appear here in that percent form.
bool is_double_dot(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// These are only the states an absolute special URL without a base can reach; NoScheme exists only
// to fail.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  Query,
  Fragment,
};

std::u32string preprocess(std::string_view raw) {
  std::u32string in = text::to_code_points(text::lossy_utf8(raw));
  const auto c0_or_space = [](char32_t c) { return c <= 0x20; };
  const auto first = std::find_if_not(in.begin(), in.end(), c0_or_space);
  const auto last = std::find_if_not(in.rbegin(), in.rend(), c0_or_space).base();
  std::u32string out;
  if (first < last) {
    out.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) {
      if (*it != U'\t' && *it != U'\n' && *it != U'\r') out.push_back(*it);
    }
  }
  return out;
}

}  // namespace

// A value outside the listed enumerators falls through to "invalid URL".
std::string_view describe(UrlFailure failure) {
  switch (failure) {
    case UrlFailure::MissingScheme: return "missing scheme";
    case UrlFailure::UnsupportedScheme: return "unsupported scheme";
    case UrlFailure::HostMissing: return "host missing";
    case UrlFailure::PortInvalid: return "invalid port";
    case UrlFailure::PortOutOfRange: return "port out of range";
    case UrlFailure::Ipv4Invalid: return "invalid IPv4 address";
    case UrlFailure::Ipv6Invalid: return "invalid IPv6 address";
    case UrlFailure::DomainInvalid: return "invalid domain";
  }
  return "invalid URL";
}

// Gives the default port of each special scheme except file, and nullopt for all others. parse_url
// uses the same test to decide which schemes it accepts.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string serialize_host(const UrlHost& host) {
  if (const auto* domain = std::get_if<DomainHost>(&host)) return domain->ascii;
  if (const auto* v4 = std::get_if<Ipv4Host>(&host)) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
      out += std::to_string((v4->address >> shift) & 0xFF);
      if (shift != 0) out += '.';
    }
    return out;
  }
  std::string out = "[";
  out += serialize_ipv6(std::get<Ipv6Host>(host).pieces);
  out += ']';
  return out;
}

// Each segment gets a '/' in front of it: {""} gives "/", and {"api", "v1", ""} gives "/api/v1/".
std::string Url::pathname() const {
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + "://";
  // '@' is written only when there is userinfo, and ':' only when there is a password.
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) {
      out += ':';
      out += password;
    }
    out += '@';
  }
  out += hostname();
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  out += pathname();
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::expected<Url, UrlFailure> parse_url(std::string_view raw) {
  const std::u32string in = preprocess(raw);
  const auto n = static_cast<std::ptrdiff_t>(in.size());
  // Returns kEof outside [0, n). States that step back to -1, or read at n, therefore need no
  // bounds checks.
  const auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && i < n ? in[static_cast<std::size_t>(i)] : kEof;
  };
  const auto fail = [](UrlFailure f) { return std::unexpected(f); };

  Url url;
  State state = State::SchemeStart;
  // Holds the code points of the scheme, authority, host or port being read; it is cleared at each
  // handoff between states.
  std::u32string buffer;
  std::string segment;  // the path buffer, already percent-encoded
  // at_sign_seen records whether an '@' has already been consumed. inside_brackets records whether
  // the host is inside [..], where ':' does not start a port. password_token_seen records whether
  // the userinfo ':' has been passed.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool host_set = false;

  // Each pass handles one code point. The loop stops once the kEof at position n has been handled
  // by a state that does not step back.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    const char32_t c = at(pointer);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer;
        }
        break;

      case State::Scheme:
        if (is_ascii_alphanumeric(c) || c == U'+' || c == U'-' || c == U'.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == U':') {
          url.scheme = text::from_code_points(buffer);
          buffer.clear();
          // "localhost:1234" is read with "localhost" as its scheme and fails here with
          // UnsupportedScheme; "file" and unknown schemes fail here too.
          if (!is_special_non_file(url.scheme)) return fail(UrlFailure::UnsupportedScheme);
          state = State::SpecialAuthoritySlashes;
        } else {
          buffer.clear();
          state = State::NoScheme;
          pointer = -1;
        }
        break;

      case State::NoScheme:
        // Without a base URL a scheme-less input has nothing to be relative to.
        return fail(UrlFailure::MissingScheme);

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        // Consumes "//" when present. Otherwise the code point goes to the next state, which skips
        // any '/' or '\'. "http:/x", "http:x" and "http:\\\\x" all therefore reach the authority.
        if (c == U'/' && at(pointer + 1) == U'/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != U'/' && c != U'\\') {
          state = State::Authority;
          --pointer;
        }
        break;

      case State::Authority:
        if (c == U'@') {
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (const char32_t cp : buffer) {
            // Only the first ':' splits username from password; later ones are encoded, so "u:p:q"
            // gives password "p%3Aq".
            if (cp == U':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username, cp,
                                   EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || c == U'\\') {
          if (at_sign_seen && buffer.empty()) return fail(UrlFailure::HostMissing);
          // Steps back over the buffered text and the terminator, so the Host state rereads them
          // from the start.
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::Host:
        // Inside brackets ':' belongs to the address, so "[::1]:8080" splits only at the colon
        // after ']'.
        if (c == U':' && !inside_brackets) {
          if (buffer.empty()) return fail(UrlFailure::HostMissing);
          auto host = parse_host(buffer);
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          host_set = true;
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || c == U'\\') {
          // The step back comes before the checks so that PathStart rereads the terminator.
          --pointer;
          if (buffer.empty()) return fail(UrlFailure::HostMissing);
          auto host = parse_host(buffer);
          if (!host) return fail(host.error());
          url.host = std::move(*host);
          host_set = true;
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == U'[') inside_brackets = true;
          if (c == U']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == U'/' || c == U'?' || c == U'#' || c == U'\\') {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (const char32_t d : buffer) {
              port = port * 10 + (d - U'0');
              // Checked after each digit, so a very long digit string fails at the first value
              // over 65535 rather than overflowing.
              if (port > 65535) return fail(UrlFailure::PortOutOfRange);
            }
            url.port = static_cast<std::uint16_t>(port);
            // For http, port 80 is dropped here, so href omits it.
            if (url.port == default_port(url.scheme)) url.port.reset();
            buffer.clear();
          }
          state = State::PathStart;
          --pointer;
        } else {
          return fail(UrlFailure::PortInvalid);
        }
        break;

      case State::PathStart:
        state = State::Path;
        if (c != U'/' && c != U'\\') --pointer;
        break;

      case State::Path:
        if (c == kEof || c == U'/' || c == U'\\' || c == U'?' || c == U'#') {
          const bool slash = c == U'/' || c == U'\\';
          // ".." removes the previous segment, and "." adds nothing. When the dot segment is last,
          // an empty segment keeps a trailing "/": "/a/b/.." and "/a/." both become "/a/".
          if (is_double_dot(segment)) {
            if (!url.path.empty()) url.path.pop_back();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) url.path.emplace_back();
          } else {
            url.path.push_back(segment);
          }
          segment.clear();
          if (c == U'?') {
            // The query starts present but empty, so a bare "?" is written back as "?".
            url.query.emplace();
            state = State::Query;
          } else if (c == U'#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          append_percent_encoded(segment, c, EncodeSet::Path);
        }
        break;

      case State::Query:
        if (c == U'#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // In the Query state only '#' ends the query; everything else up to the end is encoded
          // with the special-query set.
          append_percent_encoded(*url.query, c, EncodeSet::SpecialQuery);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_percent_encoded(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // Reached after the kEof pass at position n; a state that stepped back has already moved the
    // pointer below n.
    if (pointer >= n) break;
  }
  // Every path to the end of a special URL passes through the host state; this only guards
  // the invariant that a parsed URL always names a host.
  if (!host_set) return fail(UrlFailure::HostMissing);
  return url;
}

}  // namespace corvia::lm_studio
