#include "documents/readers/encoding.hpp"

#include <gtest/gtest.h>

#include <stop_token>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace encoding = corvia::documents::encoding;
using corvia::documents::DocumentError;
using Kind = DocumentError::Kind;

namespace {

// The text, in UTF-8 source, written in UTF-16 or UTF-32 with the given byte order.
std::string wide(std::u32string_view text, int width, bool big_endian) {
  std::string out;
  const auto put = [&](std::uint32_t unit) {
    for (int k = 0; k < width; ++k) {
      const int shift = big_endian ? 8 * (width - 1 - k) : 8 * k;
      out.push_back(static_cast<char>((unit >> shift) & 0xFF));
    }
  };
  for (const char32_t cp : text) {
    if (width == 2 && cp > 0xFFFF) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

const std::u32string italian = U"Il caffè della città è buono, perché è tostato così: 5 € al chilo. 𝄞";
const std::string italian_utf8 = corvia::text::from_code_points(italian);

TEST(DecodeText, ReadsEachEncodingItalianFilesUse) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"windows-1252", "caff\xe8 citt\xe0 perch\xe9", "caffè città perché"},
      // Its curly quotes, dashes and euro sign are what tell it from ISO-8859-1.
      {"windows-1252 punctuation", "\x93" "Citt\xe0\x94 \x96 l\x92isola costa 5 \x80",
       "“Città” – l’isola costa 5 €"},
      // The euro sign of Latin-9 is at 0xA4, Latin-1's «¤».
      {"ISO-8859-15", "costa 5 \xa4 in citt\xe0", "costa 5 € in città"},
      {"ISO-8859-1", "\xbd kg di farina, perch\xe9 \xe8 cos\xec", "½ kg di farina, perché è così"},
      {"UTF-16LE with its mark", "\xFF\xFE" + wide(italian, 2, false), italian_utf8},
      {"UTF-16BE with its mark", "\xFE\xFF" + wide(italian, 2, true), italian_utf8},
      {"UTF-32LE with its mark", std::string("\xFF\xFE\x00\x00", 4) + wide(italian, 4, false), italian_utf8},
      {"UTF-32BE with its mark", std::string("\x00\x00\xFE\xFF", 4) + wide(italian, 4, true), italian_utf8},
      // Without a mark, ICU's detector tells UTF-16 by its zero bytes.
      {"UTF-16LE without a mark", wide(italian, 2, false), italian_utf8},
      {"UTF-16BE without a mark", wide(italian, 2, true), italian_utf8},
      // A UTF-8 file with one stray byte stays UTF-8: only that byte is lost.
      {"UTF-8 with a stray byte", "caffè città \xff perché", "caffè città \uFFFD perché"},
      {"UTF-8 with as many stray bytes as letters", "caffè \xff", "caffè \uFFFD"},
      {"UTF-8 cut in a letter", "caffè città perch\xc3", "caffè città perch\uFFFD"},
      // Lines appended by two editors: each keeps its letters.
      {"lines of both", "città in UTF-8\nperch\xe9 in Windows\nancora così\n",
       "città in UTF-8\nperché in Windows\nancora così\n"},
      // A UTF-8 mark says UTF-8, even before damaged text; the mark stays, as in valid text.
      {"UTF-8 mark before a bad byte", "\xEF\xBB\xBF" "caff\xe8", "\xEF\xBB\xBF" "caff\uFFFD"},
      // Damage inside UTF-16: a lone surrogate and a last odd byte.
      {"damaged UTF-16", std::string("\xFF\xFE" "a\0\x00\xDC" "b\0c", 9), "a\uFFFDb\uFFFD"},
  };
  for (const auto& c : cases) {
    const auto text = encoding::decode_text(c.bytes);
    ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.name;
  }
}

TEST(DecodeText, KeepsValidUtf8AsTheSameBytesWithoutCopying) {
  // Whatever a detector would think of them, valid UTF-8 bytes are the text: a mark, NUL,
  // text that would pass for windows-1252 mojibake, and a large file, handed back, not copied.
  for (const std::string bytes : {std::string("\xEF\xBB\xBF" "ciao"), std::string("\0a\0b", 4),
                                  std::string("cittÃ  Ã¨ bella"), std::string(3u << 20, 'x') + "è"}) {
    std::string input = bytes;
    const char* buffer = input.data();
    const auto text = encoding::decode_text(std::move(input));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, bytes);
    if (bytes.size() > 1000) EXPECT_EQ(text->data(), buffer) << "a large text was copied";
  }
}

TEST(DecodeText, DecodesInvalidUtf8AsTheLossyReaderDoes) {
  // A mostly-UTF-8 file goes through ICU's UTF-8 converter: its replacements must be those of
  // text::lossy_utf8 (maximal subparts), which the file got before the encodings were tried.
  const std::vector<std::string> damaged = {
      "àè \xF0\x80\x80 ok",   "àè \xE0\x80 ok", "àè \xED\xA0\x80 ok", "àè \xF4\x90\x80\x80 ok",
      "àè \xC0\xAF ok",       "àè \xE2\x82",    "àè \xF8\x88\x80\x80\x80 ok", "àèì \xFF\xFE ok",
  };
  for (const auto& bytes : damaged) {
    const auto text = encoding::to_utf8(bytes, "UTF-8");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, corvia::text::lossy_utf8(bytes)) << bytes;
  }
}

TEST(Guess, NamesTheCharsetOfBytesThatAreNotUtf8) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"caff\xe8 citt\xe0", "ISO-8859-1"},
      {"caff\xe8 \x80 5", "windows-1252"},
      {"caff\xe8 5 \xa4", "ISO-8859-15"},
      // Bytes inside valid UTF-8 sequences say nothing of the one-byte charset.
      {"5 € e poi caff\xe8 citt\xe0", "ISO-8859-1"},
      {wide(U"caffè e città, perché no? Così va bene.", 2, false), "UTF-16LE"},
      {wide(U"caffè e città, perché no? Così va bene.", 2, true), "UTF-16BE"},
      {"città è così perché \xff", "UTF-8"},
  };
  for (const auto& [bytes, charset] : cases) EXPECT_EQ(encoding::guess(bytes), charset) << bytes;
  // In markup, the detector looks past the tags.
  EXPECT_EQ(encoding::guess("<p class=\"x\">caff\xe8 citt\xe0</p>", true), "ISO-8859-1");
}

TEST(CharsetForLabel, FollowsWhatBrowsersMakeOfALabel) {
  // Each label, then bytes in what it names and their UTF-8.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"utf-8", "citt\xc3\xa0", "città"},
      {" UTF8 ", "citt\xc3\xa0", "città"},
      // Latin-1 and ASCII labels mean windows-1252, as in browsers.
      {"ISO-8859-1", "\x93" "citt\xe0\x94", "“città”"},
      {"us-ascii", "\x80", "€"},
      {"latin1", "\xe8", "è"},
      {"windows-1252", "\x80", "€"},
      {"cp1252", "\x80", "€"},
      {"iso-8859-15", "\xa4", "€"},
      {"Shift_JIS", "\x82\xa0", "あ"},
      {"windows-1251", "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
      // A page read as ASCII to find its label is not UTF-16.
      {"utf-16", "citt\xc3\xa0", "città"},
  };
  for (const auto& [label, bytes, text] : cases) {
    const auto charset = encoding::charset_for_label(label);
    ASSERT_TRUE(charset.has_value()) << label;
    const auto decoded = encoding::to_utf8(bytes, *charset);
    ASSERT_TRUE(decoded.has_value()) << label;
    EXPECT_EQ(*decoded, text) << label;
  }
  for (const std::string label : {std::string(), std::string("   "), std::string("nessuna-codifica"), std::string(100, 'a')}) {
    EXPECT_EQ(encoding::charset_for_label(label), std::nullopt) << label;
  }
}

TEST(ByteOrderMark, NamesTheMarkAndItsLength) {
  EXPECT_EQ(encoding::byte_order_mark("ciao"), std::nullopt);
  EXPECT_EQ(encoding::byte_order_mark("\xFE"), std::nullopt);
  const std::vector<std::tuple<std::string, std::string_view, std::size_t>> cases = {
      {"\xEF\xBB\xBFx", "UTF-8", 3},
      {"\xFF\xFEx\0", "UTF-16LE", 2},
      {"\xFE\xFF\0x", "UTF-16BE", 2},
      {std::string("\xFF\xFE\0\0", 4), "UTF-32LE", 4},
      {std::string("\0\0\xFE\xFF", 4), "UTF-32BE", 4},
  };
  for (const auto& [bytes, charset, length] : cases) {
    const auto mark = encoding::byte_order_mark(bytes);
    ASSERT_TRUE(mark.has_value()) << charset;
    EXPECT_EQ(mark->charset, charset);
    EXPECT_EQ(mark->length, length);
  }
}

TEST(DecodeText, StopsAtTheTextBoundAndOnRequest) {
  // 0x80 is "€", three bytes of UTF-8: a one-byte charset can triple the text.
  const std::string euros = "prezzo \x80\n" + std::string(1000, '\x80');
  const std::size_t utf8_size = 7 + 3 + 1 + 3000;
  const auto fits = encoding::decode_text(euros, {}, utf8_size);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(fits->size(), utf8_size);
  const auto over = encoding::decode_text(euros, {}, utf8_size - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), Kind::ExpandsTooMuch);
  EXPECT_EQ(over.error().message(), "il file si espande oltre il limite consentito: il testo supera " +
                                        std::to_string(utf8_size - 1) + " byte");
  // A valid UTF-8 line kept as it is counts too.
  const auto kept = encoding::decode_text("caff\xe8\n" + std::string(100, 'x') + "è\n", {}, 50);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().kind(), Kind::ExpandsTooMuch);

  std::stop_source stop;
  stop.request_stop();
  for (const std::string bytes : {std::string("\xFF\xFE" "a\0", 4), std::string("caff\xe8")}) {
    const auto stopped = encoding::decode_text(bytes, stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), DocumentError::stopped());
  }
}

}  // namespace
