// The mail reader on messages written by Python's email package (tests/fixtures/legacy), and on
// bombs built here.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "documents/readers/mail.hpp"
#include "fixtures.hpp"

namespace {

using corvia::documents::DocumentError;
using corvia::documents::readers::read_mail;
using corvia::documents::readers::ReaderInput;
using corvia::documents::readers::ReaderResult;
using namespace corvia::legacy_tests;

ReaderResult read(std::string_view kind, std::string_view bytes) { return read_mail(ReaderInput{bytes, kind, {}}); }

TEST(Mail, MessagesGiveHeadersTextAndAttachmentNames) {
  struct Case {
    const char* file;
    std::string section;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string headers =
      "Da: Giulia Bianchi <giulia.bianchi@example.it>\nA: Marco Rossi <marco.rossi@example.it>\n";
  const Case cases[] = {
      {"semplice.eml",
       "Riunione di condominio: è confermata",
       {"Oggetto: Riunione di condominio: è confermata\n" + headers + "Data: 05/03/2024 18:30\n",
        "la riunione è confermata per giovedì alle 21 in città.\nPorta il verbale"},
       {"=C3", "=\n"}},
      // The plain alternative is read, not the HTML one; attachments are named, not read.
      {"alternativa.eml",
       "Preventivo lavori caldaia",
       {"2.300 euro, IVA inclusa.", "Allegati:\n- preventivo caldaia.pdf\n- foto-caldaia.png"},
       {"VERSIONE-HTML", "PDF-1.4", "<b>"}},
      // HTML only: the visible text, without head, script, style and hidden elements.
      {"solo-html.eml",
       "Newsletter della biblioteca",
       {"## Nuovi arrivi in biblioteca\n\nQuesto mese: romanzi, saggi e fumetti.", "Lunedì | chiuso\nMartedì | 9-18"},
       {"NASCOSTO", "INVISIBILE", "<p>", "color"}},
      {"windows-1252.eml", "Vecchio programma di posta", {"Caffè, città e perché: il testo è in Windows-1252."}, {"\xEF\xBF\xBD"}},
      // A forwarded message keeps its own headers and text.
      {"inoltrato.eml",
       "I: Bolletta della luce",
       {"Ti inoltro la bolletta", "---- Messaggio inoltrato ----\nOggetto: Bolletta della luce di maggio\n",
        "Porta il verbale dell'ultima assemblea"},
       {}},
  };
  for (const auto& c : cases) {
    const auto pages = read("eml", fixture(c.file));
    ASSERT_TRUE(pages.has_value()) << c.file << ": " << pages.error().message();
    ASSERT_EQ(pages->size(), 1u) << c.file;
    const auto& page = pages->front();
    EXPECT_EQ(page.page, std::nullopt) << c.file;
    EXPECT_EQ(page.section, c.section) << c.file;
    for (const auto& text : c.present) EXPECT_NE(page.text.find(text), std::string::npos) << c.file << ": " << text << "\n" << page.text;
    for (const auto& text : c.absent) EXPECT_EQ(page.text.find(text), std::string::npos) << c.file << ": " << text << "\n" << page.text;
  }
}

TEST(Mail, MailboxGivesOneNumberedPageAMessage) {
  const auto pages = read("mbox", fixture("posta.mbox"));
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  ASSERT_EQ(pages->size(), 3u);
  const char* subjects[] = {"Primo messaggio della casella", "Secondo messaggio", "Terzo e ultimo"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& page = (*pages)[i];
    EXPECT_EQ(page.page, i + 1);
    EXPECT_EQ(page.section, subjects[i]);
    EXPECT_NE(page.text.find("parola" + std::to_string(i + 1) + "."), std::string::npos) << page.text;
    // The mailbox's ">From " escape is undone; no other message's text leaks in.
    EXPECT_NE(page.text.find("\nFrom the start of a line."), std::string::npos) << page.text;
    EXPECT_EQ(page.text.find("parola" + std::to_string((i + 1) % 3 + 1)), std::string::npos) << page.text;
  }
}

std::string nested_message(std::size_t depth) {
  std::string message = "From: a@example.it\nSubject: annidato\nMIME-Version: 1.0\n";
  for (std::size_t i = 0; i < depth; ++i) {
    message += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" + std::to_string(i) + "\n";
  }
  message += "Content-Type: text/plain\n\nin fondo\n";
  return message;
}

TEST(Mail, MimeBombsAreRefused) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  std::string many = "From: a@example.it\nSubject: tante parti\nMIME-Version: 1.0\n"
                     "Content-Type: multipart/mixed; boundary=\"x\"\n\n";
  for (int i = 0; i < 10001; ++i) many += "--x\nContent-Type: text/plain\n\n.\n";
  many += "--x--\n";
  const Case cases[] = {
      {"written by Python, 200 levels", fixture("bomba.eml"),
       "documento non leggibile: parti annidate oltre 32 livelli (possibile bomba MIME)"},
      {"100,000 levels", nested_message(100000),
       "documento non leggibile: parti annidate oltre 32 livelli (possibile bomba MIME)"},
      {"10,001 parts side by side", many, "documento non leggibile: più di 10000 parti (possibile bomba MIME)"},
  };
  for (const auto& c : cases) {
    const auto pages = read("eml", c.bytes);
    ASSERT_FALSE(pages.has_value()) << c.what;
    EXPECT_EQ(pages.error().message(), c.message) << c.what;
  }
  // Nesting a real message might have is read.
  const auto nested = read("eml", nested_message(20));
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_NE(nested->front().text.find("in fondo"), std::string::npos);
}

TEST(Mail, EmptyMailboxNoMessageAndEncryptedBody) {
  const auto empty = read("mbox", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "documento non leggibile: la casella di posta non contiene messaggi");
  for (const std::string bytes : {std::string(), std::string("%PDF-1.4\n%\xE2\xE3\n1 0 obj\n<<>>\nendobj\n"),
                                  std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)}) {
    const auto none = read("eml", bytes);
    ASSERT_FALSE(none.has_value()) << bytes;
    EXPECT_EQ(none.error().message(), "documento non leggibile: il file non contiene un messaggio di posta");
  }

  const auto encrypted = read("eml",
                              "From: a@example.it\nSubject: riservato\nMIME-Version: 1.0\n"
                              "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\n"
                              "Content-Transfer-Encoding: base64\n\nMIAGCSqGSIb3DQEHA6CAMIACAQAx\n");
  ASSERT_TRUE(encrypted.has_value());
  EXPECT_NE(encrypted->front().text.find("Oggetto: riservato\n"), std::string::npos);
  EXPECT_NE(encrypted->front().text.find("(contenuto cifrato: non può essere letto)"), std::string::npos);
}

// An HTML body whose page declares a charset other than the part's: the part's MIME charset
// decoded it already, so the page's own declaration must not be applied again (reading the
// UTF-8 «città» as windows-1252 would make it «cittÃ »). A page nested past the HTML
// reader's depth gives no text, while the message around it is still read.
TEST(Mail, HtmlBodiesGoThroughTheWebPageReader) {
  const auto declared = read("eml",
                             "From: a@example.it\nSubject: avviso\nMIME-Version: 1.0\n"
                             "Content-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: quoted-printable\n\n"
                             "<html><head><meta charset=3D\"windows-1252\"><title>t</title></head>"
                             "<body><h2>Avviso</h2><p>La citt=C3=A0 =C3=A8 chiusa.</p><script>NASCOSTO()</script></body></html>\n");
  ASSERT_TRUE(declared.has_value()) << declared.error().message();
  const std::string& text = declared->front().text;
  EXPECT_NE(text.find("La città è chiusa."), std::string::npos) << text;
  EXPECT_NE(text.find("Avviso"), std::string::npos) << text;
  EXPECT_EQ(text.find("NASCOSTO"), std::string::npos) << text;

  std::string deep = "From: a@example.it\nSubject: profondo\nMIME-Version: 1.0\n"
                     "Content-Type: text/html; charset=utf-8\n\n<html><body>";
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "in fondo</body></html>\n";
  const auto nested = read("eml", deep);
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_NE(nested->front().text.find("Oggetto: profondo\n"), std::string::npos) << nested->front().text;
  EXPECT_EQ(nested->front().text.find("in fondo"), std::string::npos) << nested->front().text;
}

// A mailbox of thousands of messages, each body in another shape: every message gives its own
// page, numbered in order, its body decoded by its transfer encoding and charset, its CRLF line
// ends and escaped "From " lines undone, and nothing of the message before it.
TEST(Mail, ALargeMailboxGivesEveryMessageItsPage) {
  const auto base64 = [](std::string_view bytes) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t k = 0; k < bytes.size(); k += 3) {
      const auto byte = [&](std::size_t at) { return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u; };
      const unsigned triple = byte(k) << 16 | byte(k + 1) << 8 | byte(k + 2);
      out += digits[triple >> 18 & 63];
      out += digits[triple >> 12 & 63];
      out += k + 1 < bytes.size() ? digits[triple >> 6 & 63] : '=';
      out += k + 2 < bytes.size() ? digits[triple & 63] : '=';
      if (k % 57 == 54) out += '\n';
    }
    return out + '\n';
  };
  constexpr int messages = 3000;
  std::string mailbox;
  for (int i = 0; i < messages; ++i) {
    const std::string n = std::to_string(i);
    mailbox += "From mittente@example.it Mon Jun  3 10:00:00 2024\n";
    mailbox += "From: Mittente <mittente@example.it>\nSubject: Messaggio " + n + "\nMIME-Version: 1.0\n";
    switch (i % 5) {
      case 0:  // UTF-8 in base64, CRLF line ends
        mailbox += "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
                   base64("Corpo " + n + ": la città è chiusa.\r\nSeconda riga " + n + ".\r\n");
        break;
      case 1:  // Latin-1 named by its charset, quoted-printable
        mailbox += "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
                   "Corpo " + n + ": la citt=E0 =E8 chiusa.\n";
        break;
      case 2:  // no charset, bytes that are not UTF-8: Windows-1252
        mailbox += "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\nCorpo " + n +
                   ": l'\x80 della citt\xE0.\n";
        break;
      case 3:  // escaped "From " lines, at the body's start and inside it
        mailbox += "Content-Type: text/plain; charset=utf-8\n\n>From the start " + n + ".\nCorpo " + n +
                   ": riga.\n>From the middle.\n";
        break;
      default:  // an HTML body only
        mailbox += "Content-Type: text/html; charset=utf-8\n\n<html><body><h2>Titolo " + n + "</h2><p>Corpo " + n +
                   ": la citt\xC3\xA0.</p><script>NASCOSTO()</script></body></html>\n";
        break;
    }
    mailbox += "\n";
  }
  const auto pages = read("mbox", mailbox);
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  ASSERT_EQ(pages->size(), static_cast<std::size_t>(messages));
  for (int i = 0; i < messages; ++i) {
    const auto& page = (*pages)[static_cast<std::size_t>(i)];
    const std::string n = std::to_string(i);
    SCOPED_TRACE("message " + n);
    EXPECT_EQ(page.page, static_cast<std::uint64_t>(i + 1));
    EXPECT_EQ(page.section, "Messaggio " + n);
    EXPECT_TRUE(page.text.starts_with("Oggetto: Messaggio " + n + "\nDa: Mittente <mittente@example.it>\n\n"))
        << page.text;
    EXPECT_EQ(page.text.find('\r'), std::string::npos) << page.text;
    EXPECT_EQ(page.text.find("Corpo " + std::to_string(i + 1) + ":"), std::string::npos) << page.text;
    EXPECT_EQ(page.text.find("Corpo " + std::to_string(i - 1) + ":"), std::string::npos) << page.text;
    const std::string body = page.text.substr(page.text.find("\n\n") + 2);
    switch (i % 5) {
      case 0: EXPECT_EQ(body, "Corpo " + n + ": la città è chiusa.\nSeconda riga " + n + "."); break;
      case 1: EXPECT_EQ(body, "Corpo " + n + ": la città è chiusa."); break;
      case 2: EXPECT_EQ(body, "Corpo " + n + ": l'€ della città."); break;
      case 3: EXPECT_EQ(body, "From the start " + n + ".\nCorpo " + n + ": riga.\nFrom the middle."); break;
      default: EXPECT_EQ(body, "### Titolo " + n + "\n\nCorpo " + n + ": la città."); break;
    }
  }
}

}  // namespace

namespace {

TEST(RealWorld, ForwardedMessageFromAnotherExtractorsTests) {
  const auto pages = read("eml", fixture("real/textract-raw_text.eml"));
  ASSERT_TRUE(pages.has_value()) << pages.error().message();
  const std::string& text = pages->front().text;
  // Both the message's own text and the forwarded one's («test» twice, as textract expects).
  EXPECT_NE(text.find("Data: 27/03/2010 12:11\n\ntest\n"), std::string::npos) << text;
  EXPECT_NE(text.find("---- Messaggio inoltrato ----\nOggetto: test\n"), std::string::npos) << text;
  EXPECT_EQ(pages->front().section, "test");
}

}  // namespace
